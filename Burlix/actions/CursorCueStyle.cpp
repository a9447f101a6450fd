#include "Burlix/actions/CursorCueStyle.h"

#include <array>

namespace burlix {

namespace {
constexpr std::array cursorCueStyleCases{CursorCueStyle::pulse, CursorCueStyle::spark, CursorCueStyle::orbit, CursorCueStyle::bellRing, CursorCueStyle::zzhDrift, CursorCueStyle::cancelSlash, CursorCueStyle::dismissX, CursorCueStyle::stopSign, CursorCueStyle::erase, CursorCueStyle::nothingToCancel, CursorCueStyle::nothingToInsert, CursorCueStyle::off, CursorCueStyle::originalPop, CursorCueStyle::pending, CursorCueStyle::speechBlocked};
constexpr std::array shared{CursorCueStyle::pulse, CursorCueStyle::spark, CursorCueStyle::orbit, CursorCueStyle::bellRing,
                           CursorCueStyle::zzhDrift, CursorCueStyle::originalPop, CursorCueStyle::cancelSlash,
                           CursorCueStyle::dismissX, CursorCueStyle::stopSign, CursorCueStyle::erase,
                           CursorCueStyle::nothingToCancel, CursorCueStyle::off};
}  // namespace

std::string_view label(CursorCueStyle value) {
    switch (value) {
        case CursorCueStyle::pulse: return "Pulse";
        case CursorCueStyle::spark: return "Spark";
        case CursorCueStyle::orbit: return "Orbit";
        case CursorCueStyle::bellRing: return "Bell ring";
        case CursorCueStyle::zzhDrift: return "Zzh drift";
        case CursorCueStyle::cancelSlash: return "Cancel slash";
        case CursorCueStyle::dismissX: return "Dismiss X";
        case CursorCueStyle::stopSign: return "Stop sign";
        case CursorCueStyle::erase: return "Erase";
        case CursorCueStyle::nothingToCancel: return "Nothing to cancel";
        case CursorCueStyle::nothingToInsert: return "Nothing to insert";
        case CursorCueStyle::off: return "Off";
        case CursorCueStyle::originalPop: return "Original pop";
        case CursorCueStyle::pending: return "Pending";
        case CursorCueStyle::speechBlocked: return "Blocked by speech";
    }
    return {};
}

std::span<const CursorCueStyle> sharedCursorCueStyles() { return shared; }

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
    return cursorCueStyleCases;
}

template <>
std::optional<CursorCueStyle> fromRawValue<CursorCueStyle>(std::string_view text) {
    return findRawValue<CursorCueStyle>(text);
}

CursorCueStyle SoundAction::nothingCue(RoviroSoundAction action) {
    switch (action) {
        case RoviroSoundAction::insertQuennivarUtterance:
        case RoviroSoundAction::insertOrSendQuennivar:
        case RoviroSoundAction::codexThenInsert:
        case RoviroSoundAction::insertAndSendQuennivar:
        case RoviroSoundAction::repeatQuennivarDictation:
            return CursorCueStyle::nothingToInsert;
        default:
            return CursorCueStyle::nothingToCancel;
    }
}

}  // namespace burlix
