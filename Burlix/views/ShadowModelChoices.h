#pragma once
// ShadowModelChoices: which models may be picked as the shadow, how each is titled, how a pick
// takes effect and how the live and shadow models trade places. No state of its own: everything
// lives in the controller and the model library. The settings section and the control socket's
// "shadow" command share it, so a model one of them refuses the other refuses too.
//
// Main actor only.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Burlix/controller/ShadowModelRef.h"

namespace burlix {

class ControlledController;
class ModelLibrary;

namespace ShadowModelChoices {

// Where the asynchronous operations find the controller again after they waited; null when it
// has gone (the operation then ends without a change).
using ControllerSource = std::function<ControlledController*()>;

// The built-in choices except `trained` and the live one, then the library's installed and
// catalogue models (each name once, without the live library model, invalid names dropped),
// newest first by card or training date; undated entries last, ties in that order.
std::vector<ShadowModelRef> options(const ControlledController& controller, const ModelLibrary& library);
// The live model as a reference: the built-in choice, or for the trained slot the library's
// active model when it has a valid name; none otherwise.
std::optional<ShadowModelRef> liveRef(const ControlledController& controller, const ModelLibrary& library);
// A shadow key that parses and a live reference both exist.
bool canSwap(const ControlledController& controller, const ModelLibrary& library);
// The built-in title, or the library card's title (the output name without a card), with " ↓"
// when the library model is not downloaded.
std::string title(const ShadowModelRef& ref, const ModelLibrary& library);

// Sets the shadow (none: no shadow); a library model not yet downloaded is fetched first and
// becomes the shadow only once that has succeeded.
void choose(const std::optional<ShadowModelRef>& ref, const ControllerSource& controller, ModelLibrary& library);
// Makes the shadow live and the former live model the shadow. The shadow is cleared first; a
// library shadow that cannot be made live is restored. `chosenByHand` runs after a successful
// swap (newest-model following); `done` runs last, whatever happened.
void swap(const ControllerSource& controller, ModelLibrary& library, std::function<void()> chosenByHand,
          std::function<void()> done);

}  // namespace ShadowModelChoices
}  // namespace burlix
