#pragma once
// Capture throttles: the bounds on clips of detections that did not act. A noisy room can
// produce blocked detections many times a second; these types decide, on the native worker's
// queue and before any audio is captured, whether such a detection still gets a clip.
//
// - `CaptureRateLimit<Key>`: a per-key limiter with a least spacing between two allowed
//   captures and a cap per sliding window.
// - `BlockedCaptureChoice`: which guard categories the user wants clips of blocked pops for.
// - `BlockedCaptureThrottle`: the one process-wide limiter of blocked-detection clips, keyed by
//   sound and blocker category (one clip per 10 s, at most 30 per hour, per key).
//
// Every type takes its own lock around the whole read-decide-write step of a call, so one
// `allow` is atomic with respect to other callers; no lock is held while capturing.
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "BurlixCore/recognizer/BlockedCaptureCategory.h"
#include "BurlixCore/sound/RoviroSound.h"

namespace burlix {

template <typename Key, typename Compare = std::less<Key>>
class CaptureRateLimit {
public:
    // `spacing` and `window` in seconds; `cap` captures per key within `window`.
    CaptureRateLimit(double spacing, double window, std::size_t cap) : spacing_(spacing), window_(window), cap_(cap) {}
    CaptureRateLimit(const CaptureRateLimit&) = delete;
    CaptureRateLimit& operator=(const CaptureRateLimit&) = delete;

    // Whether a capture for `key` may be made at `now` (uptime seconds); when it may, `now` is
    // recorded. `spacing` replaces the instance's spacing for this call. A refusal records
    // nothing, so it never pushes the next allowed time back. Any thread.
    bool allow(const Key& key, double now, std::optional<double> spacing = std::nullopt) {
        std::lock_guard guard(lock_);
        std::vector<double>& times = recent_[key];
        // A time exactly `window` old no longer counts.
        std::erase_if(times, [&](double time) { return !(window_ > now - time); });
        const double inForce = spacing.value_or(spacing_);
        if (!times.empty() && inForce > now - times.back()) return false;
        if (times.size() >= cap_) return false;
        times.push_back(now);
        return true;
    }

    double spacing() const { return spacing_; }
    double window() const { return window_; }
    std::size_t cap() const { return cap_; }

private:
    const double spacing_;
    const double window_;
    const std::size_t cap_;
    std::mutex lock_;
    // Guarded by lock_: per key, the allowed times still inside the window, oldest first. Keys
    // are never removed; a list only shrinks when its key is asked about again.
    std::map<Key, std::vector<double>, Compare> recent_;
};

// The categories of blocked pops that still get a clip. One per controller; the controller
// replaces the set from the main actor whenever the pop's settings change, the pop path reads it
// on the native worker's queue. Empty until the pop's settings are first applied.
class BlockedCaptureChoice {
public:
    BlockedCaptureChoice() = default;
    BlockedCaptureChoice(const BlockedCaptureChoice&) = delete;
    BlockedCaptureChoice& operator=(const BlockedCaptureChoice&) = delete;

    void setCategories(BlockedCaptureCategorySet categories);
    bool contains(BlockedCaptureCategory category) const;
    BlockedCaptureCategorySet categories() const;

private:
    mutable std::mutex lock_;
    BlockedCaptureCategorySet categories_;  // guarded by lock_
};

class BlockedCaptureThrottle {
public:
    struct Key {
        RoviroSound sound;
        BlockedCaptureCategory category;

        bool operator==(const Key& other) const { return sound == other.sound && category == other.category; }
        bool operator<(const Key& other) const {
            if (sound.rawValue() != other.sound.rawValue()) return sound.rawValue() < other.sound.rawValue();
            return category < other.category;
        }
    };

    static constexpr double spacingSeconds = 10;
    static constexpr double windowSeconds = 3'600;
    static constexpr std::size_t capPerWindow = 30;

    BlockedCaptureThrottle() : limit(spacingSeconds, windowSeconds, capPerWindow) {}
    BlockedCaptureThrottle(const BlockedCaptureThrottle&) = delete;
    BlockedCaptureThrottle& operator=(const BlockedCaptureThrottle&) = delete;

    // The process-wide instance, made on first use and never reset: its history outlives
    // capture restarts and controller rebuilds.
    static BlockedCaptureThrottle& shared();

    CaptureRateLimit<Key> limit;
};

}  // namespace burlix
