#include "BurlixCore/sound/RoviroSoundRegistry.h"

#include <algorithm>
#include <set>

#include "BurlixCore/sound/CaptureNameAdmission.h"

namespace burlix {

RoviroSoundRegistry& RoviroSoundRegistry::shared() {
    // Never destroyed: threads and exit handlers may still ask for the sounds while the process's
    // statics are being destroyed.
    static RoviroSoundRegistry* const instance = new RoviroSoundRegistry();
    return *instance;
}

void RoviroSoundRegistry::registerLabels(const std::vector<std::string>& labels) {
    // Admission (and its log line) happens before the lock is taken.
    const std::set<std::string> distinct(labels.begin(), labels.end());
    const auto admitted = CaptureNameAdmission::admittedSounds(distinct, true);

    std::lock_guard guard(lock_);
    for (const auto& label : labels) {
        if (!admitted.contains(label)) continue;
        if (label == "silence" || RoviroSound(label).isBuiltIn()) continue;
        if (std::find(extras_.begin(), extras_.end(), label) != extras_.end()) continue;
        extras_.push_back(label);
    }
}

std::vector<RoviroSound> RoviroSoundRegistry::extraSounds() const {
    std::lock_guard guard(lock_);
    std::vector<RoviroSound> sounds;
    sounds.reserve(extras_.size());
    for (const auto& label : extras_) sounds.emplace_back(label);
    return sounds;
}

bool RoviroSoundRegistry::contains(std::string_view label) const {
    std::lock_guard guard(lock_);
    return std::find(extras_.begin(), extras_.end(), label) != extras_.end();
}

std::optional<ModelSoundInfo> RoviroSoundRegistry::info(std::string_view label) const {
    std::lock_guard guard(lock_);
    auto found = infos_.find(label);
    if (found == infos_.end()) return std::nullopt;
    return found->second;
}

void RoviroSoundRegistry::setInfo(const std::map<std::string, ModelSoundInfo>& infos) {
    std::lock_guard guard(lock_);
    std::map<std::string, ModelSoundInfo, std::less<>> kept;
    for (const auto& [label, info] : infos) {
        if (!CaptureNameAdmission::sound(label)) continue;
        ModelSoundInfo checked = info;
        if (checked.title && !CaptureNameAdmission::displayName(*checked.title)) checked.title.reset();
        if (checked.plural && !CaptureNameAdmission::displayName(*checked.plural)) checked.plural.reset();
        kept.emplace(label, std::move(checked));
    }
    infos_ = std::move(kept);
}

}  // namespace burlix
