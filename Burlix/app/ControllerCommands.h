#pragma once
// The control commands that change the controller: each takes the request object and the
// controller, and returns the reply. Main actor.
#include "Platform/Json.h"

namespace burlix {

class ControlledController;

namespace ControllerCommands {

// {"cmd":"model","choice":RAW}: makes a built-in choice live (no reload) and replies the status.
json::Value model(const json::Value& request, ControlledController& controller);

// {"cmd":"sound","sound":NAME,"set":{…}}: merges the patch into the sound's settings and stores
// it; replies the sound's settings as they are afterwards. The pop's thresholds belong to
// "recognizer": a pop request must set only the pop's own fields.
json::Value sound(const json::Value& request, ControlledController& controller);
// {"cmd":"recognizer","set":{…}}: merges the patch into the recogniser settings and replies them.
json::Value recognizer(const json::Value& request, ControlledController& controller);

// {"cmd":"catch","sound":NAME,"recall":0…1}: sets the sound's catch rate (none: a fixed cutoff)
// when the live model carries a calibration for it; replies the status.
json::Value catchRate(const json::Value& request, ControlledController& controller);

}  // namespace ControllerCommands
}  // namespace burlix
