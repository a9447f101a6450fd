#pragma once
// The control socket's "shadow" command: sets the primary and silent shadow models and reports
// the comparison state. Main actor.
#include <functional>

#include "Platform/Json.h"

namespace burlix {

class ControlledController;
class ModelLibrary;

namespace ShadowCommands {

// {"cmd":"shadow", one of "swap":true, "name", "add", "remove", "primary"; "choices":true?}:
// acts on the first key that applies, then replies the shadow report; a failure changes nothing.
// `controller` gives the controller again after any wait (none: gone, refused as in recovery);
// `chosenByHand` runs after a successful swap when the command acts on the session's own
// controller.
void shadow(const json::Value& request, ModelLibrary& library, std::function<ControlledController*()> controller,
            std::function<void()> chosenByHand, std::function<void(json::Value)> done);

// The shadow report of the controller's present state.
json::Value report(const json::Value& request, const ControlledController& controller, const ModelLibrary& library);

}  // namespace ShadowCommands
}  // namespace burlix
