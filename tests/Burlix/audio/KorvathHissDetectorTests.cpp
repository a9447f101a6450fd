#include "Burlix/audio/KorvathHissDetector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/audio/AudioSignals.h"
#include "BurlixCore/support/RecordCoding.h"
#include "support/SpokenAudio.h"

namespace burlix {
namespace korvath_hiss_detector_tests {
namespace {

using Measurement = KorvathHissDetector::Measurement;
constexpr double kHop = 128.0 / 44100.0;

// A loud frame whose hiss band is `score` times the bands around it.
Measurement scored(float score, float smoothedDBFS = -30, float powerDBFS = -30) {
    Measurement m;
    m.powerDBFS = powerDBFS;
    m.smoothedPowerDBFS = smoothedDBFS;
    m.lowerBandPower = 1;
    m.upperBandPower = 1;
    m.hissBandPower = score;
    m.optionalBandPower = 1;
    m.lowBandShare = 0.1f;
    return m;
}
const Measurement hiss = scored(10);
const Measurement miss = scored(0.5f);

// Runs the rows through `decide`; a row repeated `count` times.
struct Rows {
    Measurement measurement;
    int count;
};
std::vector<HissDetectorFrame> run(KorvathHissDetector& detector, std::initializer_list<Rows> rows) {
    std::vector<HissDetectorFrame> frames;
    for (const Rows& row : rows) {
        for (int i = 0; i < row.count; ++i) frames.push_back(detector.decide(row.measurement));
    }
    return frames;
}

std::vector<std::int64_t> transitionsAt(const std::vector<HissDetectorFrame>& frames, HissTransition kind) {
    std::vector<std::int64_t> at;
    for (const auto& frame : frames) {
        if (frame.transition == kind) at.push_back(frame.frameIndex);
    }
    return at;
}

TEST(HissDetectorSettings, DefaultsAndCodingRequireAllNineKeys) {
    const HissDetectorSettings defaults = HissDetectorSettings::defaults();
    EXPECT_EQ(defaults.sensitivity, 5.0f);
    EXPECT_EQ(defaults.releaseThresholdRatio, 0.4f);
    EXPECT_EQ(defaults.spectrumSmoothing, 0.6f);
    EXPECT_NEAR(defaults.minimumDurationSeconds, 0.0580499, 1e-7);
    EXPECT_NEAR(defaults.speechGuardSeconds, 0.2902494, 1e-7);
    EXPECT_EQ(defaults.speechPowerThresholdDBFS, -38.0f);
    EXPECT_EQ(defaults.speechLowBandShareThreshold, 0.55f);
    EXPECT_EQ(defaults.quietPowerDBFS, -52.0f);
    EXPECT_EQ(defaults.fullSpeedPowerDBFS, -16.0f);

    HissDetectorSettings custom;
    custom.fullSpeedPowerDBFS = -20;
    custom.spectrumSmoothing = 0.3f;
    EXPECT_EQ(test::throughJSON(custom).value_or(HissDetectorSettings{}), custom);
    const json::Value encoded = custom.toJSON();
    const auto keys = test::keysOf(encoded);
    ASSERT_EQ(keys.size(), 9u);
    for (const std::string& key : keys) {
        json::Value without = encoded;
        without.erase(key);
        const auto decoded = HissDetectorSettings::fromJSON(without);
        ASSERT_FALSE(decoded.has_value()) << key;
        EXPECT_EQ(decoded.error().path, key);
    }
}

TEST(KorvathHissDetector, StateMachine) {
    struct Case {
        const char* name;
        std::initializer_list<Rows> rows;
        std::vector<std::int64_t> started;
        std::vector<std::int64_t> stopped;
        bool activeAtEnd;
        double lastDuration;  // of the last frame, in hops
    };
    const Case cases[] = {
        {"the 20th accepted frame starts", {{hiss, 20}}, {20}, {}, true, 20},
        {"19 and a miss start nothing; the next candidate counts from 1",
         {{hiss, 19}, {miss, 1}, {hiss, 19}},
         {},
         {},
         false,
         0},
        {"after the miss a full candidate starts again", {{hiss, 19}, {miss, 1}, {hiss, 20}}, {40}, {}, true, 20},
        {"27 misses keep the hiss; duration counts matched frames only", {{hiss, 25}, {miss, 27}}, {20}, {}, true, 25},
        {"the 28th miss stops with the matched duration", {{hiss, 25}, {miss, 28}}, {20}, {53}, false, 25},
        {"one accepted frame resets the miss count", {{hiss, 20}, {miss, 27}, {hiss, 1}, {miss, 27}}, {20}, {}, true, 21},
        {"during a hiss a score of 2.5 sustains", {{hiss, 20}, {scored(2.5f), 40}}, {20}, {}, true, 60},
        {"below the sustain score of 2 the frames are misses", {{hiss, 20}, {scored(1.9f), 28}}, {20}, {48}, false, 20},
        {"an active hiss counts 3 dB under the floor as loud", {{hiss, 20}, {scored(10, -55, -70), 30}}, {20}, {}, true, 50},
        {"but not 5 dB under it", {{hiss, 20}, {scored(10, -57, -57), 28}}, {20}, {48}, false, 20},
        {"an idle candidate needs the floor itself", {{scored(10, -51, -53), 40}}, {}, {}, false, 0},
        {"a candidate may dip 4 dB once it has begun", {{hiss, 1}, {scored(10, -55, -51), 19}}, {20}, {}, true, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KorvathHissDetector detector;
        const auto frames = run(detector, c.rows);
        EXPECT_EQ(transitionsAt(frames, HissTransition::started), c.started);
        EXPECT_EQ(transitionsAt(frames, HissTransition::stopped), c.stopped);
        EXPECT_EQ(frames.back().isActive, c.activeAtEnd);
        EXPECT_NEAR(frames.back().activeDurationSeconds, c.lastDuration * kHop, 1e-12);
    }
}

TEST(KorvathHissDetector, FramesReportProgressSpeedAndTheStopFrame) {
    KorvathHissDetector detector;
    const auto frames = run(detector, {{hiss, 19}, {miss, 1}, {hiss, 20}, {miss, 28}});
    EXPECT_FLOAT_EQ(frames[0].candidateProgress, 1.0f / 20);
    EXPECT_FLOAT_EQ(frames[18].candidateProgress, 19.0f / 20);
    EXPECT_EQ(frames[19].candidateProgress, 0.0f);
    EXPECT_FLOAT_EQ(frames[20].candidateProgress, 1.0f / 20);
    EXPECT_EQ(frames[18].proposedSpeed, 0.0f);
    const HissDetectorFrame& started = frames[39];
    EXPECT_EQ(started.transition, HissTransition::started);
    EXPECT_EQ(started.candidateProgress, 1.0f);
    EXPECT_GT(started.proposedSpeed, 0.18f);
    const HissDetectorFrame& stopped = frames.back();
    EXPECT_EQ(stopped.transition, HissTransition::stopped);
    EXPECT_EQ(stopped.candidateProgress, 0.0f);
    EXPECT_EQ(stopped.proposedSpeed, 0.0f);
    EXPECT_NEAR(stopped.activeDurationSeconds, 20 * kHop, 1e-12);
    EXPECT_EQ(stopped.frameIndex, 68);
}

TEST(KorvathHissDetector, SpeechGuardHoldsOffForOneHundredHops) {
    Measurement speech = scored(10);
    speech.lowBandShare = 0.6f;
    speech.powerDBFS = -30;
    KorvathHissDetector detector;
    const auto frames = run(detector, {{hiss, 25}, {speech, 1}, {hiss, 130}});
    // The hiss counts misses from the speech frame on and stops at the 28th.
    EXPECT_EQ(transitionsAt(frames, HissTransition::stopped), (std::vector<std::int64_t>{53}));
    // The hold-off runs for the speech frame and 99 more; the 100th frame after it is free.
    EXPECT_TRUE(frames[25].isSpeechGuarded);
    EXPECT_TRUE(frames[25 + 99].isSpeechGuarded);
    EXPECT_FALSE(frames[25 + 100].isSpeechGuarded);
    EXPECT_EQ(transitionsAt(frames, HissTransition::started), (std::vector<std::int64_t>{20, 26 + 100 + 19}));

    // Quieter than the speech threshold or with less low-band energy, nothing holds off.
    Measurement quietSpeech = speech;
    quietSpeech.powerDBFS = -39;
    Measurement brightSpeech = speech;
    brightSpeech.lowBandShare = 0.5f;
    for (const Measurement& notSpeech : {quietSpeech, brightSpeech}) {
        KorvathHissDetector other;
        EXPECT_FALSE(other.decide(notSpeech).isSpeechGuarded);
    }
}

TEST(KorvathHissDetector, DurationSettingsAtTheirLimits) {
    struct Case {
        const char* name;
        double minimumDuration;
        double speechGuard;
        std::vector<std::int64_t> started;
        bool guarded;
    };
    const double nan = std::nan("");
    const double huge = std::numeric_limits<double>::max();
    const double twentyHops = 2560.0 / 44100.0;
    const double hundredHops = 12800.0 / 44100.0;
    const Case cases[] = {
        {"minimum duration 0 is one frame", 0, 0, {2}, false},
        {"a negative minimum duration is one frame", -1, 0, {2}, false},
        {"a NaN minimum duration is one frame", nan, 0, {2}, false},
        {"a huge minimum duration never starts", huge, 0, {}, false},
        {"the default guard holds off for 100 hops", twentyHops, hundredHops, {}, true},
        {"speech guard 0 never holds off", twentyHops, 0, {21}, false},
        {"a negative speech guard never holds off", twentyHops, -5, {21}, false},
        {"a NaN speech guard never holds off", twentyHops, nan, {21}, false},
        {"a huge speech guard holds off", twentyHops, huge, {}, true},
    };
    // A loud low frame that is no hiss itself.
    Measurement speech = scored(0.5f);
    speech.lowBandShare = 0.9f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HissDetectorSettings settings;
        settings.minimumDurationSeconds = c.minimumDuration;
        settings.speechGuardSeconds = c.speechGuard;
        KorvathHissDetector detector(settings);
        const auto frames = run(detector, {{speech, 1}, {hiss, 60}});
        EXPECT_EQ(frames[0].isSpeechGuarded, c.guarded);
        EXPECT_EQ(transitionsAt(frames, HissTransition::started), c.started);
    }
    // A short hold-off: the first free frame starts a one-frame hiss.
    HissDetectorSettings shortGuard;
    shortGuard.minimumDurationSeconds = 0;
    shortGuard.speechGuardSeconds = 3 * kHop;
    KorvathHissDetector detector(shortGuard);
    EXPECT_EQ(transitionsAt(run(detector, {{speech, 1}, {hiss, 10}}), HissTransition::started),
              (std::vector<std::int64_t>{4}));
}

TEST(KorvathHissDetector, NaNThresholdsNeverStartAHiss) {
    for (auto field : {&HissDetectorSettings::sensitivity, &HissDetectorSettings::quietPowerDBFS}) {
        HissDetectorSettings settings;
        settings.*field = std::nanf("");
        KorvathHissDetector detector(settings);
        EXPECT_TRUE(transitionsAt(run(detector, {{hiss, 60}}), HissTransition::started).empty());
    }
}

TEST(KorvathHissDetector, ProposedSpeedFollowsTheSmoothedLevel) {
    struct Case {
        float smoothedDBFS;
        float speed;
    };
    for (const Case& c : {Case{-52, 0.18f}, Case{-34, 0.5017f}, Case{-16, 1.0f}, Case{-3, 1.0f}}) {
        KorvathHissDetector detector;
        const auto frames = run(detector, {{hiss, 19}, {scored(10, c.smoothedDBFS, -30), 1}});
        ASSERT_EQ(frames.back().transition, HissTransition::started);
        EXPECT_NEAR(frames.back().proposedSpeed, c.speed, 5e-4) << c.smoothedDBFS;
    }
    // A full-speed level at or below the floor still gives a 1 dB range, never a division by 0.
    HissDetectorSettings flat;
    flat.fullSpeedPowerDBFS = -60;
    KorvathHissDetector detector(flat);
    const auto frames = run(detector, {{hiss, 19}, {scored(10, -51.5f, -30), 1}});
    EXPECT_NEAR(frames.back().proposedSpeed, 0.18f + 0.82f * std::pow(0.5f, 1.35f), 1e-5);
}

TEST(KorvathHissDetector, ResetEmitsNoStopAndStartsCountingAgain) {
    KorvathHissDetector detector;
    ASSERT_FALSE(transitionsAt(run(detector, {{hiss, 20}}), HissTransition::started).empty());
    detector.reset();
    const auto frames = run(detector, {{miss, 40}});
    EXPECT_EQ(frames.front().frameIndex, 1);
    EXPECT_TRUE(transitionsAt(frames, HissTransition::stopped).empty());
    EXPECT_FALSE(frames.back().isActive);
}

// --- on audio -----------------------------------------------------------------------------------

std::vector<HissDetectorFrame> hear(KorvathHissDetector& detector, const std::vector<float>& audio,
                                    std::size_t block = 1000) {
    std::vector<HissDetectorFrame> frames;
    for (std::size_t at = 0; at < audio.size(); at += block) {
        const auto more = detector.process(std::span<const float>(audio).subspan(at, std::min(block, audio.size() - at)));
        frames.insert(frames.end(), more.begin(), more.end());
    }
    return frames;
}

TEST(KorvathHissDetector, FramingOnePerHopWhateverTheBlocks) {
    KorvathHissDetector detector;
    EXPECT_TRUE(detector.process(test::silence(511.0 / 44100.0)).empty());
    const std::vector<float> one(1, 0.0f);
    ASSERT_EQ(detector.process(one).size(), 1u);
    EXPECT_EQ(detector.process(std::vector<float>(127, 0.0f)).size(), 0u);
    EXPECT_EQ(detector.process(one).size(), 1u);

    const auto audio = test::joined({test::bandNoise(4000, 8000, 0.3, -30), test::silence(0.2)});
    KorvathHissDetector whole;
    KorvathHissDetector pieces;
    const auto all = whole.process(audio);
    EXPECT_EQ(all.size(), (audio.size() - 512) / 128 + 1);
    EXPECT_EQ(hear(pieces, audio, 77), all);
}

TEST(KorvathHissDetector, HearsBandNoiseAsAHissAndNotToneSilenceOrSpeech) {
    {
        SCOPED_TRACE("hiss-band noise at −30 dBFS");
        KorvathHissDetector detector;
        const auto hissing = test::joined({test::silence(0.1), test::bandNoise(3800, 8400, 0.5, -30), test::silence(0.5)});
        // Over a room whose steady noise lies low, as rooms' noise does.
        const auto frames = hear(detector, test::mixed(hissing, test::bandNoise(100, 1500, 1.1, -62)));
        const auto started = transitionsAt(frames, HissTransition::started);
        const auto stopped = transitionsAt(frames, HissTransition::stopped);
        ASSERT_EQ(started.size(), 1u);
        ASSERT_EQ(stopped.size(), 1u);
        // It starts about 20 hops after the noise does (34 hops of silence, then the frame must fill).
        EXPECT_GE(started[0], 40);
        EXPECT_LE(started[0], 70);
        const auto& stop = frames[static_cast<std::size_t>(stopped[0] - 1)];
        EXPECT_GT(stop.activeDurationSeconds, 0.4);
        EXPECT_LT(stop.activeDurationSeconds, 0.7);
        const auto& during = frames[static_cast<std::size_t>(started[0] + 40)];
        ASSERT_TRUE(during.brightnessHz.has_value());
        EXPECT_GT(*during.brightnessHz, 4500.0f);
        EXPECT_LT(*during.brightnessHz, 7500.0f);
        EXPECT_NEAR(during.smoothedPowerDBFS, -30.0f, 1.5f);
        EXPECT_NEAR(during.proposedSpeed, 0.18f + 0.82f * std::pow(22.0f / 36.0f, 1.35f), 0.03f);
    }
    struct Quiet {
        const char* name;
        std::vector<float> audio;
    };
    const Quiet others[] = {
        {"a 500 Hz tone", test::tone(500, 0.6, -20)},
        {"hiss-band noise below the floor", test::bandNoise(3800, 8400, 0.5, -58)},
        {"white noise", test::whiteNoise(0.5, -30)},
        {"silence", test::silence(0.5)},
    };
    for (const Quiet& other : others) {
        SCOPED_TRACE(other.name);
        KorvathHissDetector detector;
        const auto frames = hear(detector, other.audio);
        EXPECT_TRUE(transitionsAt(frames, HissTransition::started).empty());
    }
    KorvathHissDetector silent;
    const auto frame = silent.process(test::silence(0.02)).back();
    EXPECT_EQ(frame.powerDBFS, -80.0f);
    EXPECT_EQ(frame.matchScore, 0.0f);
    EXPECT_FALSE(frame.brightnessHz.has_value());
}

TEST(KorvathHissDetector, SpeechDoesNotScroll) {
    const auto speech = test::spokenAudio44k("Please open the window and read the first seven numbers to me.");
    if (!speech) GTEST_SKIP() << speech.error();
    KorvathHissDetector detector;
    const auto frames = hear(detector, *speech);
    EXPECT_TRUE(transitionsAt(frames, HissTransition::started).empty());
    bool guarded = false;
    for (const auto& frame : frames) guarded = guarded || frame.isSpeechGuarded;
    EXPECT_TRUE(guarded);
}

TEST(KorvathHissDetector, SpectrumSmoothingIsLimited) {
    const auto audio = test::joined({test::tone(1000, 0.05, -30), test::bandNoise(4000, 8000, 0.1, -25)});
    struct Case {
        float given;
        float same;
    };
    for (const Case& c : {Case{0, 0.01f}, Case{-3, 0.01f}, Case{std::nanf(""), 0.01f}, Case{5, 1}}) {
        HissDetectorSettings given;
        given.spectrumSmoothing = c.given;
        HissDetectorSettings same;
        same.spectrumSmoothing = c.same;
        KorvathHissDetector a(given);
        KorvathHissDetector b(same);
        EXPECT_EQ(a.process(audio), b.process(audio)) << c.given;
    }
    // A non-finite sample restarts the smoothed spectrum instead of poisoning it.
    auto poisoned = test::bandNoise(4000, 8000, 0.1, -30);
    poisoned[2000] = std::numeric_limits<float>::infinity();
    KorvathHissDetector detector;
    const auto frames = detector.process(poisoned);
    EXPECT_TRUE(std::isfinite(frames.back().hissBandPower));
    EXPECT_GT(frames.back().hissBandPower, 0.0f);
}

}  // namespace
}  // namespace korvath_hiss_detector_tests
}  // namespace burlix
