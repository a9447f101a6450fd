#include "BurlixCore/recognizer/SpeechDropoutDetector.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "BurlixCore/support/RecordCoding.h"

namespace burlix {
namespace speech_dropout_detector_tests {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr float kGate = 40;

// A stretch of equal frames in a script.
struct Stretch {
    std::int64_t count;
    bool isSpeech;
    float power = kGate;
    float speechProbability = 0.25f;  // exact in binary, so means are exact
    std::map<std::string, float> probabilities = {};
};

Stretch speech(std::int64_t count) { return {count, true, 100, 0.9f}; }
Stretch gap(std::int64_t count, float power = kGate) { return {count, false, power}; }

struct Reported {
    std::int64_t frame;  // the frame on which process returned it
    RoviroSpeechDropout dropout;
};

// Feeds the runs as consecutive frames from `firstFrame` on and collects what is reported.
std::vector<Reported> feed(SpeechDropoutDetector& detector, const std::vector<Stretch>& runs, std::int64_t firstFrame = 0,
                           float powerGate = kGate) {
    std::vector<Reported> reported;
    std::int64_t frame = firstFrame;
    for (const Stretch& stretch : runs) {
        for (std::int64_t i = 0; i < stretch.count; ++i, ++frame) {
            if (auto dropout = detector.process(frame, stretch.isSpeech, stretch.power, powerGate, stretch.speechProbability,
                                                stretch.probabilities)) {
                reported.push_back({frame, *dropout});
            }
        }
    }
    return reported;
}

RoviroSpeechDropout dropout(std::int64_t start, std::int64_t end, std::int64_t speechBefore, std::int64_t runBefore,
                            std::int64_t runAfter) {
    RoviroSpeechDropout d;
    d.gapStartFrame = start;
    d.gapEndFrame = end;
    d.meanPower = kGate;
    d.peakPower = kGate;
    d.speechProbability = 0.25f;
    d.speechFraction = static_cast<float>(speechBefore) / 333.0f;
    d.runBeforeFrames = runBefore;
    d.runAfterFrames = runAfter;
    return d;
}

TEST(SpeechDropoutDetector, FrameScripts) {
    struct Expected {
        std::int64_t frame;
        RoviroSpeechDropout dropout;
    };
    struct Case {
        const char* name;
        std::vector<Stretch> runs;
        std::vector<Expected> expected;
    };
    const Case cases[] = {
        {"reported when the speech after it reaches 67 frames",
         {speech(250), gap(5), speech(100)},
         {{321, dropout(250, 255, 250, 250, 67)}}},
        {"reported at the next non-speech frame with the run so far",
         {speech(250), gap(5), speech(5), gap(1)},
         {{260, dropout(250, 255, 250, 250, 5)}}},
        {"too little speech in the history", {speech(150), gap(5), speech(100)}, {}},
        {"a gap of 33 frames still qualifies",
         {speech(250), gap(33), speech(67)},
         {{349, dropout(250, 283, 250, 250, 67)}}},
        {"a gap of 34 frames and its run are dropped", {speech(250), gap(34), speech(100)}, {}},
        {"a gap that never ends in speech is nothing", {speech(250), gap(20)}, {}},
        {"a gap just below the gate is dropped", {speech(250), gap(5, kGate - 0.01f), speech(100)}, {}},
        // The quiet gap's closing frame starts a new run, so the next gap counts from it.
        {"a dropped gap still starts a new run",
         {speech(250), gap(5, 1), speech(45), gap(5), speech(67)},
         {{371, dropout(300, 305, 295, 45, 67)}}},
        {"a non-finite power is skipped but the frame counts",
         {speech(250), gap(2, 100), gap(1, kNaN), gap(1, kInfinity), gap(1, 100), speech(67)},
         {{321, [] {
               auto d = dropout(250, 255, 250, 250, 67);
               d.meanPower = 60;  // three powers of 100 over five frames
               d.peakPower = 100;
               return d;
           }()}}},
        {"no gap opens without a run of speech first", {gap(5), speech(100)}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpeechDropoutDetector detector;
        const auto reported = feed(detector, c.runs);
        ASSERT_EQ(reported.size(), c.expected.size());
        for (std::size_t i = 0; i < reported.size(); ++i) {
            EXPECT_EQ(reported[i].frame, c.expected[i].frame);
            EXPECT_EQ(reported[i].dropout, c.expected[i].dropout);
        }
    }
}

TEST(SpeechDropoutDetector, TriggerFrameIsTheMiddleOfTheGap) {
    EXPECT_EQ(dropout(250, 255, 250, 250, 67).triggerFrame(), 252);
    EXPECT_EQ(dropout(250, 256, 250, 250, 67).triggerFrame(), 253);
}

TEST(SpeechDropoutDetector, TopSoundIsTheLabelHeardMost) {
    struct Case {
        const char* name;
        std::vector<std::map<std::string, float>> gapFrames;
        std::optional<std::string> topSound;
        float topProbability;
    };
    const std::map<std::string, float> frame{{"hiss", 0.6f}, {"gulp", 0.3f}};
    const Case cases[] = {
        {"sums 3.0 and 1.5 over five frames", {frame, frame, frame, frame, frame}, "hiss", 0.6f},
        {"no labels", {{}, {}, {}, {}, {}}, std::nullopt, 0},
        {"equal sums go to the first label in text order",
         {{{"zzh", 0.5f}, {"bell", 0.5f}}, {{"zzh", 0.5f}, {"bell", 0.5f}}},
         "bell",
         0.5f},
        {"a non-finite value is skipped",
         {{{"hum", kNaN}, {"bell", 0.2f}}, {{"hum", kInfinity}, {"bell", 0.2f}}},
         "bell",
         0.2f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Stretch> runs{speech(250)};
        for (const auto& probabilities : c.gapFrames) runs.push_back({1, false, kGate, 0.25f, probabilities});
        runs.push_back(speech(67));
        SpeechDropoutDetector detector;
        const auto reported = feed(detector, runs);
        ASSERT_EQ(reported.size(), 1u);
        EXPECT_EQ(reported[0].dropout.topSound, c.topSound);
        EXPECT_FLOAT_EQ(reported[0].dropout.topProbability, c.topProbability);
    }
}

TEST(SpeechDropoutDetector, AFrameJumpClearsEverything) {
    SpeechDropoutDetector detector;
    // A dropout is pending at frame 255 ...
    EXPECT_TRUE(feed(detector, {speech(250), gap(5), speech(1)}).empty());
    // ... but frame 257 does not follow 255: history, run and pending dropout are gone.
    EXPECT_TRUE(feed(detector, {speech(80)}, 257).empty());
    // The history holds only the speech since the jump, so a new gap has too little of it.
    EXPECT_TRUE(feed(detector, {gap(5), speech(80)}, 337).empty());
}

TEST(SpeechDropoutDetector, HistoryForgetsFramesOlderThanItsLength) {
    SpeechDropoutDetector detector;
    // 300 frames of speech, then 200 of silence: the history's last 333 frames hold 133 of speech.
    feed(detector, {speech(300), gap(200, 1)});
    // A new run of 100 frames brings the share to (133 - 100 + 100) / 333 < 0.6.
    EXPECT_TRUE(feed(detector, {speech(100), gap(5), speech(80)}, 500).empty());
    // Another 200 frames of speech and the share is back above 0.6.
    const auto reported = feed(detector, {speech(200), gap(5), speech(67)}, 685);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].dropout.gapStartFrame, 885);
}

TEST(SpeechDropoutDetector, NaNGateAdmitsNothing) {
    SpeechDropoutDetector detector;
    EXPECT_TRUE(feed(detector, {speech(250), gap(5), speech(80)}, 0, kNaN).empty());
}

TEST(SpeechDropoutDetector, ResetForgetsThePendingDropout) {
    SpeechDropoutDetector detector;
    feed(detector, {speech(250), gap(5), speech(1)});
    detector.reset();
    EXPECT_TRUE(feed(detector, {speech(80), gap(1)}, 256).empty());
}

TEST(SpeechDropoutInfo, FromDropoutAndJSON) {
    struct Case {
        std::int64_t runAfter;
        double runAfterSeconds;
        bool capped;
    };
    const Case cases[] = {{5, 0.075, false}, {66, 0.99, false}, {67, 1.005, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.runAfter);
        auto d = dropout(250, 255, 250, 250, c.runAfter);
        d.topSound = "hiss";
        d.topProbability = 0.6f;
        const SpeechDropoutInfo info(d);
        EXPECT_DOUBLE_EQ(info.gapSeconds, 0.075);
        EXPECT_DOUBLE_EQ(info.runBeforeSeconds, 3.75);
        EXPECT_DOUBLE_EQ(info.runAfterSeconds, c.runAfterSeconds);
        EXPECT_EQ(info.runAfterCapped, c.capped);
        EXPECT_EQ(info.speechProbability, 0.25f);
        EXPECT_EQ(info.topSound, "hiss");
        auto decoded = test::throughJSON(info);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, info);
    }

    SpeechDropoutInfo bare;
    EXPECT_EQ(test::keysOf(bare.toJSON()),
              (std::vector<std::string>{"gapSeconds", "meanPower", "peakPower", "runAfterCapped", "runAfterSeconds",
                                        "runBeforeSeconds", "speechFraction", "topProbability"}));
    auto decoded = test::throughJSON(bare);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, bare);

    auto json = bare.toJSON();
    json.erase("runAfterCapped");
    EXPECT_FALSE(SpeechDropoutInfo::fromJSON(json));
    json = bare.toJSON();
    json["topSound"] = 3;
    EXPECT_FALSE(SpeechDropoutInfo::fromJSON(json));
}

}  // namespace
}  // namespace speech_dropout_detector_tests
}  // namespace burlix
