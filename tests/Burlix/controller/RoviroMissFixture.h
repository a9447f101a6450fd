#pragma once
// The recogniser state a miss explanation or a pop comparison is judged against, for tests and
// benchmarks: a noise model running and listening for pops, with its pops acting.
#include <string>

#include "Burlix/controller/RoviroMiss.h"

namespace burlix::test {

inline RoviroMiss::State listeningState(std::string model, float probabilityThreshold, double pairingWindow) {
    RoviroMiss::State state;
    state.modelRunning = true;
    state.popsRecognized = true;
    state.roviroPopsAct = true;
    state.model = std::move(model);
    state.probabilityThreshold = probabilityThreshold;
    state.powerThreshold = 150;
    state.pairingWindow = pairingWindow;
    state.modelChangedAt = 0;
    return state;
}

}  // namespace burlix::test
