// Operations that the controller's effects and its detection handling call and that later work
// builds: capture, the native sound intake, the per-sound
// settings, the shadow comparison, the model speech gate, the held-sound
// cue, the shadow scoreboard and live model switching. Each does
// nothing here until the work that owns it moves it out of this file.
#include "Burlix/controller/BurlixController.h"
#include "Burlix/controller/ListeningPorts.h"

namespace burlix {

void BurlixController::clearInsertSendState() {}
void BurlixController::updateHeldVisual() {}

}  // namespace burlix
