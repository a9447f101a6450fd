#include "Burlix/review/VerdictCardFace.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "BurlixCore/clips/CaptureNaming.h"
#include "BurlixCore/sound/RoviroSound.h"
#include "Platform/LocaleDates.h"

namespace burlix::VerdictCardFace {

namespace {

// The card's three date formats share "am" and "pm" and the user's locale and zone.
std::string formatted(Clock::Date date, std::string_view pattern) {
    return text::formatDatePattern(date, pattern, "am", "pm", text::dateLocaleName());
}

constexpr double textHeight = 14;  // an 11-point line
constexpr double buttonSide = 34;
constexpr double buttonStep = 44;
// The bulk controls: two small labelled capsules, one above the other, as tall together as a
// verdict button, standing left of "unsure" and well apart from the single verdicts.
constexpr double bulkHeight = 15;
constexpr double bulkGap = 4;
constexpr double bulkPadding = 8;
constexpr double bulkBeforeUnsure = 14;

// The keys that give a verdict once the card has the keys, as the key handler reads them.
std::string_view verdictKeys(DetectionVerdict verdict) {
    switch (verdict) {
        case DetectionVerdict::truePositive: return "Y or Return";
        case DetectionVerdict::falsePositive: return "N, Delete or Backspace";
        case DetectionVerdict::unsure: return "U or ?";
        case DetectionVerdict::missedDouble: return "2";
        case DetectionVerdict::falseDouble: return "1";
    }
    return {};
}

// What pressing a verdict button asserts about the detection.
std::string_view verdictMeaning(DetectionVerdict verdict) {
    switch (verdict) {
        case DetectionVerdict::truePositive: return "Correct: the sound was made";
        case DetectionVerdict::falsePositive: return "Wrong: the sound was not made";
        case DetectionVerdict::unsure: return "Unsure: the clip does not tell";
        case DetectionVerdict::missedDouble: return "Missed double: the sound was made twice, taken as once";
        case DetectionVerdict::falseDouble: return "False double: the sound was made once, taken as twice";
    }
    return {};
}

}  // namespace

Rect inset(const Rect& rect, double by) { return {rect.x + by, rect.y + by, rect.width - 2 * by, rect.height - 2 * by}; }

Colour towardBlack(Colour colour, double fraction) {
    const double keep = 1 - fraction;
    return {colour.red * keep, colour.green * keep, colour.blue * keep, colour.alpha};
}

Look look(DetectionVerdict verdict, std::optional<std::int64_t> calls) {
    // With a call count the buttons read as the number of calls the user asserts.
    if (calls) {
        switch (verdict) {
            case DetectionVerdict::truePositive:
                return {std::to_string(*calls), colours::green};
            case DetectionVerdict::missedDouble:
                return {"2", colours::green};
            case DetectionVerdict::falseDouble:
                return {"1", colours::green};
            default:
                break;
        }
    }
    switch (verdict) {
        case DetectionVerdict::truePositive:
            return {"✓", colours::green};
        case DetectionVerdict::missedDouble:
            return {"2×", colours::orange};
        case DetectionVerdict::unsure:
            return {"?", colours::amber};
        case DetectionVerdict::falsePositive:
            return {"✕", colours::red};
        case DetectionVerdict::falseDouble:
            return {"1×", colours::orange};
    }
    return {"?", colours::amber};
}

// --- texts -------------------------------------------------------------------------------------

std::string titleSuffix(const CatchUpStackItem::Item& item) {
    if (item.calls == 1) return " (single)";
    if (item.calls == 2) return " (pair)";
    if (item.progress) return " (" + *item.progress + ")";
    return {};
}

std::string title(const CatchUpStackItem::Item& item) {
    std::string name;
    if (auto sound = RoviroSound::fromRawValue(item.sound)) {
        name = sound->title();
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    } else {
        name = item.sound;
        std::replace(name.begin(), name.end(), '_', ' ');
    }
    return name + titleSuffix(item);
}

std::string ageStamp(Clock::Date date, Clock::Date now) {
    const double seconds = std::chrono::duration<double>(now - date).count();
    if (seconds < 0) return formatted(date, "h:mma");
    if (seconds < 5) return "now";
    if (seconds < 60) return fmt::format("{}s ago", std::int64_t(seconds));
    if (seconds < 3600) return fmt::format("{}m ago", std::int64_t(seconds / 60));
    if (seconds < 86400) return fmt::format("{}h ago", std::int64_t(seconds / 3600));
    if (seconds < 604800) return fmt::format("{}d ago", std::int64_t(seconds / 86400));
    return formatted(date, "MMM d h:mma");
}

std::string idleStamp(double seconds) {
    if (!std::isfinite(seconds)) return {};
    if (seconds < 10) return fmt::sprintf("%.1fs", std::floor(seconds * 10) / 10);
    if (seconds < 60) return fmt::format("{}s", std::int64_t(seconds));
    if (seconds < 3600) return fmt::format("{}m", std::int64_t(seconds / 60));
    const std::int64_t minutes = std::int64_t(seconds / 60);
    if (minutes % 60 == 0) return fmt::format("{}h", minutes / 60);
    return fmt::format("{}h {}m", minutes / 60, minutes % 60);
}

std::vector<std::string> metaParts(const CatchUpStackItem::Item& item, Clock::Date now) {
    std::vector<std::string> parts{ageStamp(item.detectedAt, now)};
    if (item.idleSeconds && std::isfinite(*item.idleSeconds)) parts.push_back("idle " + idleStamp(*item.idleSeconds));
    if (item.confidence && std::isfinite(*item.confidence)) parts.push_back(CaptureNaming::percentText(*item.confidence));
    if (item.timing) parts.push_back(*item.timing);
    return parts;
}

std::string rejectAllLabel(std::size_t more) { return fmt::format("Reject all ({})", more + 1); }
std::string skipAllLabel(std::size_t more) { return fmt::format("Skip all ({})", more + 1); }

std::string keysHint(const Layout& layout) {
    std::string hint = "Click an empty part of the card to judge it with keys:";
    for (const VerdictButton& button : layout.buttons) hint += fmt::format("\n{}   {}", button.look.glyph, verdictKeys(button.verdict));
    return hint + "\n▶   Space or P\nskip   S\nTyping goes back to your window once the pointer leaves the card.";
}

// --- layout ------------------------------------------------------------------------------------

Rect triggerMark(const Rect& waveform, double triggerFraction) {
    return {waveform.minX() + waveform.width * triggerFraction, waveform.minY() - 2, 1, waveform.height + 4};
}

Layout layout(const CatchUpStackItem::Item* item, std::size_t more, double triggerFraction, Clock::Date now,
              const Measure& measure, Rect bounds) {
    Layout card;
    card.bounds = bounds;
    if (item == nullptr) return card;
    using Kind = Action::Kind;

    card.collapse = {bounds.maxX() - 26, 14, 14, 12};
    card.hitAreas.push_back({inset(card.collapse, -8), Action::of(Kind::collapse)});

    // The header is laid out from the right: badge, then "skip"; the title takes what is left.
    double x = card.collapse.minX() - 10;
    if (more > 0) {
        card.badge = fmt::format("+{}", more);
        x -= measure(*card.badge, Font::badge);
        card.badgeAt = {x, 13};
    }
    const double skipWidth = measure("skip", Font::header);
    x -= 10 + skipWidth;
    card.skip = {x, 13, skipWidth, textHeight};
    card.hitAreas.push_back({inset(card.skip, -6), Action::of(Kind::skip)});

    card.title = title(*item);
    card.titleClip = {12, 0, std::max(0.0, x - 20), 32};

    const std::vector<std::string> parts = metaParts(*item, now);
    for (const std::string& part : parts) card.meta += (card.meta.empty() ? "" : " · ") + part;
    card.ageRect = {12, 30, measure(parts.front(), Font::meta), textHeight};
    if (item->note) {
        card.note = *item->note;
        card.noteAt = {12 + measure(card.meta, Font::meta) + 6, 30};
    }

    card.play = {12, 52, 32, 32};
    card.hitAreas.push_back({card.play, Action::of(Kind::play)});
    card.waveform = {card.play.maxX() + 10, 52, bounds.width - card.play.maxX() - 10 - 12, 32};
    card.hitAreas.push_back({card.waveform, Action::of(Kind::play)});
    card.trigger = triggerMark(card.waveform, triggerFraction);

    // Verdicts fill slots from the left; "unsure" stands apart at the right edge.
    const double rowY = bounds.maxY() - 12 - buttonSide;
    std::size_t left = 0;
    for (DetectionVerdict verdict : item->buttons) {
        if (verdict == DetectionVerdict::unsure) continue;
        card.buttons.push_back({verdict, {12 + buttonStep * double(left), rowY, buttonSide, buttonSide}, look(verdict, item->calls)});
        ++left;
    }
    if (std::find(item->buttons.begin(), item->buttons.end(), DetectionVerdict::unsure) != item->buttons.end()) {
        card.buttons.push_back({DetectionVerdict::unsure,
                                {bounds.maxX() - 12 - buttonSide, rowY, buttonSide, buttonSide},
                                look(DetectionVerdict::unsure, item->calls)});
    }
    for (const VerdictButton& button : card.buttons) card.hitAreas.push_back({button.slot, Action::of(button.verdict)});

    if (more > 0) {
        // Each capsule takes clicks up to 2 points around it; the two areas meet between them.
        const double width = std::max(measure(rejectAllText, Font::header), measure(skipAllText, Font::header)) + 2 * bulkPadding;
        const double bulkX = bounds.maxX() - 12 - buttonSide - bulkBeforeUnsure - width;
        const Rect reject{bulkX, rowY, width, bulkHeight};
        const Rect skip{bulkX, rowY + bulkHeight + bulkGap, width, bulkHeight};
        card.rejectAll = reject;
        card.rejectAllArea = inset(reject, -bulkGap / 2);
        card.hitAreas.push_back({*card.rejectAllArea, Action::of(Kind::rejectAll)});
        card.skipAll = skip;
        card.skipAllArea = inset(skip, -bulkGap / 2);
        card.hitAreas.push_back({*card.skipAllArea, Action::of(Kind::skipAll)});
    }
    return card;
}

Rect waveformBar(const Rect& waveform, std::size_t index, std::size_t count, float peak) {
    const double step = waveform.width / double(count);
    const double width = std::max(step - 1, 1.0);
    const double height = std::max(waveform.height * double(std::isfinite(peak) ? peak : 0.0f), 1.0);
    return {waveform.minX() + double(index) * step, waveform.midY() - height / 2, width, height};
}

std::size_t playedBars(std::size_t count, std::optional<double> fraction) {
    if (!fraction || !std::isfinite(*fraction) || *fraction < 0 || count == 0) return 0;
    // Bar j is played once fraction >= j / count: bars 0 … floor(fraction × count).
    return std::size_t(std::min(double(count), std::floor(*fraction * double(count)) + 1));
}

std::vector<Rect> playingChange(const Layout& layout, std::size_t bars, std::optional<double> before,
                                std::optional<double> after) {
    std::vector<Rect> changed;
    if (before.has_value() != after.has_value()) changed.push_back(layout.play);
    const std::size_t from = playedBars(bars, before), to = playedBars(bars, after);
    if (from != to) {
        const double step = layout.waveform.width / double(bars);
        const std::size_t first = std::min(from, to), last = std::max(from, to);
        changed.push_back({layout.waveform.minX() + double(first) * step, layout.waveform.minY(),
                           double(last - first) * step, layout.waveform.height});
    }
    return changed;
}

std::optional<std::string> toolTip(const Layout& layout, const CatchUpStackItem::Item* item, std::size_t more, Point point) {
    if (item != nullptr && contains(layout.ageRect, point)) {
        std::string text = formatted(item->detectedAt, "EEE MMM d, h:mm:ssa");
        if (item->idleSeconds && std::isfinite(*item->idleSeconds)) text += " · idle " + idleStamp(*item->idleSeconds) + " before";
        return text;
    }
    if (layout.skipAllArea && contains(*layout.skipAllArea, point)) return skipAllLabel(more);
    if (layout.rejectAllArea && contains(*layout.rejectAllArea, point)) return rejectAllLabel(more);
    for (const VerdictButton& button : layout.buttons) {
        if (contains(button.slot, point)) {
            return fmt::format("{} (key {})", verdictMeaning(button.verdict), verdictKeys(button.verdict));
        }
    }
    if (item != nullptr && !hit(layout.hitAreas, point)) return keysHint(layout);
    return std::nullopt;
}

std::optional<Action> hit(const std::vector<HitArea>& areas, Point point) {
    for (const HitArea& area : areas) {
        if (contains(area.rect, point)) return area.action;
    }
    return std::nullopt;
}

// --- presses -----------------------------------------------------------------------------------

Presses::Outcome Presses::down(const std::vector<HitArea>& areas, Point point, bool chosen) {
    using Kind = Action::Kind;
    Outcome outcome;
    if (chosen) return outcome;  // the card is on its way out
    const std::optional<Action> action = hit(areas, point);
    if (!action) {
        dragging_ = true;
        outcome.drag = StackDrag::began;
        return outcome;
    }
    switch (action->kind) {
        case Kind::play:
        case Kind::skip:
        case Kind::collapse:
            outcome.action = action;
            break;
        case Kind::skipAll:
        case Kind::rejectAll:
            stackHeld_ = stackPressed_ = action->kind;
            outcome.redraw = true;
            break;
        case Kind::verdict:
            pressed_ = layerPressed_ = action->verdict;
            outcome.redraw = true;
            break;
    }
    return outcome;
}

Presses::Outcome Presses::dragged(const std::vector<HitArea>& areas, Point point) {
    Outcome outcome;
    if (dragging_) {
        outcome.drag = StackDrag::moved;
        return outcome;
    }
    const std::optional<Action> action = hit(areas, point);
    if (stackHeld_) {
        const bool inside = action && action->kind == *stackHeld_;
        if (inside && !stackPressed_) {
            stackPressed_ = stackHeld_;
            outcome.redraw = true;
        } else if (!inside && stackPressed_) {
            stackPressed_.reset();
            outcome.redraw = true;
        }
    } else if (pressed_) {
        const bool inside = action && *action == Action::of(*pressed_);
        if (inside && !layerPressed_) {
            layerPressed_ = pressed_;
            outcome.redraw = true;
        } else if (!inside && layerPressed_) {
            layerPressed_.reset();
            outcome.redraw = true;
        }
    }
    return outcome;
}

Presses::Outcome Presses::up(const std::vector<HitArea>& areas, Point point, bool chosen) {
    Outcome outcome;
    if (dragging_) {
        dragging_ = false;
        outcome.drag = StackDrag::ended;
        return outcome;
    }
    if (!chosen) {
        const std::optional<Action> action = hit(areas, point);
        if (stackHeld_ && action && action->kind == *stackHeld_) outcome.action = action;
        if (pressed_ && action && *action == Action::of(*pressed_)) outcome.action = action;
    }
    pressed_.reset();
    layerPressed_.reset();
    stackHeld_.reset();
    stackPressed_.reset();
    outcome.redraw = true;
    return outcome;
}

// --- motion ------------------------------------------------------------------------------------

double Spring::displacement(double seconds) const {
    const double natural = std::sqrt(stiffness / mass);
    const double ratio = damping / (2 * std::sqrt(stiffness * mass));
    if (ratio < 1) {
        const double damped = natural * std::sqrt(1 - ratio * ratio);
        return std::exp(-ratio * natural * seconds) *
               (std::cos(damped * seconds) + ratio * natural / damped * std::sin(damped * seconds));
    }
    if (ratio == 1) return (1 + natural * seconds) * std::exp(-natural * seconds);
    const double spread = natural * std::sqrt(ratio * ratio - 1);
    const double fast = -ratio * natural - spread;
    const double slow = -ratio * natural + spread;
    return (fast * std::exp(slow * seconds) - slow * std::exp(fast * seconds)) / (fast - slow);
}

double Spring::settlingSeconds(double within) const {
    // The search below takes thousands of steps and each card that rises or hops asks again for
    // one of a few springs: the last answers are kept (the card's motions run on one thread).
    struct Known {
        Spring spring;
        double within;
        double seconds;
    };
    thread_local std::vector<Known> known;
    for (const Known& entry : known) {
        if (entry.spring.damping == damping && entry.spring.stiffness == stiffness && entry.spring.mass == mass &&
            entry.within == within) {
            return entry.seconds;
        }
    }
    const double seconds = searchSettling(within);
    if (known.size() >= 16) known.erase(known.begin());
    known.push_back({*this, within, seconds});
    return seconds;
}

double Spring::searchSettling(double within) const {
    // The envelope of the motion falls to 0.1 % (or to `within`, if wider); for an overdamped
    // spring its slower part decides.
    const double natural = std::sqrt(stiffness / mass);
    const double ratio = damping / (2 * std::sqrt(stiffness * mass));
    const double rate = ratio < 1 ? ratio * natural : natural * (ratio - std::sqrt(std::max(0.0, ratio * ratio - 1)));
    // The envelope alone misjudges the motion (a critically damped spring lags it by a factor of
    // its own): the settled time is the last moment the motion is still outside, searched well
    // past the envelope's estimate.
    const double horizon = 4 * std::log(1 / std::min(within, 0.001)) / rate;
    const double step = horizon / 4000;
    double settled = 0;
    for (double t = 0; t <= horizon; t += step) {
        if (std::fabs(displacement(t)) > within) settled = t + step;
    }
    return settled;
}

TossTiming tossTiming(std::size_t cards) {
    if (cards < 2) return {0.14, 0.26, 0.4};
    return {0.03, 0.07, 0.1};
}

// --- pill and picker ---------------------------------------------------------------------------

PillPresses::Outcome PillPresses::down(ScreenPoint pointer) {
    pressedAt_ = pointer;
    dragging_ = false;
    return {};
}

PillPresses::Outcome PillPresses::dragged(ScreenPoint pointer) {
    Outcome outcome;
    if (!pressedAt_) return outcome;
    if (!dragging_) {
        if (std::hypot(pointer.x - pressedAt_->x, pointer.y - pressedAt_->y) <= pillClickSlop) return outcome;
        dragging_ = true;
        outcome.drags.push_back(StackDrag::began);
    }
    outcome.drags.push_back(StackDrag::moved);
    return outcome;
}

PillPresses::Outcome PillPresses::up() {
    Outcome outcome;
    if (!pressedAt_) return outcome;
    if (dragging_) {
        outcome.drags.push_back(StackDrag::ended);
    } else {
        outcome.click = true;
    }
    pressedAt_.reset();
    dragging_ = false;
    return outcome;
}

Rect pickerCell(CatchUpCorner corner) {
    return {isLeft(corner) ? 14.0 : 54.0, isTop(corner) ? 4.0 : 34.0, 34, 24};
}

std::optional<CatchUpCorner> pickerCorner(Point point) {
    for (CatchUpCorner corner : allCases<CatchUpCorner>()) {
        if (contains(pickerCell(corner), point)) return corner;
    }
    return std::nullopt;
}

Rect pickerMarker(CatchUpCorner corner) {
    const Rect screen = inset(pickerCell(corner), 2);
    const double x = isLeft(corner) ? screen.minX() + 3 : screen.maxX() - 3 - 10;
    const double y = isTop(corner) ? screen.minY() + 3 : screen.maxY() - 3 - 6;
    return {x, y, 10, 6};
}

}  // namespace burlix::VerdictCardFace
