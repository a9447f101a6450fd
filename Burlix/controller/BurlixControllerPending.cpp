// The placeholders of parts the running program does not have yet (see the header): each is
// empty on purpose, and is the one place the work that builds its part starts from.
#include "Burlix/controller/BurlixControllerPending.h"

#include "Burlix/controller/BurlixController.h"

namespace burlix::Pending {

void CueViews::showCursorVisual(CursorCueStyle) {}
void CueViews::showPopRipple(PopEventSource, const PopVisualizationSettings&, const PopVisualizationDynamics&) {}
void CueViews::showCallTimer(const std::string&, const std::string&, bool, TimerPlacement) {}
void CueViews::showSpeechLight(bool) {}
void CueViews::updateSpeechLight(const RoviroLiveFrame&, double, double) {}
void CueViews::showNotice(const std::string&, const std::string&, bool, std::optional<ScreenPoint>) {}


void HeadlessHissLight::setEnabled(bool) {}
void HeadlessHissLight::hide() {}
void HeadlessHissLight::update(float) {}

void headlessHeldVisual(const std::optional<RoviroSound>&, HeldSoundCueStyle) {}

}  // namespace burlix::Pending
