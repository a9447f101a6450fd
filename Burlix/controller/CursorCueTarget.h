#pragma once
// CursorCueTarget: what a cursor cue style is chosen for. The user's choice for a target is kept
// in the controller's `cursorCueStyles` under the target's key. So far the pop click is the one
// target that a page chooses for; the targets of sounds' actions and of hiss scrolling join it
// with the cue picker.
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "Burlix/controller/CursorCueStyle.h"

namespace burlix {

class CursorCueTarget {
public:
    // The left click that an accepted pop performs.
    static CursorCueTarget popClick() { return CursorCueTarget(Kind::popClick); }

    // The key of the stored choice: "pop.click".
    std::string_view key() const;
    // The styles offered, in display order: 12, never `nothingToInsert`, `pending` or
    // `speechBlocked`; for the pop click `originalPop` first.
    std::span<const CursorCueStyle> styles() const;
    // The style used when nothing valid is stored: `originalPop` for the pop click.
    CursorCueStyle defaultStyle() const;
    // Whether `style` is one of `styles()`.
    bool offers(CursorCueStyle style) const;
    // The style in force given the stored choices (target key → style, the controller's
    // `cursorCueStyles`): the stored one while the target offers it, else the default. A style
    // written by hand that the target does not offer (`pending`, say) gives the default.
    CursorCueStyle chosen(const std::map<std::string, CursorCueStyle>& stored) const;

    bool operator==(const CursorCueTarget&) const = default;

private:
    enum class Kind { popClick };
    explicit CursorCueTarget(Kind kind) : kind_(kind) {}
    Kind kind_;
};

}  // namespace burlix
