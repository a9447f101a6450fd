#pragma once
// CatchUpCorner: the screen corner of the catch-up review stack, stored by raw value under
// "catchUpCorner".
#include <optional>
#include <span>
#include <string_view>

#include "BurlixCore/support/RawValue.h"

namespace burlix {

enum class CatchUpCorner { bottomRight, bottomLeft, topRight, topLeft };

std::string_view rawValue(CatchUpCorner value);
template <>
std::span<const CatchUpCorner> allCases<CatchUpCorner>();
template <>
std::optional<CatchUpCorner> fromRawValue<CatchUpCorner>(std::string_view text);

// "Bottom right", "Bottom left", "Top right", "Top left".
std::string_view title(CatchUpCorner corner);
bool isTop(CatchUpCorner corner);
bool isLeft(CatchUpCorner corner);

}  // namespace burlix
