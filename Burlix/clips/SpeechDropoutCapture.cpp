#include "Burlix/clips/SpeechDropoutCapture.h"

#include <cmath>
#include <mutex>
#include <optional>

#include "Platform/UserDefaults.h"

namespace burlix::SpeechDropoutCapture {

namespace {

constexpr double limitWindowSeconds = 86'400;
constexpr std::size_t limitCap = 1'000;

std::mutex& switchLock() {
    static std::mutex lock;
    return lock;
}

// Guarded by switchLock(); none until first read.
std::optional<bool>& cachedSwitch() {
    static std::optional<bool> value;
    return value;
}

}  // namespace

bool isEnabled(UserDefaults* defaults) {
    std::lock_guard guard(switchLock());
    if (!cachedSwitch()) {
        UserDefaults& store = defaults != nullptr ? *defaults : UserDefaults::standard();
        cachedSwitch() = store.boolean("captureSpeechDropout").value_or(false);
    }
    return *cachedSwitch();
}

void setEnabled(bool enabled) {
    std::lock_guard guard(switchLock());
    cachedSwitch() = enabled;
}

std::shared_ptr<CaptureRateLimit<int>> limit() {
    static const auto shared = std::make_shared<CaptureRateLimit<int>>(defaultSpacingSeconds, limitWindowSeconds, limitCap);
    return shared;
}

double spacingSeconds(UserDefaults& defaults) {
    const std::optional<double> stored = defaults.number("speechDropoutSpacing");
    // NaN is not above 0 either, so it falls back too.
    return stored && *stored > 0 && std::isfinite(*stored) ? *stored : defaultSpacingSeconds;
}

BlockedClipCounts::Count count(const std::filesystem::path& clips, const std::string& today) {
    return BlockedClipCounts::countClips(clips, today, "Speech Dropouts");
}

}  // namespace burlix::SpeechDropoutCapture
