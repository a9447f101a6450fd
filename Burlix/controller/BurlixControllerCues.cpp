// What a sound that acts shows at the pointer: the pop ripple or the cursor cue chosen for its
// target, the choices themselves and their preview from the cue pickers.
#include <memory>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/controller/BurlixPreferences.h"
#include "Burlix/controller/CursorCueTarget.h"
#include "Platform/Dispatch.h"

namespace burlix {

namespace {

// The preview waits so that the user can move the pointer where the cue should appear.
constexpr double cursorPreviewDelaySeconds = 0.6;

}  // namespace

void BurlixController::showPopVisualization(PopEventSource source, std::optional<PopVisualizationSignal> signal) {
    DetectionCues* cues = collaborators_.detection.cues;
    if (cues == nullptr) return;
    const CursorCueStyle style = cursorCue(CursorCueTarget::popClick());
    if (style == CursorCueStyle::off) return;
    if (style != CursorCueStyle::originalPop) return cues->showCursorVisual(style);
    cues->showPopRipple(source, *visualizationSettings, PopVisualizationDynamics(signal));
}

CursorCueStyle BurlixController::cursorCue(const CursorCueTarget& target) const {
    if (const auto& sound = target.sound()) {
        if (sound->isBlockerOnly()) return CursorCueStyle::off;
        if (sound->isContinuous()) {
            // A held sound shows its held cue; only a cue its action calls for by default stays.
            const CursorCueStyle style = target.defaultStyle();
            return style == CursorCueStyle::pulse || style == CursorCueStyle::bellRing ? CursorCueStyle::off : style;
        }
    }
    return target.chosen(*cursorCueStyles);
}

void BurlixController::setCursorCue(CursorCueStyle style, const CursorCueTarget& target) {
    if (!target.offers(style) || style == cursorCue(target)) return;
    cancelCursorPreview(target);
    auto styles = *cursorCueStyles;
    styles.insert_or_assign(target.key(), style);
    BurlixPreferences::setActionCursorStyles(styles, defaults());
    cursorCueStyles.set(std::move(styles));
}

void BurlixController::previewCursorCue(const CursorCueTarget& target) {
    if (cursorPreviewTask) *cursorPreviewTask = true;
    cursorPreviewTask.reset();
    cursorPreviewTarget = target;
    const CursorCueStyle style = cursorCue(target);
    if (style == CursorCueStyle::off) return;
    auto cancelled = std::make_shared<bool>(false);
    cursorPreviewTask = cancelled;
    MainActor::asyncAfter(cursorPreviewDelaySeconds, [weak = weak_from_this(), cancelled, target, style] {
        const auto controller = weak.lock();
        if (!controller || *cancelled) return;
        if (controller->cursorPreviewTask == cancelled) controller->cursorPreviewTask.reset();
        // A style changed meanwhile is not what the user asked to see.
        if (controller->cursorCue(target) != style) return;
        controller->cursorPreviewTarget.reset();
        if (target == CursorCueTarget::popClick()) {
            controller->showPopVisualization(PopEventSource::native, std::nullopt);
        } else {
            controller->showCursorVisual(style);
        }
    });
}

void BurlixController::cancelCursorPreview(const CursorCueTarget& target) {
    if (cursorPreviewTarget != target) return;
    if (cursorPreviewTask) *cursorPreviewTask = true;
    cursorPreviewTask.reset();
    cursorPreviewTarget.reset();
}

void BurlixController::showCursorVisual(CursorCueStyle style) {
    if (style == CursorCueStyle::off) return;
    if (DetectionCues* cues = collaborators_.detection.cues) cues->showCursorVisual(style);
}

}  // namespace burlix
