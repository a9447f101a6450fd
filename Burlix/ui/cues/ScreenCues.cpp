#include "Burlix/ui/cues/ScreenCues.h"

#include <QCursor>

namespace burlix {

ScreenCues::ScreenCues() : pointer([] { return QCursor::pos(); }) {}

void ScreenCues::showCursorVisual(CursorCueStyle style) { ripples_.show(style, pointer()); }

void ScreenCues::showPopRipple(PopEventSource source, const PopVisualizationSettings& settings,
                               const PopVisualizationDynamics& dynamics) {
    ripples_.showRipple(source, settings, dynamics, pointer());
}

void ScreenCues::showCallTimer(const std::string&, const std::string&, bool, TimerPlacement) {}
void ScreenCues::showSpeechLight(bool) {}
void ScreenCues::updateSpeechLight(const RoviroLiveFrame&, double, double) {}

}  // namespace burlix
