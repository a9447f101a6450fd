#pragma once
// VerdictCardFace: everything about the front card of the catch-up stack that is not pixels. Its
// texts (title, ages, idle times, tool tips), the looks of the verdict buttons, where each part is
// drawn and clicked (card points, y growing downward from the top-left corner, as the card view
// paints), and the press state machine that turns mouse events into card actions and drags. The
// card view paints what `layout` gives and forwards its mouse events to `Presses`.
//
// Also the small faces of the stack's pill and corner picker, and the action and drag types the
// views report. Pure; main thread (the card's clock is the caller's `now`).
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Burlix/review/CatchUpCorner.h"
#include "Burlix/review/CatchUpPlacement.h"
#include "Burlix/review/CatchUpStackItem.h"
#include "Burlix/clips/DetectionVerdict.h"
#include "Platform/Clock.h"

namespace burlix::VerdictCardFace {

// What a press on the front card asks of the stack.
struct Action {
    enum class Kind { verdict, play, skip, skipAll, rejectAll, collapse };
    Kind kind = Kind::play;
    DetectionVerdict verdict = DetectionVerdict::unsure;  // for `verdict` only

    static Action of(DetectionVerdict chosen) { return Action{Kind::verdict, chosen}; }
    static Action of(Kind kind) { return Action{kind, DetectionVerdict::unsure}; }
    bool operator==(const Action& other) const {
        return kind == other.kind && (kind != Kind::verdict || verdict == other.verdict);
    }
};

// The phases of dragging the card or the pill.
enum class StackDrag { began, moved, ended };

// Card points, y down. Reuses the placement's rectangle; only the meaning of y differs.
using Rect = CatchUpPlacement::Rect;
struct Point {
    double x = 0;
    double y = 0;
};
inline bool contains(const Rect& rect, Point point) {
    return point.x >= rect.minX() && point.x < rect.maxX() && point.y >= rect.minY() && point.y < rect.maxY();
}
Rect inset(const Rect& rect, double by);  // negative grows

struct Colour {
    double red = 0, green = 0, blue = 0, alpha = 1;
    bool operator==(const Colour&) const = default;
};
namespace colours {
inline constexpr Colour green{0.3, 0.8, 0.45, 1};
inline constexpr Colour orange{0.95, 0.55, 0.2, 1};
inline constexpr Colour amber{0.95, 0.8, 0.25, 1};
inline constexpr Colour red{0.9, 0.35, 0.3, 1};
inline constexpr Colour background{0.1, 0.1, 0.1, 0.9};
inline constexpr Colour muted{1, 1, 1, 0.55};
inline constexpr Colour note{0.6, 0.75, 1.0, 0.9};
inline constexpr Colour skipAllTint{0.55, 0.55, 0.55, 1};
}  // namespace colours
// `colour` blended `fraction` of the way toward black, its alpha kept.
Colour towardBlack(Colour colour, double fraction);

// A verdict button's glyph and colour; a card with a call count reads as calls asserted.
struct Look {
    std::string glyph;
    Colour colour;
    bool operator==(const Look&) const = default;
};
Look look(DetectionVerdict verdict, std::optional<std::int64_t> calls);

// --- texts ---
// " (single)", " (pair)", " (" + progress + ")" or nothing.
std::string titleSuffix(const CatchUpStackItem::Item& item);
// The catalogue title in lower case, else the raw name with "_" as spaces; then the suffix.
std::string title(const CatchUpStackItem::Item& item);
// "now", "12s ago", "3m ago", … ; a future date as "3:07pm", a week or more (or a difference
// that is no number) as "Mar 1 3:07pm". Local time zone, the user's locale.
std::string ageStamp(Clock::Date date, Clock::Date now);
// "3.4s", "12s", "5m", "2h 5m", "3h"; empty for a value that is no finite number.
std::string idleStamp(double seconds);
// The meta line's parts in order: age, "idle …", confidence, timing. An idle time or confidence
// that is no finite number is left out, not written as garbage.
std::vector<std::string> metaParts(const CatchUpStackItem::Item& item, Clock::Date now);
// "Reject all (N)" and "Skip all (N)" for a card with `more` cards behind it.
std::string rejectAllLabel(std::size_t more);
std::string skipAllLabel(std::size_t more);
// The words on the bulk controls: words, not glyphs, so that they never pass for a verdict.
inline constexpr std::string_view rejectAllText = "reject all";
inline constexpr std::string_view skipAllText = "skip all";

// --- layout ---
enum class Font { header, badge, title, meta, note };
inline constexpr double fontSize(Font font) { return font == Font::title ? 13 : 11; }
// The width of a text in a font, in points; the view measures with its real fonts.
using Measure = std::function<double(std::string_view text, Font font)>;

struct HitArea {
    Rect rect;
    Action action;
};
struct VerdictButton {
    DetectionVerdict verdict;
    Rect slot;
    Look look;
};
struct Layout {
    Rect bounds;
    Rect collapse;                   // the chevron's box
    std::optional<std::string> badge;  // "+N"
    Point badgeAt;
    Rect skip;                       // the "skip" word
    std::string title;
    Rect titleClip;                  // the title never runs under the header controls
    std::string meta;
    Rect ageRect;                    // the age stamp alone: its tool tip
    std::optional<std::string> note;
    Point noteAt;
    Rect play;
    Rect waveform;
    Rect trigger;
    std::vector<VerdictButton> buttons;
    std::optional<Rect> rejectAll;     // the capsule's face
    std::optional<Rect> rejectAllArea; // a little around it: hit area, tool tip, accessibility
    std::optional<Rect> skipAll;
    std::optional<Rect> skipAllArea;
    std::vector<HitArea> hitAreas;     // in drawing order; the first containing a point wins
};
inline constexpr double cardWidth = CatchUpPlacement::cardWidth;
inline constexpr double cardHeight = CatchUpPlacement::cardHeight;
// Without an item only the bounds are set: no hit areas, so a press anywhere drags.
Layout layout(const CatchUpStackItem::Item* item, std::size_t more, double triggerFraction, Clock::Date now,
              const Measure& measure, Rect bounds = {0, 0, cardWidth, cardHeight});
// The trigger's mark over `waveform`, a point wide and 2 points taller than it above and below.
Rect triggerMark(const Rect& waveform, double triggerFraction);
// The bar j of `count` peaks in `waveform`.
Rect waveformBar(const Rect& waveform, std::size_t index, std::size_t count, float peak);
// The bars drawn as played at a playing position (a fraction of the clip; none while nothing
// plays): bar j once the position reached j / `count`.
std::size_t playedBars(std::size_t count, std::optional<double> fraction);
// What a move of the playing position from `before` to `after` changes on the card: the span of
// the waveform's bars whose played look changed (full height), and the play button when playback
// began or ended. The card repaints only these while it plays, not the whole card 30 times a
// second.
std::vector<Rect> playingChange(const Layout& layout, std::size_t bars, std::optional<double> before,
                                std::optional<double> after);
// How the card's keys are reached, with the keys of the verdicts it offers: the keys act only
// after a click on the card outside its controls, until the pointer leaves the card.
std::string keysHint(const Layout& layout);
// What a tool tip at `point` says: the age stamp's full date (and idle time), a stack button's
// label, what a verdict button asserts and its key, or, where nothing is to be pressed (a press
// there drags or gives the card the keys), `keysHint`. None on the other controls.
std::optional<std::string> toolTip(const Layout& layout, const CatchUpStackItem::Item* item, std::size_t more, Point point);
std::optional<Action> hit(const std::vector<HitArea>& areas, Point point);

// Mouse presses on the card. Verdict and stack buttons act on release inside the button they
// were pressed on; play, skip and collapse act on the press; a press elsewhere drags the panel.
// Once a verdict is chosen every press is ignored.
class Presses {
public:
    struct Outcome {
        std::optional<Action> action;
        std::optional<StackDrag> drag;
        bool redraw = false;
    };
    Outcome down(const std::vector<HitArea>& areas, Point point, bool chosen);
    Outcome dragged(const std::vector<HitArea>& areas, Point point);
    Outcome up(const std::vector<HitArea>& areas, Point point, bool chosen);

