// Where the stack's panel stands and what shape it has: presenting and hiding the card panel or
// the pill, dragging and settling it in a corner, collapsing it after an idle time, following
// screen changes, and the context menu that offers all of it. The panel reports; the stack
// decides every frame, in screen points with y up.
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "Burlix/review/CatchUpStack.h"
#include "Platform/Bundle.h"
#include "Platform/Log.h"
#include "Platform/UserDefaults.h"

namespace burlix {

namespace {

using namespace CatchUpPlacement;
using CatchUpStackMenu::Entry;

constexpr double idleCheckSeconds = 2;

const Log& stackLog() {
    static const Log log(std::string(Bundle::identifier), "CatchUpStack");
    return log;
}

}  // namespace

CatchUpStack::Rect CatchUpStack::visibleFrame() const {
    return visibleOrFallback(panel_ != nullptr ? panel_->visibleFrame() : std::nullopt);
}

CatchUpStack::Rect CatchUpStack::cardFrame() const { return CatchUpPlacement::cardFrame(defaults_, visibleFrame()); }

CatchUpStack::Rect CatchUpStack::shapeFrame() const {
    const Rect card = cardFrame();
    return collapsed_ ? pillFrame(card, corner(defaults_)) : panelFrame(card);
}

bool CatchUpStack::pointerOverCard() const {
    return panel_ != nullptr && panel_->hasCard() && cardFrame().contains(panel_->pointer());
}

// --- shapes --------------------------------------------------------------------------------------

void CatchUpStack::presentIfNeeded() {
    if (!isShown_ || panel_ == nullptr || panel_->hasPanel() || items_.empty()) return;
    const Rect frame = shapeFrame();
    panelFrame_ = frame;
    panel_->present(collapsed_, items_.front(), items_.size(), frame);
    if (collapsed_) return;
    // The view shows the front card as it is built; the stack's half of showing it is its clip.
    stopPlaying();
    waveformClip_.reset();
    panel_->setAutoplay(autoplay_);
    loadWaveform(items_.front(), 0);
    startIdleTimer();
}

void CatchUpStack::hidePanel() {
    autoplay_ = false;
    stopPlaying();
    idleTimer_.reset();
    dragStart_.reset();
    panelFrame_.reset();
    if (panel_ == nullptr) return;
    panel_->setAutoplay(false);
    panel_->hide();
}

void CatchUpStack::expand() {
    if (!collapsed_) return;
    collapsed_ = false;
    autoCollapsed_ = false;
    (void)defaults_.set("catchUpCollapsed", false);
    (void)defaults_.set("catchUpAutoCollapsed", false);
    hidePanel();
    presentIfNeeded();
}

void CatchUpStack::pickCorner(CatchUpCorner picked) {
    setCorner(defaults_, picked);
    (void)defaults_.set("catchUpNudgeX", 0.0);
    (void)defaults_.set("catchUpNudgeY", 0.0);
    hidePanel();
    presentIfNeeded();
}

void CatchUpStack::screenChanged() {
    if (panel_ == nullptr || !panel_->hasPanel() || dragStart_) return;
    panelFrame_ = shapeFrame();
    panel_->moveTo(*panelFrame_, false);
}

// --- dragging --------------------------------------------------------------------------------

void CatchUpStack::drag(VerdictCardFace::StackDrag phase) {
    using VerdictCardFace::StackDrag;
    if (panel_ == nullptr || !panel_->hasPanel() || !panelFrame_) return;
    const ScreenPoint pointer = panel_->pointer();
    switch (phase) {
        case StackDrag::began:
            dragStart_ = DragStart{pointer, {panelFrame_->x, panelFrame_->y}};
            lastActivity_ = places_.clockOrSystem().now();
            return;
        case StackDrag::moved:
            if (!dragStart_) return;
            panelFrame_->x = dragStart_->origin.x + (pointer.x - dragStart_->pointer.x);
            panelFrame_->y = dragStart_->origin.y + (pointer.y - dragStart_->pointer.y);
            panel_->moveTo(*panelFrame_, false);
            return;
        case StackDrag::ended:
            if (!dragStart_) return;
            dragStart_.reset();
            lastActivity_ = places_.clockOrSystem().now();
            settle(collapsed_ ? *panelFrame_ : cardInPanel(*panelFrame_));
            return;
    }
}

void CatchUpStack::settle(const Rect& dropped) {
    const Rect visible = visibleFrame();
    const CatchUpCorner was = corner(defaults_);
    const Settled settled = CatchUpPlacement::settle(dropped, collapsed_, snapDistance(defaults_), visible);
    stackLog().notice(fmt::format("Stack dropped {} pt from {} (was {})", std::int64_t(std::trunc(settled.nearestDistance)),
                                  rawValue(settled.nearest), rawValue(was)));
    setCorner(defaults_, settled.corner);
    (void)defaults_.set("catchUpNudgeX", settled.nudge.x);
    (void)defaults_.set("catchUpNudgeY", settled.nudge.y);
    if (panel_ != nullptr && panel_->hasPanel() && !dragStart_) {
        panelFrame_ = shapeFrame();
        panel_->moveTo(*panelFrame_, true);
    }
}

// --- idle collapse ---------------------------------------------------------------------------

void CatchUpStack::startIdleTimer() {
    lastActivity_ = places_.clockOrSystem().now();
    std::weak_ptr<CatchUpStack> weak = weak_from_this();
    idleTimer_ = std::make_unique<Timer>(MainActor::executor(), idleCheckSeconds, idleCheckSeconds, [weak] {
        if (auto stack = weak.lock()) stack->checkIdle();
    });
}

void CatchUpStack::checkIdle() {
    const double seconds = autoCollapseSeconds(defaults_);
    if (!(seconds > 0)) return;
    if (panel_ == nullptr || !panel_->hasCard() || collapsed_) return;
    const Clock::Date now = places_.clockOrSystem().now();
    if (isPlaying() || pointerOverCard() || dragStart_) {
        lastActivity_ = now;
        return;
    }
    if (std::chrono::duration<double>(now - lastActivity_).count() >= seconds) setCollapsed(true, true);
}

// --- the context menu ------------------------------------------------------------------------

CatchUpStackMenu::Menu CatchUpStack::contextMenu() {
    using VerdictCardFace::Action;
    std::weak_ptr<CatchUpStack> weak = weak_from_this();
    // Each action holds the stack weakly: a menu may outlive it.
    auto onStack = [weak](auto work) {
        return [weak, work] {
            if (auto stack = weak.lock()) work(*stack);
        };
    };
    auto item = [this](std::string title, std::function<void()> action, bool enabled = true, bool checked = false) {
        Entry entry;
        entry.title = std::move(title);
        entry.enabled = enabled;
        entry.checked = checked;
        entry.tag = menuTarget_.add(std::move(action));
        return entry;
    };
    const bool hasCards = !items_.empty();
    const std::string count = std::to_string(items_.size());
    CatchUpStackMenu::Menu menu;
    auto& entries = menu.entries;
    entries.push_back(item("Skip", onStack([](CatchUpStack& stack) { stack.handle(Action::of(Action::Kind::skip)); }),
                           hasCards && !collapsed_));
    entries.push_back(item("Skip all (" + count + ")", onStack([](CatchUpStack& stack) { stack.skipAll(); }), hasCards));
    entries.back().bulk = Action::Kind::skipAll;
    entries.push_back(item("Reject all (" + count + ")", onStack([](CatchUpStack& stack) { stack.rejectAll(); }), hasCards));
    entries.back().bulk = Action::Kind::rejectAll;
    if (hasCards && cardSwitches_) {
        const std::vector<CardSwitch> switches = cardSwitches_(items_.front().sound);
        if (!switches.empty()) {
            entries.push_back(Entry::separator());
            for (const CardSwitch& entry : switches) entries.push_back(item(entry.title, entry.turnOff));
            entries.push_back(Entry::separator());
        }
    }
    entries.push_back(item(collapsed_ ? "Expand" : "Collapse",
                           onStack([](CatchUpStack& stack) { stack.setCollapsed(!stack.collapsed(), false); })));
    entries.push_back(item("Newest on top", onStack([](CatchUpStack& stack) { stack.setNewestOnTop(!stack.newestOnTop()); }),
                           true, newestOnTop()));

    Entry autoCollapse;
    autoCollapse.kind = Entry::Kind::submenu;
    autoCollapse.title = "Auto-collapse";
    const double idleSeconds = autoCollapseSeconds(defaults_);
    for (const auto& choice : CatchUpStackMenu::autoCollapseChoices) {
        autoCollapse.children.push_back(item(std::string(choice.title), onStack([value = choice.value](CatchUpStack& stack) {
                                                 (void)stack.defaults_.set("catchUpAutoCollapseSeconds", value);
                                                 stack.lastActivity_ = stack.places_.clockOrSystem().now();
                                             }),
                                             true, choice.value == idleSeconds));
    }
    entries.push_back(std::move(autoCollapse));

    Entry snap;
    snap.kind = Entry::Kind::submenu;
    snap.title = "Snap distance";
    const double snapPoints = snapDistance(defaults_);
    for (const auto& choice : CatchUpStackMenu::snapChoices) {
        snap.children.push_back(item(std::string(choice.title), onStack([value = choice.value](CatchUpStack& stack) {
                                         (void)stack.defaults_.set("catchUpSnapDistance", value);
                                     }),
                                     true, choice.value == snapPoints));
    }
    entries.push_back(std::move(snap));

    entries.push_back(Entry::separator());
    Entry picker;
    picker.kind = Entry::Kind::cornerPicker;
    picker.title = "Corner";
    picker.corner = corner(defaults_);
    entries.push_back(std::move(picker));
    return menu;
}

}  // namespace burlix
