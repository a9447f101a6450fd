#include "Burlix/popgate/SoundSequence.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace burlix {
namespace sound_sequence_tests {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

RoviroSoundSettings settings(std::int64_t requiredCalls, float window) {
    RoviroSoundSettings result;
    result.requiredCalls = requiredCalls;
    result.callWindowSeconds = window;
    return result;
}

using Result = SoundSequence::Result;

struct Call {
    double at;
    Result expected;
};

struct Case {
    const char* name;
    std::int64_t requiredCalls;
    float window;
    double cooldown;
    std::vector<Call> calls;
    // After the last call.
    std::optional<double> lastSpan;
    std::optional<double> lastMiss;
    double blockedUntil;
};

TEST(SoundSequence, CountsCallsWithinTheWindowThenCoolsDown) {
    const Result one = Result::progress(1), two = Result::progress(2), done = Result::complete(),
                 no = Result::ignored();
    const std::vector<Case> cases = {
        {"double completes, cooldown ignores, then a new one", 2, 0.5f, 1.0,
         {{10.0, one}, {10.4, done}, {11.0, no}, {11.5, one}}, std::nullopt, std::nullopt, 11.4},
        {"one call short within twice the window is a miss", 2, 0.5f, 1.0, {{10.0, one}, {10.6, one}},
         std::nullopt, 0.6, -inf},
        {"beyond twice the window is no miss", 2, 0.5f, 1.0, {{10.0, one}, {11.2, one}}, std::nullopt, std::nullopt, -inf},
        {"five calls needed act as three", 5, 0.8f, 0.0, {{1.0, one}, {1.1, two}, {1.2, done}}, 0.2, std::nullopt, 1.2},
        {"triple given up two of three is a miss", 3, 1.0f, 0.0, {{0.0, one}, {0.5, two}, {1.2, one}}, std::nullopt,
         1.2, -inf},
        {"triple given up after one call is no miss", 3, 1.0f, 0.0, {{0.0, one}, {1.5, one}}, std::nullopt,
         std::nullopt, -inf},
        {"a window of 10 s acts as 2 s", 2, 10.0f, 0.0, {{0.0, one}, {2.0, done}, {3.0, one}, {5.01, one}},
         std::nullopt, 2.01, 2.0},
        {"a window of 0.05 s acts as 0.2 s", 2, 0.05f, 0.0, {{0.0, one}, {0.2, done}, {1.0, one}, {1.21, one}},
         std::nullopt, 0.21, 0.2},
        {"a window that is not a number acts as 0.8 s", 2, std::numeric_limits<float>::quiet_NaN(), 0.0,
         {{0.0, one}, {0.8, done}, {2.0, one}, {2.81, one}}, std::nullopt, 0.81, 0.8},
        {"an infinite window acts as 0.8 s", 2, std::numeric_limits<float>::infinity(), 0.0,
         {{0.0, one}, {0.81, one}}, std::nullopt, 0.81, -inf},
        {"a call at the previous time is ignored", 2, 0.5f, 0.0, {{1.0, one}, {1.0, no}}, std::nullopt, std::nullopt, -inf},
        {"an older call is ignored", 2, 0.5f, 0.0, {{1.0, one}, {0.9, no}, {1.2, done}}, 0.2, std::nullopt, 1.2},
        {"not finite times are ignored", 2, 0.5f, 0.0, {{nan, no}, {inf, no}, {-inf, no}, {1.0, one}}, std::nullopt,
         std::nullopt, -inf},
        {"a negative cooldown blocks nothing", 2, 0.5f, -1.0, {{1.0, one}, {1.1, done}, {1.2, one}}, std::nullopt,
         std::nullopt, 1.1},
        {"a cooldown that is not a number blocks nothing", 2, 0.5f, nan, {{1.0, one}, {1.1, done}, {1.15, one}},
         std::nullopt, std::nullopt, 1.1},
        {"one call needed completes every call and never blocks", 1, 0.5f, 5.0, {{1.0, done}, {1.01, done}},
         std::nullopt, std::nullopt, -inf},
        {"zero calls needed completes every call", 0, 0.5f, 5.0, {{1.0, done}}, std::nullopt, std::nullopt, -inf},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        SoundSequence sequence;
        const auto soundSettings = settings(test.requiredCalls, test.window);
        for (const auto& call : test.calls) {
            EXPECT_EQ(sequence.accept(call.at, soundSettings, test.cooldown), call.expected) << "call at " << call.at;
        }
        EXPECT_EQ(sequence.lastMiss.has_value(), test.lastMiss.has_value());
        if (sequence.lastMiss && test.lastMiss) {
            EXPECT_NEAR(*sequence.lastMiss, *test.lastMiss, 1e-9);
        }
        EXPECT_EQ(sequence.lastSpan.has_value(), test.lastSpan.has_value());
        if (sequence.lastSpan && test.lastSpan) {
            EXPECT_NEAR(*sequence.lastSpan, *test.lastSpan, 1e-9);
        }
        if (std::isinf(test.blockedUntil)) {
            EXPECT_EQ(sequence.blockedUntil, test.blockedUntil);
        } else {
            EXPECT_NEAR(sequence.blockedUntil, test.blockedUntil, 1e-9);
        }
    }
}

TEST(SoundSequence, SpanOfTheCompletedSequenceAndItsClearing) {
    SoundSequence sequence;
    const auto pair = settings(2, 0.5f);
    ASSERT_EQ(sequence.accept(10.0, pair, 1.0), Result::progress(1));
    ASSERT_EQ(sequence.accept(10.4, pair, 1.0), Result::complete());
    ASSERT_TRUE(sequence.lastSpan);
    EXPECT_NEAR(*sequence.lastSpan, 0.4, 1e-9);
    EXPECT_TRUE(sequence.starts.empty());

    // Ignored calls keep the span; the next accepted call clears it.
    EXPECT_EQ(sequence.accept(11.0, pair, 1.0), Result::ignored());
    EXPECT_TRUE(sequence.lastSpan);
    EXPECT_EQ(sequence.accept(11.5, pair, 1.0), Result::progress(1));
    EXPECT_FALSE(sequence.lastSpan);
}

TEST(SoundSequence, CallInsideTheCooldownStillMovesTheLastStart) {
    SoundSequence sequence;
    const auto pair = settings(2, 0.5f);
    sequence.accept(10.0, pair, 1.0);
    sequence.accept(10.4, pair, 1.0);
    EXPECT_EQ(sequence.accept(11.0, pair, 1.0), Result::ignored());
    EXPECT_EQ(sequence.lastStart, 11.0);
    EXPECT_TRUE(sequence.starts.empty());
    // A later call at or before that ignored call is too old as well.
    EXPECT_EQ(sequence.accept(11.0, pair, 1.0), Result::ignored());

    // An ignored call that is not newer changes nothing at all.
    const auto before = sequence;
    EXPECT_EQ(sequence.accept(10.9, pair, 1.0), Result::ignored());
    EXPECT_EQ(sequence, before);
}

TEST(SoundSequence, NewSequenceStartsEmpty) {
    const SoundSequence fresh;
    EXPECT_TRUE(fresh.starts.empty());
    EXPECT_FALSE(fresh.lastSpan);
    EXPECT_FALSE(fresh.lastMiss);
    EXPECT_EQ(fresh.lastStart, -inf);
    EXPECT_EQ(fresh.blockedUntil, -inf);
}

}  // namespace
}  // namespace sound_sequence_tests
}  // namespace burlix
