#pragma once
// TrainedModelFacts: what the sound vocabulary needs to know about the user's trained model,
// as the trained-model summary gives it, without loading the model.
//
// The summary itself (reading the trained manifest from the model slot, caching it, registering
// its labels) belongs to the trained-model code (TrainedRoviroModel). The vocabulary reaches it
// only through `TrainedModelHook::summary`, so that tests of the catalogue can replace it.
#include <functional>
#include <string>
#include <vector>

#include "BurlixCore/sound/RoviroSound.h"

namespace burlix {

struct TrainedModelFacts {
    // The admitted labels of the trained manifest, in manifest order; empty without a trained model.
    std::vector<std::string> labels;
    // The sounds of the admitted labels other than "silence" and "background".
    std::vector<RoviroSound> blockers;
    // The trained model's menu title.
    std::string title = "Trained \u00B7 nothing exported yet";
};

namespace TrainedRoviroModel {
// The facts from the cached summary of the installed trained model (TrainedRoviroModel.h).
TrainedModelFacts facts();
}  // namespace TrainedRoviroModel

struct TrainedModelHook {
    // Reads the trained-model summary. Computing the summary registers the trained model's labels
    // with RoviroSoundRegistry, so it must not be called while holding the registry's lock.
    // Read without a lock; tests may replace it while no other thread runs. The default reads the
    // installed trained model.
    static inline std::function<TrainedModelFacts()> summary = [] { return TrainedRoviroModel::facts(); };
};

}  // namespace burlix
