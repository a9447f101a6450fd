#include "BurlixCore/recognizer/RoviroSpeechGate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "BurlixCore/support/RecordCoding.h"

namespace burlix {
namespace roviro_speech_gate_tests {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

struct Frame {
    std::optional<float> probability;
    float power;
};

using Transition = RoviroSpeechGateTransition;

// `count` copies of one frame.
std::vector<Frame> repeat(std::size_t count, Frame frame) { return std::vector<Frame>(count, frame); }

std::vector<Frame> concat(std::initializer_list<std::vector<Frame>> parts) {
    std::vector<Frame> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Feeds frames numbered from `firstFrame` and returns every transition reported.
std::vector<Transition> run(RoviroSpeechGate& gate, const std::vector<Frame>& frames, std::int64_t firstFrame = 0) {
    std::vector<Transition> transitions;
    std::int64_t frameIndex = firstFrame;
    for (const Frame& frame : frames) {
        if (auto transition = gate.consume(frame.probability, frame.power, frameIndex)) transitions.push_back(*transition);
        ++frameIndex;
    }
    return transitions;
}

Transition opened(std::int64_t frame, std::int64_t onset) { return {true, frame, onset}; }
Transition closed(std::int64_t frame) { return {false, frame, std::nullopt}; }

RoviroSpeechGateSettings with(void (*change)(RoviroSpeechGateSettings&)) {
    auto settings = RoviroSpeechGateSettings::defaults();
    change(settings);
    return settings;
}

TEST(RoviroSpeechGate, FrameScripts) {
    const Frame speech{0.6f, 20};
    const Frame quietSpeech{0.6f, 10};
    const Frame weak{0.2f, 20};
    const Frame none{std::nullopt, 20};
    // Three speech frames open the default gate; the scripts below start from an open gate.
    const auto open = repeat(3, speech);

    struct Case {
        const char* name;
        RoviroSpeechGateSettings settings;
        std::vector<Frame> frames;
        std::vector<Transition> expected;
    };
    const Case cases[] = {
        {"three loud speech frames open with the first as onset", {}, open, {opened(2, 0)}},
        {"a quiet frame starts the opening run again",
         {},
         concat({{speech, quietSpeech}, repeat(3, speech)}),
         {opened(4, 2)}},
        {"a frame without a probability starts the run again",
         {},
         concat({{speech, none}, repeat(3, speech)}),
         {opened(4, 2)}},
        {"the open threshold itself opens", {}, repeat(3, {0.5f, 15}), {opened(2, 0)}},
        {"just below the power does not", {}, repeat(3, {0.9f, 14.99f}), {}},
        {"a NaN probability never opens the gate", {}, repeat(10, {kNaN, 100}), {}},
        {"a NaN power is never loud", {}, repeat(10, {0.9f, kNaN}), {}},
        {"one opening frame suffices with openFrames 1",
         with([](auto& s) { s.openFrames = 1; }),
         {{0.2f, 20}, speech},
         {opened(1, 1)}},
        {"39 weak frames and one holding frame keep it open",
         {},
         concat({open, repeat(39, weak), {{0.35f, 20}}, repeat(39, weak)}),
         {opened(2, 0)}},
        {"forty frames without a probability close it on the fortieth",
         {},
         concat({open, repeat(40, none)}),
         {opened(2, 0), closed(42)}},
        {"quiet speech counts toward closing", {}, concat({open, repeat(40, quietSpeech)}), {opened(2, 0), closed(42)}},
        {"a NaN probability at loud power holds an open gate",
         {},
         concat({open, repeat(39, weak), {{kNaN, 20}}, repeat(39, weak)}),
         {opened(2, 0)}},
        {"with close threshold 0 a probability of exactly 0 still counts toward closing",
         with([](auto& s) { s.closeConfidence = 0; }),
         concat({open, repeat(40, {0.0f, 20})}),
         {opened(2, 0), closed(42)}},
        {"with close threshold 0 any positive probability holds",
         with([](auto& s) { s.closeConfidence = 0; }),
         concat({open, repeat(39, {0.0f, 20}), {{0.001f, 20}}, repeat(39, {0.0f, 20})}),
         {opened(2, 0)}},
        {"the gate opens again after closing, with a new onset",
         with([](auto& s) { s.closeFrames = 2; }),
         concat({open, repeat(2, none), repeat(3, speech)}),
         {opened(2, 0), closed(4), opened(7, 5)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RoviroSpeechGate gate(c.settings);
        EXPECT_EQ(run(gate, c.frames), c.expected);
    }
}

TEST(RoviroSpeechGate, FrameIndicesAreTakenAsPassed) {
    RoviroSpeechGate gate;
    EXPECT_FALSE(gate.consume(0.9f, 50, 10));
    EXPECT_FALSE(gate.consume(0.9f, 50, 500));
    EXPECT_EQ(gate.consume(0.9f, 50, 20), opened(20, 10));
}

TEST(RoviroSpeechGate, ResetClosesWithoutTransition) {
    RoviroSpeechGate gate;
    run(gate, repeat(3, {0.9f, 50}), 100);
    ASSERT_TRUE(gate.isOpen());
    run(gate, repeat(5, {std::nullopt, 50}), 103);
    EXPECT_EQ(gate.run(), 5);

    gate.reset();
    EXPECT_FALSE(gate.isOpen());
    EXPECT_EQ(gate.run(), 0);
    EXPECT_EQ(gate.runStart(), 100);
    // Counting starts from nothing: two frames do not open it, the third does.
    EXPECT_EQ(run(gate, repeat(3, {0.9f, 50}), 200), std::vector{opened(202, 200)});
}

TEST(RoviroSpeechGate, SettingsAreSanitisedAtConstruction) {
    RoviroSpeechGateSettings settings;
    settings.openFrames = 0;
    settings.closeConfidence = 0.9f;
    RoviroSpeechGate gate(settings);
    EXPECT_EQ(gate.settings().openFrames, 1);
    EXPECT_EQ(gate.settings().closeConfidence, 0.5f);
}

TEST(RoviroSpeechGateSettings, Sanitized) {
    struct Case {
        const char* name;
        RoviroSpeechGateSettings given;
        RoviroSpeechGateSettings expected;
    };
    const auto s = [](float open, float close, std::int64_t openFrames, std::int64_t closeFrames, float power,
                      bool follows = false) {
        return RoviroSpeechGateSettings{open, close, openFrames, closeFrames, power, follows};
    };
    const Case cases[] = {
        {"defaults stay", s(0.5f, 0.3f, 3, 40, 15), s(0.5f, 0.3f, 3, 40, 15)},
        {"open above 1", s(1.7f, 0.3f, 3, 40, 15), s(1, 0.3f, 3, 40, 15)},
        {"open below the floor", s(0.01f, 0.0f, 3, 40, 15), s(0.05f, 0, 3, 40, 15)},
        {"open floor 0 with the speech label", s(0.01f, 0.0f, 3, 40, 15, true), s(0.01f, 0, 3, 40, 15, true)},
        {"negative open with the speech label", s(-1, 0.0f, 3, 40, 15, true), s(0, 0, 3, 40, 15, true)},
        {"open NaN", s(kNaN, 0.3f, 3, 40, 15), s(0.5f, 0.3f, 3, 40, 15)},
        {"open infinite", s(kInfinity, 0.3f, 3, 40, 15), s(0.5f, 0.3f, 3, 40, 15)},
        {"close above open", s(0.6f, 0.8f, 3, 40, 15), s(0.6f, 0.6f, 3, 40, 15)},
        {"close limited by the sanitised open", s(1.7f, 1.5f, 3, 40, 15), s(1, 1, 3, 40, 15)},
        {"close negative", s(0.5f, -0.2f, 3, 40, 15), s(0.5f, 0, 3, 40, 15)},
        {"close NaN takes its default even above open", s(0.2f, kNaN, 3, 40, 15), s(0.2f, 0.3f, 3, 40, 15)},
        {"openFrames low", s(0.5f, 0.3f, 0, 40, 15), s(0.5f, 0.3f, 1, 40, 15)},
        {"openFrames high", s(0.5f, 0.3f, 50, 40, 15), s(0.5f, 0.3f, 20, 40, 15)},
        {"closeFrames low", s(0.5f, 0.3f, 3, -5, 15), s(0.5f, 0.3f, 3, 1, 15)},
        {"closeFrames high", s(0.5f, 0.3f, 3, 1000, 15), s(0.5f, 0.3f, 3, 400, 15)},
        {"power negative", s(0.5f, 0.3f, 3, 40, -2), s(0.5f, 0.3f, 3, 40, 0)},
        {"power infinite", s(0.5f, 0.3f, 3, 40, kInfinity), s(0.5f, 0.3f, 3, 40, 15)},
        {"power minus infinity", s(0.5f, 0.3f, 3, 40, -kInfinity), s(0.5f, 0.3f, 3, 40, 15)},
        {"power NaN", s(0.5f, 0.3f, 3, 40, kNaN), s(0.5f, 0.3f, 3, 40, 15)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.given.sanitized(), c.expected);
    }
}

TEST(RoviroSpeechGateSettings, JSONCoding) {
    RoviroSpeechGateSettings settings{0.6f, 0.25f, 4, 60, 22.5f, true};
    const auto json = settings.toJSON();
    EXPECT_EQ(test::keysOf(json),
              (std::vector<std::string>{"closeConfidence", "closeFrames", "openConfidence", "openFrames", "power"}));
    auto decoded = test::throughJSON(settings);
    ASSERT_TRUE(decoded);
    settings.followsSpeechLabel = false;  // not stored
    EXPECT_EQ(*decoded, settings);

    const char* failing[] = {
        R"({"openConfidence":0.5,"closeConfidence":0.3,"openFrames":3,"closeFrames":40})",
        R"({"openConfidence":0.5,"closeConfidence":0.3,"openFrames":3.5,"closeFrames":40,"power":15})",
        R"({"openConfidence":"0.5","closeConfidence":0.3,"openFrames":3,"closeFrames":40,"power":15})",
        R"({"openConfidence":0.5,"closeConfidence":null,"openFrames":3,"closeFrames":40,"power":15})",
        R"([0.5, 0.3, 3, 40, 15])",
    };
    for (const char* text : failing) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(RoviroSpeechGateSettings::fromJSON(test::parseJSON(text)));
    }
    // Reading does not sanitise.
    auto raw = RoviroSpeechGateSettings::fromJSON(test::parseJSON(
        R"({"openConfidence":7,"closeConfidence":-1,"openFrames":0,"closeFrames":9999,"power":-3,"extra":1})"));
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, (RoviroSpeechGateSettings{7, -1, 0, 9999, -3, false}));
}

TEST(SpeechPowerScale, FractionAndLabels) {
    const std::pair<float, double> fractions[] = {
        {5, 0},      {4, 0},       {-10, 0},    {kNaN, 0},   {kInfinity, 0}, {50, 1.0 / 3},
        {500, 2.0 / 3}, {5000, 1}, {20000, 1},
    };
    for (const auto& [power, expected] : fractions) {
        SCOPED_TRACE(power);
        EXPECT_NEAR(SpeechPowerScale::fraction(power), expected, 1e-6);
    }

    const std::pair<float, const char*> labels[] = {
        {10, "10"}, {50, "50"}, {999.9f, "999"}, {1000, "1k"}, {1500, "1k"}, {5000, "5k"}, {kNaN, ""},
    };
    for (const auto& [value, expected] : labels) {
        SCOPED_TRACE(value);
        EXPECT_EQ(SpeechPowerScale::label(value), expected);
    }
    std::vector<std::string> tickLabels;
    for (float tick : SpeechPowerScale::labelled) tickLabels.push_back(SpeechPowerScale::label(tick));
    EXPECT_EQ(tickLabels, (std::vector<std::string>{"10", "50", "100", "500", "1k", "5k"}));
}

}  // namespace
}  // namespace roviro_speech_gate_tests
}  // namespace burlix
