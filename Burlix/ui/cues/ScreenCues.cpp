#include "Burlix/ui/cues/ScreenCues.h"

#include <QCursor>

#include "Burlix/ui/cues/CallTimerHUD.h"

namespace burlix {

ScreenCues::ScreenCues() : pointer([] { return QCursor::pos(); }) {}

void ScreenCues::showCursorVisual(CursorCueStyle style) { ripples_.show(style, pointer()); }

void ScreenCues::showPopRipple(PopEventSource source, const PopVisualizationSettings& settings,
                               const PopVisualizationDynamics& dynamics) {
    ripples_.showRipple(source, settings, dynamics, pointer());
}

void ScreenCues::showCallTimer(const std::string& main, const std::string& detail, bool success,
                               TimerPlacement placement) {
    CallTimerHUD& pill = CallTimerHUD::shared();
    // Without a card to stand beside there is no anchor, and the pill stays away.
    const auto anchor = pill.anchor(placement == TimerPlacement::abovePointer ? CallTimerHUD::Placement::pointer
                                                                               : CallTimerHUD::Placement::card);
    if (anchor) pill.show(main, detail, success, anchor);
}
void ScreenCues::showSpeechLight(bool shown) {
    if (shown) {
        speechLight_.show();
    } else {
        speechLight_.hide();
    }
}

void ScreenCues::updateSpeechLight(const RoviroLiveFrame& frame, double at, double hold) {
    speechLight_.update(frame, at, hold);
}

void ScreenCues::showNotice(const std::string& title, const std::string& detail, bool success,
                            std::optional<ScreenPoint> at) {
    CallTimerHUD& pill = CallTimerHUD::shared();
    pill.show(title, detail, success, at ? std::optional(pill.fromScreen(at->x, at->y)) : std::nullopt);
}

}  // namespace burlix
