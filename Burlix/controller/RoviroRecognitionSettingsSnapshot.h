#pragma once
// RoviroRecognitionSettingsSnapshot: a copy of the live recogniser settings that diagnostics read
// from other threads. The controller replaces it whenever the live settings change. Any thread;
// the copy is guarded by the snapshot's own lock.
#include <mutex>
#include <utility>

#include "BurlixCore/sound/RoviroRecognizerSettings.h"

namespace burlix {

class RoviroRecognitionSettingsSnapshot {
public:
    explicit RoviroRecognitionSettingsSnapshot(RoviroRecognizerSettings settings) : settings_(std::move(settings)) {}
    RoviroRecognitionSettingsSnapshot(const RoviroRecognitionSettingsSnapshot&) = delete;
    RoviroRecognitionSettingsSnapshot& operator=(const RoviroRecognitionSettingsSnapshot&) = delete;

    RoviroRecognizerSettings settings() const {
        std::lock_guard guard(lock_);
        return settings_;
    }
    void replace(RoviroRecognizerSettings settings) {
        std::lock_guard guard(lock_);
        settings_ = std::move(settings);
    }

private:
    mutable std::mutex lock_;
    RoviroRecognizerSettings settings_;  // guarded by lock_
};

}  // namespace burlix
