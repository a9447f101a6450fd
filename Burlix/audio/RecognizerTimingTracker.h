#pragma once
// RecognizerTimingTracker: pairs a pop reported by the Roviro recogniser with the same pop reported
// by the Korvath template recogniser when the two arrive within the match window, so that the
// application can show how far apart the two hear a pop. It only measures: which report acts is
// decided elsewhere.
//
// Thread safety: `submit` and `reset` may be called from any thread; every access to the state
// happens under `lock_`, held for one whole submission. The summary and its texts are plain
// values for the main actor.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "BurlixCore/recognizer/PopEventSource.h"

namespace burlix {

struct RecognizerTimingPair {
    double roviroDetectedAt = 0;   // seconds of uptime
    double korvathDetectedAt = 0;  // seconds of uptime

    bool operator==(const RecognizerTimingPair&) const = default;
};

// What the footer shows: the latest pair and the running mean of Korvath − Roviro.
struct RecognizerTimingSummary {
    std::optional<RecognizerTimingPair> latest;
    int pairCount = 0;
    std::optional<double> averageKorvathMinusRoviroMilliseconds;

    // The summary with one more pair: latest = pair, one more pair, and the running mean in
    // milliseconds (positive when the Korvath report came later).
    RecognizerTimingSummary adding(const RecognizerTimingPair& pair) const;

    bool operator==(const RecognizerTimingSummary&) const = default;
};

class RecognizerTimingTracker {
public:
    static constexpr std::size_t matchedLimit = 200;

    // The controller uses 0.125 s and 0.05 s.
    RecognizerTimingTracker(double matchWindow, double sameSourceEchoWindow);
    RecognizerTimingTracker(const RecognizerTimingTracker&) = delete;
    RecognizerTimingTracker& operator=(const RecognizerTimingTracker&) = delete;

    // Records one report (`detectedAt` in seconds of uptime). Gives the pair when the report
    // completes one. `talon` reports, and times that are not finite (they could never be pruned),
    // are dropped without taking the lock.
    std::optional<RecognizerTimingPair> submit(PopEventSource source, double detectedAt);

    // Forgets waiting reports and each source's latest time; the matched lists stay.
    void reset();

    double matchWindow() const { return matchWindow_; }
    double sameSourceEchoWindow() const { return sameSourceEchoWindow_; }

    // Copies for tests and diagnostics, taken under the lock.
    std::vector<double> waiting(PopEventSource source) const;
    std::vector<double> matchedNative() const;
    std::vector<double> matchedRoviro() const;

private:
    void prune(double relativeTo);  // needs lock_
    std::optional<std::size_t> closestReportIndex(const std::vector<double>& times, double to) const;

    mutable std::mutex lock_;
    const double matchWindow_;
    const double sameSourceEchoWindow_;
    std::map<PopEventSource, std::vector<double>> unmatched_;   // guarded by lock_
    std::map<PopEventSource, double> lastReportBySource_;       // guarded by lock_
    std::vector<double> matchedNative_;                         // guarded by lock_; oldest first
    std::vector<double> matchedRoviro_;                         // guarded by lock_; oldest first
};

// The footer's texts, without any widget.
namespace RecognizerTimingText {

inline constexpr const char* help =
    "Pairs one Roviro and one Korvath report arriving within 125 ms. Positive K−P means Korvath "
    "arrived later. Timing does not affect which recognizer clicks.";

// "Recognizer timing · 512f" for a 512-frame audio buffer.
std::string title(int bufferFrames);
// "Last —", or "Last Roviro → Korvath 40 ms" ("Korvath → Roviro" when Roviro came later).
std::string latest(const RecognizerTimingSummary& summary);
// "Avg — · 0 pairs", or "Avg K−P +40 ms · 1 pairs".
std::string average(const RecognizerTimingSummary& summary);

}  // namespace RecognizerTimingText

}  // namespace burlix
