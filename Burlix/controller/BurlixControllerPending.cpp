// Operations that the controller's effects and its detection handling call and that later work
// builds: the shadow comparison's configuration and outcomes and the shadow scoreboard. Each
// does nothing here until the work that owns it moves it out of this file.
#include "Burlix/controller/BurlixController.h"
#include "Burlix/controller/ListeningPorts.h"

namespace burlix {

void BurlixController::refreshShadow() {}
void BurlixController::reloadShadowScoreboard() {}
void BurlixController::handleShadowOutcome(const ShadowPairing::Result&) {}
void BurlixController::handleShadowActivity(const RoviroSoundActivity&, double, const Uuid&) {}

}  // namespace burlix
