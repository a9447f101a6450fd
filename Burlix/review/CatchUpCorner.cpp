#include "Burlix/review/CatchUpCorner.h"

#include <array>

namespace burlix {

namespace {
constexpr std::array cases{CatchUpCorner::bottomRight, CatchUpCorner::bottomLeft, CatchUpCorner::topRight, CatchUpCorner::topLeft};
}  // namespace

std::string_view rawValue(CatchUpCorner value) {
    switch (value) {
        case CatchUpCorner::bottomRight: return "bottomRight";
        case CatchUpCorner::bottomLeft: return "bottomLeft";
        case CatchUpCorner::topRight: return "topRight";
        case CatchUpCorner::topLeft: return "topLeft";
    }
    return {};
}

template <>
std::span<const CatchUpCorner> allCases<CatchUpCorner>() {
    return cases;
}

template <>
std::optional<CatchUpCorner> fromRawValue<CatchUpCorner>(std::string_view text) {
    return findRawValue<CatchUpCorner>(text);
}

std::string_view title(CatchUpCorner corner) {
    switch (corner) {
        case CatchUpCorner::bottomRight: return "Bottom right";
        case CatchUpCorner::bottomLeft: return "Bottom left";
        case CatchUpCorner::topRight: return "Top right";
        case CatchUpCorner::topLeft: return "Top left";
    }
    return {};
}

bool isTop(CatchUpCorner corner) { return corner == CatchUpCorner::topRight || corner == CatchUpCorner::topLeft; }

bool isLeft(CatchUpCorner corner) { return corner == CatchUpCorner::bottomLeft || corner == CatchUpCorner::topLeft; }

}  // namespace burlix
