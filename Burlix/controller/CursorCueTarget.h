#pragma once
// CursorCueTarget: what a cursor cue style is chosen for: a sound bound to an action (each pair
// has its own choice), the left click of an accepted pop, or the template hiss's scrolling. The
// user's choice for a target is kept in the controller's `cursorCueStyles` under the target's key.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Burlix/actions/CursorCueStyle.h"
#include "BurlixCore/sound/RoviroSound.h"
#include "BurlixCore/sound/RoviroSoundAction.h"

namespace burlix {

class CursorCueTarget {
public:
    // A sound with the action bound to it.
    static CursorCueTarget roviro(RoviroSound sound, RoviroSoundAction action) {
        return CursorCueTarget(Kind::roviro, std::move(sound), action);
    }
    // The left click that an accepted pop performs.
    static CursorCueTarget popClick() { return CursorCueTarget(Kind::popClick); }
    // Scrolling by the template hiss recogniser.
    static CursorCueTarget korvathHissScroll() { return CursorCueTarget(Kind::korvathHissScroll); }

    // The key of the stored choice: "pop.click", "korvathHiss.scroll", or "roviro." + the sound's
    // raw value + "." + the action's ("roviro.bell.enter").
    std::string key() const;
    // The styles offered, in display order: the 12 shared ones; for the pop click `originalPop`
    // first instead of sixth.
    std::span<const CursorCueStyle> styles() const;
    // The style used when nothing valid is stored: the ripple for the pop click, none for the
    // hiss; for a sound the cancelling actions' slash, a stop sign for interrupting, nothing for
    // a held sound without an action, else a bell ring for the bells and a pulse for the rest.
    CursorCueStyle defaultStyle() const;
    // Whether `style` is one of `styles()`.
    bool offers(CursorCueStyle style) const;
    // The style in force given the stored choices (target key → style, the controller's
    // `cursorCueStyles`): the stored one while the target offers it, else the default. A style
    // written by hand that the target does not offer (`pending`, say) gives the default.
    CursorCueStyle chosen(const std::map<std::string, CursorCueStyle>& stored) const;

    // The sound of a `roviro` target; none for the other two.
    const std::optional<RoviroSound>& sound() const { return sound_; }

    bool operator==(const CursorCueTarget&) const = default;

private:
    enum class Kind { roviro, popClick, korvathHissScroll };
    explicit CursorCueTarget(Kind kind) : kind_(kind) {}
    CursorCueTarget(Kind kind, RoviroSound sound, RoviroSoundAction action)
        : kind_(kind), sound_(std::move(sound)), action_(action) {}
    Kind kind_;
    std::optional<RoviroSound> sound_;
    RoviroSoundAction action_ = RoviroSoundAction::none;
};

}  // namespace burlix
