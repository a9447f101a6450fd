#include "Burlix/audio/KorvathPopDetector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "Burlix/audio/AudioSignals.h"
#include "Burlix/audio/PopTemplate.h"
#include "support/SpokenAudio.h"

namespace burlix {
namespace korvath_pop_detector_tests {
namespace {

constexpr std::size_t kColumns = KorvathPopDetector::featuresPerFrame;

std::vector<std::int64_t> firingFrames(const std::vector<PopDetection>& detections) {
    std::vector<std::int64_t> frames;
    for (const auto& detection : detections) frames.push_back(detection.frameIndex);
    return frames;
}

// Settings under which every loud enough frame matches.
PopDetectorSettings anythingMatches() {
    PopDetectorSettings settings;
    settings.sensitivity = 1e9f;
    return settings;
}

// The template itself as a feature window, with columns 0 to 24 moved by `shift` bins: feature
// bin l holds template bin l + shift, so a positive shift is a pop lying lower than the template.
std::vector<float> templateWindow(int shift = 0) {
    std::vector<float> features(KorvathPopDetector::featureCount, 0.0f);
    for (std::size_t row = 0; row < 40; ++row) {
        for (int column = 0; column < 25; ++column) {
            const int source = column + shift;
            if (source >= 0 && source < 25) {
                features[row * kColumns + column] = PopTemplate::values[row * kColumns + static_cast<std::size_t>(source)];
            }
        }
        features[row * kColumns + 25] = PopTemplate::values[row * kColumns + 25];
    }
    return features;
}

// --- framing and analysis -----------------------------------------------------------------

TEST(KorvathPopDetector, FramesOfFiveHundredTwelveAdvanceByOneHundredTwentyEight) {
    KorvathPopDetector detector;
    detector.process(std::vector<float>(511, 0.1f));
    EXPECT_EQ(detector.frameIndex(), 0);
    detector.process(std::vector<float>(1, 0.1f));
    EXPECT_EQ(detector.frameIndex(), 1);
    detector.process(std::vector<float>(127, 0.1f));
    EXPECT_EQ(detector.frameIndex(), 1);
    detector.process(std::vector<float>(1, 0.1f));
    EXPECT_EQ(detector.frameIndex(), 2);
    detector.process({});
    EXPECT_EQ(detector.frameIndex(), 2);
    detector.reset();
    EXPECT_EQ(detector.frameIndex(), 0);
    for (float feature : detector.features()) ASSERT_EQ(feature, 0.0f);
}

TEST(KorvathPopDetector, AnalyzeGivesOneRowPerFrameWithItsCentreAndOwnPower) {
    struct Case {
        std::size_t samples;
        std::size_t rows;
    };
    for (const Case& c : {Case{0, 0}, Case{511, 0}, Case{512, 1}, Case{639, 1}, Case{640, 2}, Case{44100, 341}}) {
        KorvathPopDetector detector;
        EXPECT_EQ(detector.analyze(std::vector<float>(c.samples, 0.1f)).size(), c.rows) << c.samples;
    }
    // A loud start, then a quiet tone: each row has its own power (not the recent peak), its
    // centre 256 samples into its frame, and a distance while there is sound.
    const auto audio = test::joined({test::tone(1000, 1024 / 44100.0, -20), test::tone(1000, 0.05, -60)});
    KorvathPopDetector detector;
    detector.process(test::whiteNoise(0.2, -10));  // analysis forgets what came before
    const auto rows = detector.analyze(audio);
    ASSERT_EQ(rows.size(), (audio.size() - 512) / 128 + 1);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].centerSampleOffset, static_cast<std::int64_t>(128 * i + 256));
        EXPECT_TRUE(rows[i].distance.has_value()) << i;
    }
    EXPECT_NEAR(rows[0].powerDBFS, -20.0f, 0.1f);
    EXPECT_NEAR(rows[4].powerDBFS, -20.0f, 0.1f);
    EXPECT_NEAR(rows.back().powerDBFS, -60.0f, 0.1f);
    KorvathPopDetector fresh;
    EXPECT_EQ(fresh.analyze(audio), rows);

