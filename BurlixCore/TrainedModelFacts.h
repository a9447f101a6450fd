#pragma once
// TrainedModelFacts: what the sound vocabulary needs to know about the user's trained model,
// as the trained-model summary gives it, without loading the model.
//
// The summary itself (reading the trained manifest from the model slot, caching it, registering
// its labels) belongs to the trained-model code. The vocabulary reaches it only through
// `TrainedModelHook::summary`, so that the catalogue can be built and tested on its own.
#include <functional>
#include <string>
#include <vector>

#include "BurlixCore/RoviroSound.h"

namespace burlix {

struct TrainedModelFacts {
    // The admitted labels of the trained manifest, in manifest order; empty without a trained model.
    std::vector<std::string> labels;
    // The sounds of the admitted labels other than "silence" and "background".
    std::vector<RoviroSound> blockers;
    // The trained model's menu title.
    std::string title = "Trained \u00B7 nothing exported yet";
};

struct TrainedModelHook {
    // Reads the trained-model summary. Computing the summary registers the trained model's labels
    // with RoviroSoundRegistry, so it must not be called while holding the registry's lock.
    // Set once at start-up, before any recogniser or other thread runs, by the code that owns the
    // trained-model slot; read without a lock. The default reports that there is no trained model.
    static inline std::function<TrainedModelFacts()> summary = [] { return TrainedModelFacts{}; };
};

}  // namespace burlix
