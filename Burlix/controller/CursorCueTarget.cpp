#include "Burlix/controller/CursorCueTarget.h"

#include <algorithm>
#include <array>

namespace burlix {

namespace {

using Style = CursorCueStyle;
// The shared list with the pop ripple moved to the front, where the pop click offers it.
constexpr std::array popClickStyles{Style::originalPop, Style::pulse,    Style::spark,       Style::orbit,
                                    Style::bellRing,    Style::zzhDrift, Style::cancelSlash, Style::dismissX,
                                    Style::stopSign,    Style::erase,    Style::nothingToCancel, Style::off};

}  // namespace

std::string CursorCueTarget::key() const {
    switch (kind_) {
        case Kind::roviro: return "roviro." + sound_->rawValue() + "." + std::string(rawValue(action_));
        case Kind::popClick: return "pop.click";
        case Kind::korvathHissScroll: return "korvathHiss.scroll";
    }
    return {};
}

std::span<const CursorCueStyle> CursorCueTarget::styles() const {
    return kind_ == Kind::popClick ? std::span<const CursorCueStyle>(popClickStyles) : sharedCursorCueStyles();
}

CursorCueStyle CursorCueTarget::defaultStyle() const {
    switch (kind_) {
        case Kind::popClick: return CursorCueStyle::originalPop;
        case Kind::korvathHissScroll: return CursorCueStyle::off;
        case Kind::roviro: break;
    }
    switch (action_) {
        case RoviroSoundAction::cancelQuennivarUtterance:
        case RoviroSoundAction::speechOrCodex:
        case RoviroSoundAction::speechOrInputOrCodex: return CursorCueStyle::cancelSlash;
        case RoviroSoundAction::interruptCodexSession: return CursorCueStyle::stopSign;
        case RoviroSoundAction::none:
            if (sound_->isContinuous()) return CursorCueStyle::off;
            break;
        default: break;
    }
    const std::string& sound = sound_->rawValue();
    return sound == RoviroSound::bell.rawValue() || sound == RoviroSound::bell2.rawValue() ? CursorCueStyle::bellRing
                                                                                           : CursorCueStyle::pulse;
}

bool CursorCueTarget::offers(CursorCueStyle style) const {
    const auto offered = styles();
    return std::find(offered.begin(), offered.end(), style) != offered.end();
}

CursorCueStyle CursorCueTarget::chosen(const std::map<std::string, CursorCueStyle>& stored) const {
    if (const auto found = stored.find(key()); found != stored.end() && offers(found->second)) {
        return found->second;
    }
    return defaultStyle();
}

}  // namespace burlix
