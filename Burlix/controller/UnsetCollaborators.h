#pragma once
// Which of the controller's collaborators and detection services a set of collaborators leaves
// unset. One table names them all and marks those the controller calls unasked: the controller
// refuses to be built without a required one; the running program's assembly leaves none unset
// at all, and says so when it does.
#include <string>
#include <vector>

#include "Burlix/controller/BurlixController.h"

namespace burlix {

// The names of the unset ones ("events", "detection.barrier", …), in declaration order.
std::vector<std::string> unsetCollaborators(const BurlixController::Collaborators& collaborators);

// The names of the unset ones the controller cannot be built without, in declaration order.
std::vector<std::string> missingRequiredCollaborators(const BurlixController::Collaborators& collaborators);

}  // namespace burlix
