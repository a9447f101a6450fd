#pragma once
// PopEventSource: which kind of recogniser reported a pop. It travels with every pop through the
// application's event gate, and the event socket's datagrams are its raw values.
#include <optional>
#include <span>
#include <string_view>

#include "BurlixCore/support/RawValue.h"

namespace burlix {

enum class PopEventSource {
    roviro,  // a Roviro noise model: this program's native recogniser or another program's report
    talon,   // Talon, through the event socket
    native,  // the application's own template pop recogniser
};

std::string_view rawValue(PopEventSource source);
template <>
std::span<const PopEventSource> allCases<PopEventSource>();
template <>
std::optional<PopEventSource> fromRawValue<PopEventSource>(std::string_view text);

}  // namespace burlix
