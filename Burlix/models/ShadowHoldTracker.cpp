#include "Burlix/models/ShadowHoldTracker.h"

#include <algorithm>

namespace burlix {

void ShadowHoldTracker::began(const std::string& sound, double at) {
    holds_.push_back(Hold{Uuid::random(), sound, at, std::nullopt, false});
    std::erase_if(holds_, [at](const Hold& hold) { return !hold.capturing && at - hold.at > keepSeconds; });
}

std::vector<Uuid> ShadowHoldTracker::release(const std::string& sound, double at) {
    std::vector<Uuid> capturing;
    for (Hold& hold : holds_) {
        if (hold.sound != sound || !(hold.at <= at) || hold.releasedAt) continue;
        hold.releasedAt = at;
        if (hold.capturing) capturing.push_back(hold.id);
    }
    return capturing;
}

std::optional<ShadowHoldTracker::Hold> ShadowHoldTracker::capture(const std::string& sound, double at) {
    auto hold = std::ranges::find_if(holds_, [&](const Hold& each) { return each.sound == sound && each.at == at; });
    if (hold == holds_.end()) return std::nullopt;
    hold->capturing = true;
    return *hold;
}

void ShadowHoldTracker::discard(const std::string& sound, double at) {
    std::erase_if(holds_, [&](const Hold& hold) { return hold.sound == sound && hold.at == at; });
}

std::vector<Uuid> ShadowHoldTracker::reset() {
    std::vector<Uuid> capturing;
    for (const Hold& hold : holds_) {
        if (hold.capturing) capturing.push_back(hold.id);
    }
    holds_.clear();
    return capturing;
}

}  // namespace burlix
