#pragma once
// Partner lookback: horse calls are counted in pairs, and a call's partner may be a nearby frame
// that only meets relaxed thresholds (a lower probability, a power gate relative to the call's).
// For every horse call the recogniser detects, PartnerLookback looks at the frames shortly before
// and after it and reports the strongest frame on each side that could be its partner.
//
// - PartnerLookbackSettings: the user's rules (score, power gate, separation window, direction),
//   stored as JSON data in the user defaults under "partnerLookbackSettings".
// - PartnerLookback: the rolling record of recent frames and pending calls, one Report per call.
// - PlaybackSafePartnerProbe: a lookback that frames overlapping the computer's own playback or an
//   active recorder cannot reach, fed through the replaceable process-wide hook `noteLive`.
//
// The probe and the lookback are plain values owned by one recogniser and used on its worker
// thread. `noteLive` is installed once at start-up, before any recogniser runs, and read without
// a lock.
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "BurlixCore/support/RawValue.h"
#include "BurlixCore/runtime/RoviroModelContext.h"
#include "Platform/Json.h"

namespace burlix {

class UserDefaults;

struct PartnerLookbackSettings {
    // How the partner's power gate is computed: a fraction of the call's gate, or a fixed power.
    enum class PowerMode { fraction, absolute };
    // On which side of the call a partner may lie.
    enum class Direction { both, before, after };

    struct Range {
        double lowerBound;
        double upperBound;
    };

    static constexpr std::string_view defaultsKey = "partnerLookbackSettings";
    static constexpr double maxSeparationCapMs = 250;
    static constexpr Range scoreRange{0.05, 1};
    static constexpr Range fractionRange{0.05, 1};
    static constexpr Range powerRange{1, 5000};
    static constexpr Range minSeparationRange{30, 250};                 // ms
    static constexpr Range maxSeparationRange{100, maxSeparationCapMs};  // ms
    // Timing of the application's horse-call sequence, which schedules its decision around the
    // lookback (seconds); the lookback itself does not read them.
    static constexpr double audioCallbackAllowance = 0.064;
    static constexpr double actionLatencyMargin = 0.14;
    static constexpr double dispatchReserve = 0.025;
    static constexpr double advancePadding = 0.005;
    static constexpr double maxContextLookahead = 0.255;
    static constexpr double cancellationMaxAge = 1.0;

    float minScore = 0.5f;           // lowest horse-call probability of a partner frame
    PowerMode powerMode = PowerMode::fraction;
    float minPowerFraction = 0.5f;   // with `fraction`: share of the call's gate a partner reaches
    float minPower = 75;             // with `absolute`: power a partner reaches
    double minSeparationMs = 100;    // smallest distance between call and partner
    double maxSeparationMs = maxSeparationCapMs;  // largest distance
    Direction direction = Direction::both;

    double minSeparation() const { return minSeparationMs / 1000; }  // seconds
    double maxSeparation() const { return maxSeparationMs / 1000; }  // seconds
    double settleDelay() const { return 2 * maxSeparation(); }       // seconds
    // The power a partner must reach for a call whose power gate is `gate`.
    float partnerPower(float gate) const { return powerMode == PowerMode::absolute ? minPower : minPowerFraction * gate; }

    // A copy with every number in range: a non-finite value takes its default, a finite one is
    // clamped into its range; the maximum separation is at least the minimum, and the minimum is
    // at most the largest whole number of 15 ms frames within the maximum.
    PartnerLookbackSettings sanitized() const;

    // All seven keys, enumerations as raw values. Reading accepts any subset: a missing or null key
    // takes its default; a value of the wrong kind or an unknown raw value fails.
    json::Value toJSON() const;
    static std::expected<PartnerLookbackSettings, json::DecodeError> fromJSON(const json::Value& value);

    // The data stored under "partnerLookbackSettings", decoded and sanitised; the defaults when
    // there is none or it does not decode.
    static PartnerLookbackSettings load(const UserDefaults& defaults);

    // For logs and control replies: the seven values (numbers as doubles, enumerations as raw
    // values), plus "partnerPower" when a gate is given.
    json::Value logJSON(std::optional<float> gate = std::nullopt) const;

    bool operator==(const PartnerLookbackSettings&) const = default;
};

// "fraction" ("× gate"), "absolute" ("Power").
std::string_view rawValue(PartnerLookbackSettings::PowerMode mode);
std::string_view title(PartnerLookbackSettings::PowerMode mode);
template <>
std::span<const PartnerLookbackSettings::PowerMode> allCases<PartnerLookbackSettings::PowerMode>();
template <>
std::optional<PartnerLookbackSettings::PowerMode> fromRawValue<PartnerLookbackSettings::PowerMode>(std::string_view text);

// "both", "before", "after"; titles "Both", "Before", "After".
std::string_view rawValue(PartnerLookbackSettings::Direction direction);
std::string_view title(PartnerLookbackSettings::Direction direction);
template <>
std::span<const PartnerLookbackSettings::Direction> allCases<PartnerLookbackSettings::Direction>();
template <>
std::optional<PartnerLookbackSettings::Direction> fromRawValue<PartnerLookbackSettings::Direction>(std::string_view text);
// Whether a partner at `offset` seconds from its call (negative before it) lies on an allowed side.
bool allows(PartnerLookbackSettings::Direction direction, double offset);

class PartnerLookback {
public:
    struct Frame {
        std::int64_t index = 0;
        float score = 0;        // the frame's horse-call probability
        float power = 0;
        bool eligible = false;  // the frame may serve as a partner (no blocker or veto in force)

