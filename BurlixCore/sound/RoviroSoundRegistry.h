#pragma once
// RoviroSoundRegistry: the one process-wide list of sound labels beyond the seventeen built-ins,
// with the display information that model cards give for them.
//
// Labels join when a recogniser is created for a model, when the trained-model summary is
// computed, and when other parts register the model in use. A registered label stays a sound for
// the life of the process. Nothing is persisted.
//
// Thread safety: every operation takes `lock_` while it reads or changes the fields below and
// returns copies. While holding it an operation applies only the name-admission rules, which are
// pure. Lock order: the trained-model summary registers labels while holding its own lock, so
// registry code never asks for that summary while holding `lock_`.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "BurlixCore/library/ModelSoundInfo.h"
#include "BurlixCore/sound/RoviroSound.h"

namespace burlix {

class RoviroSoundRegistry {
public:
    // The process-wide registry: made on first use and never destroyed.
    static RoviroSoundRegistry& shared();

    RoviroSoundRegistry() = default;
    RoviroSoundRegistry(const RoviroSoundRegistry&) = delete;
    RoviroSoundRegistry& operator=(const RoviroSoundRegistry&) = delete;

    // Adds the acceptable new labels, in the given order: texts the sound-name rule admits, that
    // are neither "silence" nor built-in and not yet registered. Refused distinct texts are counted
    // and logged once ("[Burlix] Ignored %d unsafe sound names") before the lock is taken.
    // (The model's `register`: the word is reserved in C++.)
    void registerLabels(const std::vector<std::string>& labels);

    // The registered labels as sounds, in first-registration order.
    std::vector<RoviroSound> extraSounds() const;
    bool contains(std::string_view label) const;
    std::optional<ModelSoundInfo> info(std::string_view label) const;

    // Replaces all display information. Entries whose key the sound-name rule refuses are dropped;
    // a title or plural that the display-name rule refuses becomes absent. Registers nothing.
    void setInfo(const std::map<std::string, ModelSoundInfo>& infos);

private:
    mutable std::mutex lock_;
    std::vector<std::string> extras_;                          // guarded by lock_; only grows
    std::map<std::string, ModelSoundInfo, std::less<>> infos_;  // guarded by lock_
};

}  // namespace burlix
