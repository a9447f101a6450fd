// The speech light's state from its frame times: its rules in order with inclusive limits, the
// hold's red border, judging by peak or own probabilities, its looks, its corner, and frames
// whose time or hold is not a number.
#include "Burlix/views/SpeechLightState.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace burlix {
namespace speech_light_state_tests {
namespace {

using State = SpeechLightState::State;
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

RoviroLiveFrame frame(bool matches, std::optional<float> probability = std::nullopt, bool asPeak = true) {
    RoviroLiveFrame f;
    if (matches) f.matchedSincePrevious.insert(RoviroSound::speech);
    if (probability) (asPeak ? f.peakProbabilities : f.probabilities).insert_or_assign(RoviroSound::speech, *probability);
    return f;
}

TEST(SpeechLightState, EachRuleHoldsUpToItsInclusiveLimit) {
    SpeechLightState light;
    EXPECT_EQ(light.state(100), State::noAudio) << "before the first frame";

    // Frames at time 0, so that the limits are exact.
    light.record(frame(false, 0.5f), 0, 0);  // exactly 0.5 counts as heard
    struct Row {
        double now;
        State state;
    };
    const Row afterHeard[] = {{0.0, State::tooQuiet}, {0.15, State::tooQuiet}, {0.151, State::quiet},
                              {0.4, State::quiet}, {0.401, State::noAudio}};
    for (const Row& row : afterHeard) EXPECT_EQ(light.state(row.now), row.state) << row.now;

    SpeechLightState blocked;
    blocked.record(frame(true, 0.9f), 0, 1.0);
    const Row afterBlock[] = {{0.15, State::blocking}, {0.16, State::holding}, {0.3, State::holding}};
    for (const Row& row : afterBlock) EXPECT_EQ(blocked.state(row.now), row.state) << row.now;
    // Still heard while the hold runs: the hold wins over the amber.
    blocked.record(frame(false, 0.9f), 0.3, 1.0);
    EXPECT_EQ(blocked.state(0.35), State::holding);
    blocked.record(frame(false, 0.9f), 0.9, 1.0);
    EXPECT_EQ(blocked.state(1.0), State::holding) << "1 s after the last block";
    EXPECT_EQ(blocked.state(1.01), State::tooQuiet);
}

TEST(SpeechLightState, AShortHoldNeverShowsAndFramesAreJudgedByPeakFirst) {
    SpeechLightState light;
    light.record(frame(true), 5, 0.1);
    EXPECT_EQ(light.state(5.2), State::quiet) << "a hold of 0.1 s shows no red border";

    // A frame whose peak probabilities are empty is judged by its own.
    light.record(frame(false, 0.7f, false), 6, 0);
    EXPECT_EQ(light.state(6), State::tooQuiet);
    RoviroLiveFrame peakQuiet = frame(false, 0.2f, true);
    peakQuiet.probabilities.insert_or_assign(RoviroSound::speech, 0.9f);
    light.record(peakQuiet, 7, 0);
    EXPECT_EQ(light.state(7), State::quiet) << "the peak wins over the frame's own value";

    // The current frame's match blocks as well as one since the previous frame.
    RoviroLiveFrame matching;
    matching.matching.insert(RoviroSound::speech);
    light.record(matching, 8, 0);
    EXPECT_EQ(light.state(8), State::blocking);
}

TEST(SpeechLightState, TimesAndHoldsThatAreNotNumbersAreIgnored) {
    SpeechLightState light;
    light.record(frame(true), 10, 0.5);
    for (const double at : {nan, inf, -inf}) {
        light.record(frame(true), at, 0.5);
        EXPECT_EQ(light.lastFrameAt(), 10) << at;
        EXPECT_EQ(light.lastBlockingAt(), 10) << at;
    }
    for (const double hold : {nan, inf}) {
        light.record(frame(false), 10.2, hold);
        EXPECT_EQ(light.holdSeconds(), 0.5) << hold;
        EXPECT_EQ(light.lastFrameAt(), 10.2) << "the frame itself still counts";
    }
    EXPECT_EQ(light.state(10.3), State::holding);
    light.record(frame(false), 10.55, inf);
    EXPECT_EQ(light.state(10.6), State::quiet) << "an endless hold never took hold";
}

TEST(SpeechLightState, LooksAndCorner) {
    struct Row {
        State state;
        CueColour background;
        double borderWidth;
    };
    const CueColour grey{0.15, 0.15, 0.15, 0.75};
    const Row rows[] = {
        {State::noAudio, {0, 0, 0, 0}, 1},
        {State::quiet, grey, 1},
        {State::tooQuiet, {1.0, 0.7, 0.15, 1}, 0},
        {State::blocking, {1.0, 0.25, 0.2, 1}, 0},
        {State::holding, grey, 3},
    };
    for (const Row& row : rows) {
        const SpeechLightState::Look look = SpeechLightState::look(row.state);
        EXPECT_EQ(look.background, row.background) << int(row.state);
        EXPECT_EQ(look.borderWidth, row.borderWidth) << int(row.state);
    }
    EXPECT_EQ(SpeechLightState::look(State::holding).border, (CueColour{1.0, 0.25, 0.2, 1})) << "a red border";
    EXPECT_EQ(SpeechLightState::frame({0, 70, 1440, 805}), (CueRect{6, 76, 16, 16})) << "above a 70-point dock";
}

}  // namespace
}  // namespace speech_light_state_tests
}  // namespace burlix
