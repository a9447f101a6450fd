#pragma once
// RoviroMiss: what the missed-call tools need to know of the live recogniser when the user says
// a pop was missed: whether the model ran and pops could act, and the thresholds and windows in
// force then.
#include <string>

namespace burlix::RoviroMiss {

struct State {
    bool modelRunning = false;
    bool modelUnavailable = false;
    bool popsRecognized = false;
    bool roviroPopsAct = false;
    bool runawayStopped = false;
    std::string model;  // the model's specific name, else its choice's raw value
    float probabilityThreshold = 0;
    float powerThreshold = 0;
    double pairingWindow = 0;  // seconds
    double modelChangedAt = 0;  // uptime
    bool operator==(const State&) const = default;
};

}  // namespace burlix::RoviroMiss