    // Silence has no distance and the floor power.
    const auto silent = fresh.analyze(test::silence(0.05));
    ASSERT_FALSE(silent.empty());
    for (const auto& row : silent) {
        EXPECT_FALSE(row.distance.has_value());
        EXPECT_EQ(row.powerDBFS, -80.0f);
    }
}

TEST(KorvathPopDetector, BlocksOfAnySizeGiveTheSameFrames) {
    const auto audio = test::joined({test::whiteNoise(0.1, -30), test::tone(150, 0.1, -20), test::whiteNoise(0.1, -40, 3)});
    KorvathPopDetector whole(anythingMatches());
    KorvathPopDetector pieces(anythingMatches());
    const auto expected = whole.process(audio);
    std::vector<PopDetection> got;
    for (std::size_t at = 0; at < audio.size(); at += 333) {
        const auto more = pieces.process(std::span<const float>(audio).subspan(at, std::min<std::size_t>(333, audio.size() - at)));
        got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_EQ(got, expected);
    EXPECT_FALSE(expected.empty());
}

// --- firing rule --------------------------------------------------------------------------

TEST(KorvathPopDetector, CooldownSpacesDetections) {
    struct Case {
        double cooldownSeconds;
        std::vector<std::int64_t> firing;  // over 60 frames of loud audio
    };
    const double nan = std::nan("");
    const Case cases[] = {
        {0.05, {19, 38, 57}},  // ceil(17.2) = 18 frames must be exceeded
        {0.1, {36}},           // ceil(34.5) = 35
        {0, {2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 32, 34, 36, 38, 40, 42, 44, 46, 48, 50, 52, 54, 56,
             58, 60}},
        {-1, {2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 32, 34, 36, 38, 40, 42, 44, 46, 48, 50, 52, 54,
              56, 58, 60}},
        {nan, {2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 32, 34, 36, 38, 40, 42, 44, 46, 48, 50, 52, 54,
               56, 58, 60}},
        {1e300, {}},
        {std::numeric_limits<double>::infinity(), {}},
    };
    const auto audio = test::whiteNoise((512 + 59 * 128) / 44100.0 + 1e-6, -20);
    for (const Case& c : cases) {
        PopDetectorSettings settings = anythingMatches();
        settings.cooldownSeconds = c.cooldownSeconds;
        KorvathPopDetector detector(settings);
        const auto detections = detector.process(audio);
        ASSERT_EQ(detector.frameIndex(), 60);
        EXPECT_EQ(firingFrames(detections), c.firing) << c.cooldownSeconds;
    }
}

TEST(KorvathPopDetector, TheLoudestRecentFrameMeetsTheSilenceFloor) {
    // Frames 1 to 6 hear a −50 dBFS start; from frame 7 on every frame is at −70 dBFS.
    const auto audio = test::joined({test::tone(1000, 768 / 44100.0, -50), test::tone(1000, 0.3, -70)});
    KorvathPopDetector detector(anythingMatches());
    const auto detections = detector.process(audio);
    // Detections need the −50 dBFS frames within the newest 40: frames up to 45.
    EXPECT_EQ(firingFrames(detections), (std::vector<std::int64_t>{19, 38}));
    ASSERT_FALSE(detections.empty());
    EXPECT_NEAR(detections[0].powerDBFS, -50.0f, 0.1f);
    EXPECT_EQ(detections[0].roviroVetoThreshold, 0.9f);

    PopDetectorSettings vetoOff = anythingMatches();
    vetoOff.roviroVetoThreshold = 0;
    vetoOff.silenceFloorDBFS = -75;
    KorvathPopDetector quietFloor(vetoOff);
    const auto quiet = quietFloor.process(audio);
    ASSERT_GE(quiet.size(), 3u);
    EXPECT_NEAR(quiet.back().powerDBFS, -70.0f, 0.1f);
    EXPECT_EQ(quiet.back().roviroVetoThreshold, 0.0f);
}

TEST(KorvathPopDetector, NaNThresholdsNeverFire) {
    const auto audio = test::whiteNoise(0.3, -20);
    PopDetectorSettings nanSensitivity = anythingMatches();
    nanSensitivity.sensitivity = std::nanf("");
    PopDetectorSettings nanFloor = anythingMatches();
    nanFloor.silenceFloorDBFS = std::nanf("");
    for (const PopDetectorSettings& settings : {nanSensitivity, nanFloor}) {
        KorvathPopDetector detector(settings);
        EXPECT_TRUE(detector.process(audio).empty());
    }
    PopDetectorSettings silentButLoose = anythingMatches();
    silentButLoose.silenceFloorDBFS = -1000;
    KorvathPopDetector silent(silentButLoose);
    EXPECT_TRUE(silent.process(test::silence(0.3)).empty());  // no distance without sound
}

// --- template distance ----------------------------------------------------------------------

TEST(KorvathPopDetector, DistanceLeavesOutBinsBelowTheCutoff) {
    // The template with one column disturbed: it counts only when the cutoff lets it in.
    struct Case {
        double lowCutoffHz;
        std::size_t disturbedColumn;
        bool counts;
    };
    const Case cases[] = {
        {172, 1, false},  {172, 2, true},   {129.2, 1, false}, {129.1, 1, true},  {0, 0, true},
        {-50, 0, true},   {2100, 23, false}, {2100, 24, true},  {2200, 24, false}, {100000, 24, false},
        {std::nan(""), 0, true},
    };
    for (const Case& c : cases) {
        std::vector<float> features = templateWindow();
        for (std::size_t row = 0; row < 40; ++row) features[row * kColumns + c.disturbedColumn] += 50.0f;
        PopDetectorSettings settings;
        settings.lowCutoffHz = c.lowCutoffHz;
        const float distance = KorvathPopDetector::minimumTemplateDistance(features, settings);
        EXPECT_EQ(distance > 1.0f, c.counts) << c.lowCutoffHz << " column " << c.disturbedColumn << ": " << distance;
    }
    // Only column 25 counts from about 2.2 kHz up: disturbing every lower bin changes nothing.
    std::vector<float> features = templateWindow();
    for (std::size_t i = 0; i < features.size(); ++i) {
        if (i % kColumns != 25 && i != 16 * kColumns + 10) features[i] = static_cast<float>(i % 7) * 10.0f;
    }
    PopDetectorSettings highOnly;
    highOnly.lowCutoffHz = 2200;
    EXPECT_NEAR(KorvathPopDetector::minimumTemplateDistance(features, highOnly), 0.0f, 1e-5f);
    highOnly.lowCutoffHz = 172;
    EXPECT_GT(KorvathPopDetector::minimumTemplateDistance(features, highOnly), 10.0f);
}

TEST(KorvathPopDetector, ShiftRanges) {
    struct Case {
        std::int64_t maxShiftDown;
        std::int64_t maxShiftUp;
        std::vector<int> matched;  // pop shifts (−4…5) that give distance 0
    };
    const Case cases[] = {
        {4, 2, {-2, -1, 0, 1, 2, 3}},  // the defaults: shift down 3, not 4
        {0, 0, {0}},
        {1, 0, {0}},
        {2, 0, {0, 1}},
        {0, 3, {-3, -2, -1, 0}},
        {5, -1, {1, 2, 3, 4}},
        {2, -2, {}},   // −maxShiftUp equals max(maxShiftDown, 1): nothing is tried
        {0, -1, {}},
        {-7, -3, {}},
        {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(), {-4, -3, -2, -1, 0, 1, 2, 3, 4, 5}},
        {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min(), {}},
    };
    for (const Case& c : cases) {
        PopDetectorSettings settings;
        settings.maxShiftDown = c.maxShiftDown;
        settings.maxShiftUp = c.maxShiftUp;
        std::vector<int> matched;
        for (int shift = -4; shift <= 5; ++shift) {
            const float distance = KorvathPopDetector::minimumTemplateDistance(templateWindow(shift), settings);
            if (distance < 1e-4f) matched.push_back(shift);
            if (c.matched.empty()) {
                EXPECT_TRUE(std::isinf(distance)) << shift;
            }
        }
        EXPECT_EQ(matched, c.matched) << "down " << c.maxShiftDown << " up " << c.maxShiftUp;
    }
    // With the limit of 25 bins, a huge range is the same as ±25.
    PopDetectorSettings limited;
    limited.maxShiftDown = 25;
    limited.maxShiftUp = 25;
    PopDetectorSettings huge;
    huge.maxShiftDown = 1'000'000;
    huge.maxShiftUp = 1'000'000;
    const auto noise = templateWindow(7);
    EXPECT_EQ(KorvathPopDetector::minimumTemplateDistance(noise, limited),
              KorvathPopDetector::minimumTemplateDistance(noise, huge));
}

TEST(KorvathPopDetector, DistanceNeedsAWholeWindowWithSound) {
    const PopDetectorSettings settings;
    std::vector<float> tooShort = templateWindow();
    tooShort.pop_back();
    std::vector<float> silent(KorvathPopDetector::featureCount, 0.0f);
    std::vector<float> nearlySilent(KorvathPopDetector::featureCount, 1e-7f);
    std::vector<float> poisoned = templateWindow();
    poisoned[100] = std::nanf("");
    for (const auto* features : {&tooShort, &silent, &nearlySilent, &poisoned}) {
        EXPECT_TRUE(std::isinf(KorvathPopDetector::minimumTemplateDistance(*features, settings)));
    }
    // Scale does not matter: the window is divided by its own largest feature.
    std::vector<float> scaled = templateWindow();
    for (float& value : scaled) value *= 1e-3f;
    EXPECT_NEAR(KorvathPopDetector::minimumTemplateDistance(scaled, settings), 0.0f, 1e-4f);
}

// --- hum filter -----------------------------------------------------------------------------

TEST(HighPassFilter, DesignAndUsableCutoffs) {
    for (double unusable : {0.0, -10.0, std::nan(""), 22050.0, 30000.0, std::numeric_limits<double>::infinity()}) {
        EXPECT_FALSE(HighPassFilter::design(unusable, 44100).has_value()) << unusable;
    }
    const auto filter = HighPassFilter::design(400, 44100);
    ASSERT_TRUE(filter.has_value());
    EXPECT_EQ(filter->b0, filter->b2);
    EXPECT_NEAR(filter->b1, -2 * filter->b0, 1e-6f);
    // Nothing passes at 0 Hz and everything at the Nyquist frequency; −3 dB at the cutoff.
    EXPECT_NEAR(filter->b0 + filter->b1 + filter->b2, 0.0f, 1e-6f);
    EXPECT_NEAR((filter->b0 - filter->b1 + filter->b2) / (1 - filter->a1 + filter->a2), 1.0f, 1e-5f);
    HighPassFilter running = *filter;
    const auto atCutoff = test::tone(400, 0.2, -20);
    double sum = 0;
    for (std::size_t i = 0; i < atCutoff.size(); ++i) {
        const float y = running.process(atCutoff[i]);
        if (i >= atCutoff.size() / 2) sum += static_cast<double>(y) * y;
    }
    const double level = 10 * std::log10(sum / static_cast<double>(atCutoff.size() / 2));
    EXPECT_NEAR(level, -23.0, 0.2);
}

TEST(KorvathPopDetector, HumFilterShapesTheSpectrumAndCanChangeWhileRunning) {
    const auto hum = test::tone(100, 0.1, -20);
    auto lowBinEnergy = [](const KorvathPopDetector& detector) {
        const auto features = detector.features();
        return features[features.size() - kColumns + 1];  // bin 1 of the newest frame (86 Hz)
    };
    PopDetectorSettings filtered;
    PopDetectorSettings raw;
    raw.humFilterHz = 0;
    KorvathPopDetector withFilter(filtered);
    KorvathPopDetector without(raw);
    withFilter.process(hum);
    without.process(hum);
    EXPECT_GT(lowBinEnergy(without), 100 * lowBinEnergy(withFilter));

    // A new cutoff while running keeps the 40-frame history and the counters.
    KorvathPopDetector running(anythingMatches());
    const auto first = running.process(test::whiteNoise(0.2, -20));
    ASSERT_FALSE(first.empty());
    const std::vector<float> before(running.features().begin(), running.features().end());
    const std::int64_t frame = running.frameIndex();
    PopDetectorSettings changed = anythingMatches();
    changed.humFilterHz = 0;
    running.setSettings(changed);
    EXPECT_EQ(std::vector<float>(running.features().begin(), running.features().end()), before);
    EXPECT_EQ(running.frameIndex(), frame);
    EXPECT_EQ(running.settings(), changed);
    // The cooldown still counts from the last detection before the change.
    const auto next = running.process(test::whiteNoise(0.1, -20, 4));
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(next.front().frameIndex, first.back().frameIndex + 19);

    // From now on the raw samples reach the spectrum: a hum tone shows in bin 1 as without a filter.
    running.reset();
    running.process(hum);
    EXPECT_EQ(lowBinEnergy(running), lowBinEnergy(without));
}

// --- sounds ---------------------------------------------------------------------------------

TEST(KorvathPopDetector, HearsAPopAboutSeventyMillisecondsAfterItsBurst) {
    struct Case {
        const char* name;
        double pitch;
        double amplitude;
        std::int64_t maxShiftDown;
        std::int64_t maxShiftUp;
        bool fires;
    };
    const Case cases[] = {
        {"a pop", 1.0, 0.3, 4, 2, true},
        {"a quiet pop", 1.0, 0.01, 4, 2, true},
        {"a pop a fifth lower, by sliding the template", 0.8, 0.05, 4, 2, true},
        {"the lower pop without sliding", 0.8, 0.05, 0, 0, false},
        {"a pop far higher than the template", 1.3, 0.05, 4, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto audio = test::whiteNoise(0.5, -75);
        test::addRisingPop(audio, 0.15, c.amplitude, c.pitch);
        PopDetectorSettings settings;
        settings.maxShiftDown = c.maxShiftDown;
        settings.maxShiftUp = c.maxShiftUp;
        KorvathPopDetector detector(settings);
        const auto detections = detector.process(audio);
        if (!c.fires) {
            EXPECT_TRUE(detections.empty());
            continue;
        }
        ASSERT_EQ(detections.size(), 1u);
        const PopDetection& pop = detections[0];
        EXPECT_LT(pop.distance, settings.sensitivity);
        // The frame's end lies 64 to 75 ms after the burst, where the template's burst rows sit.
        const double frameEnd = static_cast<double>((pop.frameIndex - 1) * 128 + 512) / 44100.0;
        EXPECT_GT(frameEnd - 0.15, 0.060);
        EXPECT_LT(frameEnd - 0.15, 0.080);
        // Its power is the loudest frame of the newest 40, which heard the burst itself.
        KorvathPopDetector analysis;
        const auto rows = analysis.analyze(audio);
        float loudest = -80;
        for (std::int64_t frame = pop.frameIndex - 39; frame <= pop.frameIndex; ++frame) {
            loudest = std::max(loudest, rows[static_cast<std::size_t>(frame - 1)].powerDBFS);
        }
        EXPECT_EQ(pop.powerDBFS, loudest);
        EXPECT_NEAR(loudest, 20 * std::log10(c.amplitude) - 5.7, 1.0);
    }
}

TEST(KorvathPopDetector, SilenceAndSpeechDoNotFire) {
    KorvathPopDetector detector;
    EXPECT_TRUE(detector.process(test::silence(1.0)).empty());
    EXPECT_TRUE(detector.process(test::whiteNoise(1.0, -70)).empty());
    const auto speech = test::spokenAudio44k("Seven people said the window would open in the morning.");
    if (!speech) GTEST_SKIP() << speech.error();
    KorvathPopDetector listening;
    const auto detections = listening.process(*speech);
    EXPECT_TRUE(detections.empty()) << detections.size() << " detections, the first at frame "
                                    << (detections.empty() ? 0 : detections.front().frameIndex);
}

}  // namespace
}  // namespace korvath_pop_detector_tests
}  // namespace burlix
