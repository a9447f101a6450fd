#pragma once
// The control commands that change the controller: each takes the request object and the
// controller, and returns the reply. Main actor.
#include <functional>

#include "Platform/Json.h"

namespace burlix {

class ControlledController;
class ModelLibrary;

namespace ControllerCommands {

// {"cmd":"model","choice":RAW}: makes a built-in choice live (no reload) and replies the status.
json::Value model(const json::Value& request, ControlledController& controller);

// {"cmd":"sound","sound":NAME,"set":{…}}: merges the patch into the sound's settings and stores
// it; replies the sound's settings as they are afterwards. The pop's thresholds belong to
// "recognizer": a pop request must set only the pop's own fields. A "set" that is neither an object
// nor null is refused (NAME + ": set must be an object of fields"), as it is for "recognizer".
json::Value sound(const json::Value& request, ControlledController& controller);
// {"cmd":"settings","sound":NAME}: every settings row of the sound with its presentation and
// current value.
json::Value settings(const json::Value& request, ControlledController& controller);
// {"cmd":"recognizer","set":{…}}: merges the patch into the recogniser settings and replies them.
json::Value recognizer(const json::Value& request, ControlledController& controller);

// {"cmd":"catch","sound":NAME,"recall":0…1}: sets the sound's catch rate (none: a fixed cutoff)
// when the live model carries a calibration for it; replies the status. A missing or null "recall"
// means none; any other recall that is not a number from 0 to 1 is refused.
json::Value catchRate(const json::Value& request, ControlledController& controller);

// {"cmd":"reapply-model-settings"}: applies the active trained model's recommended settings
// whoever owns them; the status, or the failure that points at the log.
json::Value reapplyModelSettings(const json::Value& request, ControlledController& controller);

// {"cmd":"use","name":NAME}: makes a library model the live trained model, downloading it when
// needed; `done` gets the status, or the library's error. The name is checked before anything
// is fetched. `controller` gives the controller once the library has answered (none: gone);
// `chosenByHand` runs after a successful switch when the command acts on the session's own
// controller.
void use(const json::Value& request, ModelLibrary& library, std::function<ControlledController*()> controller,
         std::function<void()> chosenByHand, std::function<void(json::Value)> done);

// {"cmd":"catalog","refresh":true?}: the live, installed and catalogue models by their admitted
// names, after refreshing the catalogue when asked.
void catalog(const json::Value& request, ModelLibrary& library, std::function<void(json::Value)> done);

}  // namespace ControllerCommands
}  // namespace burlix
