// The controller's side of the main window's live-work switch: the views it clears and pauses,
// the Korvath hiss page's flag, and the live worker's every-window judging.
#include "Burlix/controller/BurlixController.h"

namespace burlix {

void BurlixController::clearLiveSounds() { liveSounds.clear(); }

void BurlixController::pauseSpeechPower() { speechPower.pause(); }

bool BurlixController::hissPageShown() const { return collaborators_.hissTelemetry->isViewVisible(); }

void BurlixController::hideHissPage() { collaborators_.hissTelemetry->setViewVisible(false); }

void BurlixController::setJudgesEveryWindow(bool judges) { collaborators_.nativeRoviroWorker->setJudgesEveryWindow(judges); }

}  // namespace burlix
