// What a sound that acts shows at the pointer: the pop ripple or the cursor cue chosen for the
// pop click.
#include "Burlix/controller/BurlixController.h"
#include "Burlix/controller/CursorCueTarget.h"

namespace burlix {

void BurlixController::showPopVisualization(PopEventSource source, std::optional<PopVisualizationSignal> signal) {
    DetectionCues* cues = collaborators_.detection.cues;
    if (cues == nullptr) return;
    const CursorCueStyle style = CursorCueTarget::popClick().chosen(*cursorCueStyles);
    if (style == CursorCueStyle::off) return;
    if (style != CursorCueStyle::originalPop) return cues->showCursorVisual(style);
    cues->showPopRipple(source, *visualizationSettings, PopVisualizationDynamics(signal));
}

}  // namespace burlix