    // Drawn pressed: the verdict or stack button under a press that has not left it.
    std::optional<DetectionVerdict> layerPressed() const { return layerPressed_; }
    std::optional<Action::Kind> stackPressed() const { return stackPressed_; }
    bool dragging() const { return dragging_; }

private:
    std::optional<DetectionVerdict> pressed_;
    std::optional<DetectionVerdict> layerPressed_;
    std::optional<Action::Kind> stackHeld_;
    std::optional<Action::Kind> stackPressed_;
    bool dragging_ = false;
};

// --- motion ---
// A damped spring from a displacement of 1 back to rest, as the card's hop and rise and the
// pill's bump move: settled once it stays within 0.1 % of rest.
struct Spring {
    double damping = 10;
    double stiffness = 100;
    double mass = 1;
    // The remaining displacement `seconds` after release (1 at 0, toward 0).
    double displacement(double seconds) const;
    double settlingSeconds() const { return settlingSeconds(0.001); }
    // From when on the displacement stays within `within` of rest (a motion whose tail would move
    // nothing on screen ends there).
    double settlingSeconds(double within) const;

private:
    double searchSettling(double within) const;
};

// The toss of the front card: when its fall and shrink begin and how long they take, and how
// long the whole toss lasts, in seconds; quicker while more cards follow.
struct TossTiming {
    double begin;
    double duration;
    double whole;
};
TossTiming tossTiming(std::size_t cards);
inline constexpr double tossDrop = 86.39999999999999;  // points the image falls
inline constexpr double tossScale = 0.97;

// --- the pill and the corner picker ---
inline constexpr double pillClickSlop = 3;  // points a click may wander before it drags
// "7", then "  waiting  ⌃".
inline constexpr std::string_view pillWaiting = "  waiting  ⌃";
// Pill presses in screen points: a press that wanders at most 3 points is a click.
class PillPresses {
public:
    struct Outcome {
        std::vector<StackDrag> drags;
        bool click = false;
    };
    Outcome down(ScreenPoint pointer);
    Outcome dragged(ScreenPoint pointer);
    Outcome up();

private:
    std::optional<ScreenPoint> pressedAt_;
    bool dragging_ = false;
};

inline constexpr double pickerWidth = 102;
inline constexpr double pickerHeight = 64;
// The corner's 34 × 24 cell, picker points with y down; the grid mirrors the screen.
Rect pickerCell(CatchUpCorner corner);
// The corner whose cell holds `point`, none between the cells.
std::optional<CatchUpCorner> pickerCorner(Point point);
// The 10 × 6 card marker inside the corner's cell.
Rect pickerMarker(CatchUpCorner corner);

}  // namespace burlix::VerdictCardFace
