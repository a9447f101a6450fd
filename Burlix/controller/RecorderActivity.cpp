#include "Burlix/controller/RecorderActivity.h"

#include <algorithm>
#include <cmath>

namespace burlix {

void RecorderActivity::State::update(bool isActive, double at) {
    if (!std::isfinite(at) || active == isActive) return;
    ++generation;
    active = isActive;
    changedAt = at;
    if (isActive) {
        began = at;
    } else if (began) {
        intervals.emplace_back(*began, std::max(at, *began));
        began.reset();
    }
}

bool RecorderActivity::State::isActive(double at) const {
    if (began && at >= *began) return true;
    for (auto interval = intervals.rbegin(); interval != intervals.rend(); ++interval) {
        if (interval->first <= at && at <= interval->second) return true;
    }
    return false;
}

RecorderActivity& RecorderActivity::shared() {
    static RecorderActivity* activity = new RecorderActivity;
    return *activity;
}

}  // namespace burlix
