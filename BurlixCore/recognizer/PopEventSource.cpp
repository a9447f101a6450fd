#include "BurlixCore/recognizer/PopEventSource.h"

#include <array>

namespace burlix {
namespace {

constexpr std::array<PopEventSource, 3> kAllSources{PopEventSource::roviro, PopEventSource::talon,
                                                    PopEventSource::native};

}  // namespace

std::string_view rawValue(PopEventSource source) {
    switch (source) {
        case PopEventSource::roviro: return "roviro";
        case PopEventSource::talon: return "talon";
        case PopEventSource::native: return "native";
    }
    return {};
}

template <>
std::span<const PopEventSource> allCases<PopEventSource>() {
    return kAllSources;
}

template <>
std::optional<PopEventSource> fromRawValue<PopEventSource>(std::string_view text) {
    return findRawValue<PopEventSource>(text);
}

}  // namespace burlix
