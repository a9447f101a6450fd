#pragma once
// RoviroContextState: everything the context guard knows about what the user is doing (typing,
// speech heard by the Quennivar dictation application, meetings), and every decision taken from
// it. A plain value: the guard keeps one under its lock, changes it in place, and answers each
// question on a copy. Nothing here takes a lock, reads a clock or calls out; every time is passed
// in (seconds on the uptime clock unless said otherwise).
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Burlix/guards/RoviroGuardSettings.h"
#include "Burlix/popgate/PopEventBridge.h"
#include "Burlix/guards/RoviroSpeechPacket.h"

namespace burlix {

// What the speech callback receives: both fields none when no fresh voice report exists.
struct QuennivarSpeechObservation {
    std::optional<bool> active;
    std::optional<double> observedAt;
    bool operator==(const QuennivarSpeechObservation&) const = default;
};

struct RoviroContextState {
    using Interval = std::pair<double, double>;  // closed [lower, upper]

    // Finished and open intervals are kept at most this many.
    static constexpr std::size_t maximumIntervals = 256;
    // Finished intervals ending longer ago than this are forgotten, in seconds.
    static constexpr double retentionSeconds = 30;

    // Periods of one kind of activity: sorted finished intervals that never overlap, and an open
    // period that covers every time from `began` on.
    struct Activity {
        std::optional<double> began;
        std::vector<Interval> intervals;

        // Adds `range` (pruning intervals that ended before now − 30 s, merging overlaps); more
        // than 256 intervals merge the two oldest.
        void add(Interval range, double now);
        // Opens at the earlier of `began` and `at`; or closes an open period at at + tail.
        void setActive(bool active, double at, double tail);
        bool covers(double t) const;
        bool operator==(const Activity&) const = default;
    };

    // Acoustic speech spans for questions asked a few seconds late.
    struct HistoricalSpeech {
        std::vector<Interval> intervals;
        std::optional<double> began;
        std::optional<double> coveredThrough;

        void observe(bool active, double at);
        void close(double at, std::optional<double> pruneAt = std::nullopt);
        bool contains(double t, double tail) const;
        bool operator==(const HistoricalSpeech&) const = default;
    };

    enum class KeyEvent { down, up, modifiers };

    RoviroGuardSettings settings;
    bool speechConsumerEnabled = false;
    Activity typing;
    Activity speech;          // recognised speech and voice activity, with a 0.5 s tail
    Activity acousticSpeech;  // voice activity only, no tail
    HistoricalSpeech historicalAcousticSpeech;
    Activity meeting;
    std::set<std::int64_t> heldKeys;  // non-modifier keys held down
    bool typingAvailable = false;
    std::optional<RoviroSpeechPacket> speechPacket;
    std::optional<double> voiceObservedAt;
    std::optional<bool> voiceWasActive;
    std::optional<double> lastSpeechHeard;
    bool speechConnected = false;
    bool awaitingSpeechSnapshot = false;
    std::string speechIssue = "Quennivar unavailable";
    std::optional<double> meetingObservedAt;   // wall clock, seconds since 1970
    std::optional<double> meetingReceivedAt;   // the same moment on the uptime clock
    std::string meetingIssue = "meeting status unavailable";

    // --- decisions ---
    std::optional<PopSuppression> suppression(double detectedAt, double now) const;
    bool shouldGateSpeech(double detectedAt, double tail, double now) const;
    bool shouldGateHistoricalSpeech(double detectedAt, double tail) const;
    bool isInMeeting(double now) const;
    QuennivarSpeechObservation speechObservation(double now) const;
    // 0 while connected with an active last voice report; else now − lastSpeechHeard (≥ 0); none
    // when no speech was ever heard.
    std::optional<double> secondsSinceSpeech(double now) const;
    std::string statusText(double now) const;

    // --- changes (from the context monitor) ---
    void setSettings(const RoviroGuardSettings& newSettings);
    // True keeps the speech link, false drops it.
    bool receiveSpeech(std::string_view line, std::int32_t peerPID, double now);
    void speechProcessExited(double now);
    // True when the report was usable. `wallNow` in seconds since 1970.
    bool receiveMeeting(std::string_view data, double wallNow, double now);

    // --- changes from the keyboard monitor (each only while the typing switch is on) ---
    void keyEvent(std::int64_t keyCode, KeyEvent kind, double at);
    void keyReleased(std::int64_t keyCode, double now);
    void keyHeldAtRestore(std::int64_t keyCode, double now);
    void tapDisabled(double at);
    void tapUnavailable(double now);
    void typingAvailability(bool available, double now);

private:
    bool speechWanted() const { return settings.speech || speechConsumerEnabled; }
    bool rejectSpeech(std::string issue);
};

}  // namespace burlix
