#include "Burlix/controller/CursorCueStyle.h"

#include <array>

namespace burlix {

namespace {
constexpr std::array cases{CursorCueStyle::pulse, CursorCueStyle::spark, CursorCueStyle::orbit, CursorCueStyle::bellRing, CursorCueStyle::zzhDrift, CursorCueStyle::cancelSlash, CursorCueStyle::dismissX, CursorCueStyle::stopSign, CursorCueStyle::erase, CursorCueStyle::nothingToCancel, CursorCueStyle::nothingToInsert, CursorCueStyle::off, CursorCueStyle::originalPop, CursorCueStyle::pending, CursorCueStyle::speechBlocked};
}  // namespace

std::string_view rawValue(CursorCueStyle value) {
    switch (value) {
        case CursorCueStyle::pulse: return "pulse";
        case CursorCueStyle::spark: return "spark";
        case CursorCueStyle::orbit: return "orbit";
        case CursorCueStyle::bellRing: return "bellRing";
        case CursorCueStyle::zzhDrift: return "zzhDrift";
        case CursorCueStyle::cancelSlash: return "cancelSlash";
        case CursorCueStyle::dismissX: return "dismissX";
        case CursorCueStyle::stopSign: return "stopSign";
        case CursorCueStyle::erase: return "erase";
        case CursorCueStyle::nothingToCancel: return "nothingToCancel";
        case CursorCueStyle::nothingToInsert: return "nothingToInsert";
        case CursorCueStyle::off: return "off";
        case CursorCueStyle::originalPop: return "originalPop";
        case CursorCueStyle::pending: return "pending";
        case CursorCueStyle::speechBlocked: return "speechBlocked";
    }
    return {};
}

template <>
std::span<const CursorCueStyle> allCases<CursorCueStyle>() {
    return cases;
}

template <>
std::optional<CursorCueStyle> fromRawValue<CursorCueStyle>(std::string_view text) {
    return findRawValue<CursorCueStyle>(text);
}

}  // namespace burlix
