#pragma once
// SpeechPowerMeterState: the model behind the speech power meter, which shows how loud the
// microphone's analysis windows are against the thresholds that decide speech, and under the
// bar how loud the last minute's speech windows and other windows were.
//
// One per controller (`BurlixController::speechPower`), fed with live frames while a page that
// shows the meter is visible, paused when it stops being fed, cleared when the live model changes
// or capture stops. Main actor only. Frame times are seconds on the uptime clock; powers are the
// frames' window power. Each published value counts its assignments under
// "SpeechPowerMeterState.<name>"; publication is throttled to one per 1/30 s of frame time.
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "BurlixCore/recognizer/RoviroLiveSampler.h"
#include "Platform/Published.h"

namespace burlix {

// The rolling statistics of the last minute: windows judged speech and all other windows.
struct SpeechPowerStats {
    struct Sample {
        double time = 0;
        float power = 0;
        bool operator==(const Sample&) const = default;
    };
    struct Summary {
        std::optional<float> speechP10;
        std::optional<float> speechMedian;
        std::optional<float> speechP90;
        std::int64_t speechCount = 0;
        std::optional<float> roomMedian;
        std::optional<float> roomP90;
        std::int64_t roomCount = 0;
        bool operator==(const Summary&) const = default;
    };

    // Frames come about every 0.1 s, so a minute holds some 600 samples a list; a flood of
    // frames with one time never grows a list beyond this, the oldest going first.
    static constexpr std::size_t maximumSamples = 6000;

    double window = 60;              // seconds: older samples are dropped
    std::int64_t minimumCount = 5;   // fewest samples for which percentiles are given
    std::deque<Sample> speech;       // oldest first
    std::deque<Sample> room;         // oldest first

    // Appends a sample to `speech` or `room`, dropping the oldest beyond `maximumSamples`.
    void append(Sample sample, bool isSpeech);
    // Drops the samples older than `window` before `time`.
    void trim(double time);
    // Sorts nothing when the lists changed only through `append` and `trim`, which keep their
    // powers sorted on the side.
    Summary summary() const;
    // The q-quantile of ascending `sorted` values, linearly interpolated between the two nearest
    // ranks (q clamped to 0…1); none for no values.
    static std::optional<float> percentile(const std::vector<float>& sorted, double q);

private:
    // The powers of `speech` and `room`, ascending.
    std::vector<float> speechSorted_;
    std::vector<float> roomSorted_;
};

class SpeechPowerMeterState {
public:
    // The peak holds this long (seconds) before it falls to the current power.
    static constexpr double peakHoldSeconds = 1.5;
    // The level falls back with a time constant of 1/4 s.
    static constexpr double levelDecayPerSecond = 4;
    static constexpr double publicationInterval = 1.0 / 30;

    explicit SpeechPowerMeterState(PublicationCounters& counters);
    SpeechPowerMeterState(const SpeechPowerMeterState&) = delete;
    SpeechPowerMeterState& operator=(const SpeechPowerMeterState&) = delete;

    Published<std::optional<float>> level;
    Published<std::optional<float>> peak;
    Published<bool> isSpeech;
    Published<SpeechPowerStats::Summary> summary;

    // Takes a live frame taken at `at`; the window counts as speech when the frame's speech
    // probability is at least `cutoff`. A frame whose power or time is not finite, or that is
    // older than the last one taken, changes nothing.
    void update(const RoviroLiveFrame& frame, double at, float cutoff);
    // Stops showing a live value; the statistics stay, and the next frame starts afresh.
    void pause();
    // Pauses and forgets the statistics.
    void clear();

    const SpeechPowerStats& stats() const { return stats_; }

private:
    struct Current {
        float level = 0;
        float peak = 0;
        double peakAt = 0;
        bool isSpeech = false;
    };

    SpeechPowerStats stats_;
    std::optional<double> lastTime_;
    std::optional<Current> current_;
    double lastPublished_;
};

}  // namespace burlix