        bool operator==(const Frame&) const = default;
    };

    struct Partner {
        double offset = 0;  // seconds from the call: negative before it, positive after
        float score = 0;
        float power = 0;
        bool eligible = false;

        // {"offsetMs": milliseconds rounded half away from zero, "score", "power", "eligible"}.
        json::Value logJSON() const;

        bool operator==(const Partner&) const = default;
    };

    struct Report {
        std::int64_t frameIndex = 0;  // the call's frame
        float gate = 0;               // the call's power gate
        std::optional<Partner> before, after;          // qualifying partners per side
        std::optional<Partner> bestBefore, bestAfter;  // highest-scoring frames per side

        // The one present of before and after; with both, the higher score (before on a tie).
        std::optional<Partner> partner() const;

        bool operator==(const Report&) const = default;
    };

    static constexpr double frameSeconds = 0.015;  // the recogniser's frame length
    // The default rules, for readers that want them without settings (the algorithms read the
    // settings instead).
    static constexpr float minScore = 0.5f;
    static constexpr float minPowerFraction = 0.5f;
    static constexpr double minSeparation = 0.1;                                       // seconds
    static constexpr double maxSeparation = PartnerLookbackSettings::maxSeparationCapMs / 1000;  // seconds

    // The settings are sanitised here, so that no unusable separation reaches the frame arithmetic.
    explicit PartnerLookback(const PartnerLookbackSettings& settings = {});

    const PartnerLookbackSettings& settings() const { return settings_; }
    // Sanitises and keeps the history; the next note trims it to the new length.
    void setSettings(const PartnerLookbackSettings& settings);

    // Forgets frames and pending calls; keeps the settings.
    void reset();

    // Notes one frame; `call` is the call's power gate when a call was detected on this frame.
    // Returns the reports of the calls that became due on this frame, oldest call first: a call
    // is reported once the frames up to the window's far end after it are known.
    std::vector<Report> note(const Frame& frame, std::optional<float> call);

    // The report of a call at `callFrame` with power gate `gate`, from the frames now held.
    Report report(std::int64_t callFrame, float gate) const;

    const std::deque<Frame>& frames() const { return frames_; }
    const std::deque<std::pair<std::int64_t, float>>& tracked() const { return tracked_; }

    bool operator==(const PartnerLookback&) const = default;

private:
    // Frames from a call to the far end of its window: ⌈maxSeparation / 0.015 s⌉.
    std::int64_t reachFrames() const;

    PartnerLookbackSettings settings_;
    std::deque<Frame> frames_;                              // recent frames, oldest first
    std::deque<std::pair<std::int64_t, float>> tracked_;    // calls awaiting their report
};

class PlaybackSafePartnerProbe {
public:
    // Whether the computer played sound (or a recorder recorded) at any moment from start to end,
    // in seconds on the caller's clock.
    using IntervalTest = std::function<bool(double start, double end)>;
    using NoteLiveHook = std::function<std::vector<PartnerLookback::Report>(
        PlaybackSafePartnerProbe& probe, const PartnerLookback::Frame& frame, std::optional<float> call,
        std::optional<double> at, const std::optional<RoviroModelContext>& context)>;

    PlaybackSafePartnerProbe() = default;

    const PartnerLookbackSettings& settings() const { return probe_.settings(); }
    // Keeps the history.
    void setSettings(const PartnerLookbackSettings& settings) { probe_.setSettings(settings); }

    // Empties the history and forgets the playback generation.
    void reset();

    // Notes a frame unless it overlaps playback. `at` is the frame's time; the audio the model
    // looked at for it runs from at − back × 0.015 − 0.03 to at + ahead × 0.015 (the context's
    // windows, 30 ms wider before). A new playback generation or a frame overlapping playback
    // empties the history (and an overlapping frame is not kept); while a recorder is busy the
    // frame cannot be a partner and no call is tracked. Returns the due reports.
    std::vector<PartnerLookback::Report> note(const PartnerLookback::Frame& frame, std::optional<float> call,
                                              std::optional<double> at,
                                              const std::optional<RoviroModelContext>& context, bool recording,
                                              std::uint64_t playbackGeneration, const IntervalTest& playbackOverlaps,
                                              const IntervalTest& recorderOverlaps);

    const PartnerLookback& probe() const { return probe_; }
    std::optional<std::uint64_t> generation() const { return generation_; }

    // How recognisers feed their probe. The default notes the frame as nothing were playing or
    // recording; the application installs its own at start-up.
    static NoteLiveHook noteLive;

private:
    PartnerLookback probe_;
    std::optional<std::uint64_t> generation_;  // the playback generation the history belongs to
};

}  // namespace burlix
