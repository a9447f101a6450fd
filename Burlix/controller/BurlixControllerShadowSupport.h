#pragma once
// What the controller's shadow files share (BurlixControllerShadow*.cpp); not for other callers.
// Main actor.
#include <optional>
#include <set>
#include <string>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/controller/ListeningPorts.h"

namespace burlix::shadow_support {

std::optional<ShadowModelRef> shadowRef(const std::optional<std::string>& key);
// The model library's card of a library ref; none for a built-in ref or without a library.
std::optional<ModelCard> cardOf(const BurlixController& controller, const std::optional<ShadowModelRef>& ref);
// The labels only the shadow model `ref` has beside the live model `live`.
std::set<std::string> shadowOnlyLabels(RoviroModelChoice live, const ShadowModelRef& ref);
// The controller's comparator, made on first use over the process's "shadow-pairing" queue.
ShadowComparator& comparatorOf(BurlixController& controller);
// Gives the shadow worker the CPU bucket and model loader of `ref` (the inactive bucket and no
// loader without one); the model choice the worker runs it as.
RoviroModelChoice giveWorkerModel(NativeAudioWorker& worker, const std::optional<ShadowModelRef>& ref);
// Whether the shadow hears the cluck: when the live model does, or when it is a shadow-only
// sound its own settings leave on.
bool cluckEnabled(BurlixController& controller, const std::set<std::string>& shadowOnly,
                  const RoviroSoundMap<RoviroSoundSettings>& soundSettings);
// The title a shadow model is logged, named and noted under: a built-in choice's title, a
// library model's name as admitted for output.
std::string outputTitle(const ShadowModelRef& ref);
// The sounds the comparator takes as the shadow's own: shadow-only and component sounds.
std::set<std::string> shadowSounds(BurlixController& controller);
// The live model's sounds (its compound sounds included) that it recognises now, without its
// nothing-labels, that `otherSide` also holds: what a shadow is compared on.
std::set<std::string> liveSoundsComparedWith(const BurlixController& controller, const std::set<std::string>& otherSide);

}  // namespace burlix::shadow_support
