#include "Burlix/popgate/PopEventBridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>
#include <vector>

namespace burlix {
namespace pop_event_bridge_tests {
namespace {

using Identity = PopRecognizerIdentity;
using Kind = PopSuppression::Kind;

PopSubmission clicked() { return {PopEventResult::clicked(), std::nullopt}; }
PopSubmission suppressed(PopSuppression why) { return {PopEventResult::suppressed(), why}; }
PopSubmission suppressed(Kind kind) { return suppressed(PopSuppression::of(kind)); }
PopSubmission progress(int count, int needed) { return {PopEventResult::sequenceProgress(count, needed), std::nullopt}; }

std::vector<std::string> systemLines(const Log::Capture& capture, Log::Level level) {
    std::vector<std::string> lines;
    for (const auto& entry : capture.entries())
        if (entry.kind == Log::Entry::Kind::system && entry.level == level && entry.category == "PopSafety")
            lines.push_back(entry.text);
    return lines;
}

// A bridge with a counting click emitter, the system's windows and a fake clock.
struct BridgeFixture {
    explicit BridgeFixture(PopRunawayProtection::Configuration configuration = {5, 5.0})
        : protection(std::make_shared<PopRunawayProtection>(configuration)),
          bridge(0.125, 0.05, protection, [this] {
              ++clicks;
              return emitterWorks;
          }, clock) {}

    PopSubmission submit(PopEventSource source, double at, std::optional<Identity> identity = std::nullopt) {
        return bridge.submitAcceptedPop(source, at, identity).submission;
    }
    bool tripped() {
        std::lock_guard guard(protection->lock());
        return protection->trippedWhileLocked();
    }
    PopRunawayProtection::Configuration configuration() {
        std::lock_guard guard(protection->lock());
        return protection->configurationWhileLocked();
    }

    FakeClock clock;
    int clicks = 0;
    bool emitterWorks = true;
    std::shared_ptr<PopRunawayProtection> protection;
    PopEventBridge bridge;
};

TEST(PopEventBridge, SuppressionReasons) {
    const std::vector<std::pair<PopSuppression, std::string>> cases = {
        {PopSuppression::duplicate(Identity::korvath), "Korvath heard it first"},
        {PopSuppression::duplicate(Identity::nativeRoviro), "nativeRoviro heard it first"},
        {PopSuppression::duplicate(Identity::bridgedRoviro), "bridgedRoviro heard it first"},
        {PopSuppression::duplicate(Identity::talon), "talon heard it first"},
        {PopSuppression::of(Kind::invalid), "stale or invalid detection time"},
        {PopSuppression::of(Kind::sourcePolicy), "pop source policy"},
        {PopSuppression::of(Kind::recorder), "Roviro recorder recording"},
        {PopSuppression::of(Kind::typing), "typing guard"},
        {PopSuppression::of(Kind::speech), "speech guard (Quennivar)"},
        {PopSuppression::of(Kind::meeting), "meeting guard"},
        {PopSuppression::of(Kind::runawayStopped), "runaway stop"},
        {PopSuppression::of(Kind::runawayLimit), "runaway limit"},
        {PopSuppression::of(Kind::echo), "same recognizer's echo"},
        {PopSuppression::of(Kind::sequence), "pop sequence call ignored"},
    };
    for (const auto& [suppression, reason] : cases) EXPECT_EQ(suppression.reason(), reason);
    EXPECT_NE(PopSuppression::duplicate(Identity::korvath), PopSuppression::duplicate(Identity::talon));
}

TEST(PopEventBridge, GateDecidesAcrossRecognisers) {
    struct Step {
        PopEventSource source;
        std::optional<Identity> identity;
        double at;
        PopSubmission expected;
    };
    const auto roviro = PopEventSource::roviro, native = PopEventSource::native, talon = PopEventSource::talon;
    const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
        {"native roviro then korvath 60 ms later",
         {{roviro, Identity::nativeRoviro, 10.000, clicked()},
          {native, std::nullopt, 10.060, suppressed(PopSuppression::duplicate(Identity::nativeRoviro))}}},
        {"korvath echo chain",
         {{native, std::nullopt, 10.000, clicked()}, {native, std::nullopt, 10.030, suppressed(Kind::echo)},
          {native, std::nullopt, 10.070, suppressed(Kind::echo)}}},
        {"the same recogniser 80 ms later clicks again",
         {{native, std::nullopt, 10.000, clicked()}, {native, std::nullopt, 10.080, clicked()}}},
        {"0.125 s apart is one pop",
         {{talon, std::nullopt, 10.0, clicked()},
          {roviro, std::nullopt, 10.125, suppressed(PopSuppression::duplicate(Identity::talon))}}},
        {"0.1251 s apart is two", {{talon, std::nullopt, 10.0, clicked()}, {roviro, std::nullopt, 10.1251, clicked()}}},
    };
    for (const auto& [name, steps] : cases) {
        SCOPED_TRACE(name);
        BridgeFixture fixture;
        for (const auto& step : steps) EXPECT_EQ(fixture.submit(step.source, step.at, step.identity), step.expected);
    }
}

TEST(PopEventBridge, UnusableTimesAreInvalidBeforeAnyState) {
    BridgeFixture fixture;
    int hookCalls = 0;
    fixture.bridge.setSuppressionHook([&](PopEventSource, double) -> std::optional<PopSuppression> {
        ++hookCalls;
        return std::nullopt;
    });
    for (double at : {-1.0, -1e-9, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                      std::numeric_limits<double>::quiet_NaN()}) {
        for (auto source : {PopEventSource::roviro, PopEventSource::talon, PopEventSource::native})
            EXPECT_EQ(fixture.submit(source, at), suppressed(Kind::invalid)) << at;
    }
    EXPECT_EQ(hookCalls, 0);
    EXPECT_EQ(fixture.clicks, 0);
    // Zero and minus zero are usable times.
    EXPECT_EQ(fixture.submit(PopEventSource::native, -0.0), clicked());
    EXPECT_EQ(fixture.submit(PopEventSource::native, 0.0), suppressed(Kind::echo));
    EXPECT_EQ(fixture.submit(PopEventSource::talon, 0.2), clicked());
}

TEST(PopEventBridge, SuppressionHookIsAskedForEverySourceButTalon) {
    BridgeFixture fixture;
    std::vector<PopEventSource> asked;
    fixture.bridge.setSuppressionHook([&](PopEventSource source, double) -> std::optional<PopSuppression> {
        asked.push_back(source);
        return PopSuppression::of(Kind::typing);
    });
    EXPECT_EQ(fixture.submit(PopEventSource::roviro, 1.0), suppressed(Kind::typing));
    EXPECT_EQ(fixture.submit(PopEventSource::native, 2.0), suppressed(Kind::typing));
    EXPECT_EQ(fixture.submit(PopEventSource::talon, 3.0), clicked());
    EXPECT_EQ(asked, (std::vector{PopEventSource::roviro, PopEventSource::native}));

    // A suppressed pop never reached the gate: the same recogniser right after is no echo.
    BridgeFixture other;
    other.bridge.setSuppressionHook([](PopEventSource, double) { return PopSuppression::of(Kind::meeting); });
    EXPECT_EQ(other.submit(PopEventSource::roviro, 1.0), suppressed(Kind::meeting));
    other.bridge.setSuppressionHook({});
    EXPECT_EQ(other.submit(PopEventSource::roviro, 1.01), clicked());
}

TEST(PopEventBridge, FifthRoviroPopLatchesTheStopAndHandsOutTheHandler) {
    BridgeFixture fixture;
    Log::Capture capture;
    fixture.bridge.updateRunawaySettings({5, 5.0});
    int handlerCalls = 0;
    fixture.bridge.setRunawayHandler([&](PopEventSource, double) { ++handlerCalls; });

    for (double at : {1.0, 2.0, 3.0, 4.0}) {
        const auto outcome = fixture.bridge.submitAcceptedPop(PopEventSource::roviro, at);
        EXPECT_EQ(outcome.submission, clicked());
        EXPECT_FALSE(outcome.runawayHandler);
    }
    const auto fifth = fixture.bridge.submitAcceptedPop(PopEventSource::roviro, 5.0);
    EXPECT_EQ(fifth.submission, suppressed(Kind::runawayLimit));
    ASSERT_TRUE(fifth.runawayHandler);
    EXPECT_EQ(handlerCalls, 0) << "the bridge never runs the handler itself";
    EXPECT_EQ(fixture.clicks, 4);
    EXPECT_EQ(systemLines(capture, Log::Level::fault),
              std::vector<std::string>{"Runaway Roviro stop latched source=roviro count=5 window=5s rate=1.0/s"});

    // The withdrawn fifth report does not make a korvath report of its moment a duplicate.
    EXPECT_EQ(fixture.submit(PopEventSource::native, 5.01), clicked());
    // Latched: Roviro is stopped; the other recognisers click without being evaluated.
    const auto stopped = fixture.bridge.submitAcceptedPop(PopEventSource::roviro, 6.0);
    EXPECT_EQ(stopped.submission, suppressed(Kind::runawayStopped));
    EXPECT_FALSE(stopped.runawayHandler);
    EXPECT_EQ(fixture.submit(PopEventSource::talon, 6.5), clicked());
    EXPECT_EQ(fixture.submit(PopEventSource::native, 6.2), clicked()) << "an older time is not evaluated while latched";
}

TEST(PopEventBridge, TrippingTalonPopStillClicksWithTheHandler) {
    BridgeFixture fixture;
    fixture.bridge.updateRunawaySettings({5, 5.0});
    fixture.bridge.setRunawayHandler([](PopEventSource, double) {});
    for (double at : {1.0, 2.0, 3.0, 4.0}) fixture.submit(PopEventSource::talon, at);
    const auto fifth = fixture.bridge.submitAcceptedPop(PopEventSource::talon, 5.0);
    EXPECT_EQ(fifth.submission, clicked());
    EXPECT_TRUE(fifth.runawayHandler);
    EXPECT_TRUE(fixture.tripped());
    EXPECT_EQ(fixture.submit(PopEventSource::roviro, 7.0), suppressed(Kind::runawayStopped));
}

TEST(PopEventBridge, OutOfOrderPopIsRefusedAndLeavesNoTraceInTheGate) {
    BridgeFixture fixture;
    EXPECT_EQ(fixture.submit(PopEventSource::native, 10.0), clicked());
    EXPECT_EQ(fixture.submit(PopEventSource::talon, 9.8), suppressed(Kind::runawayLimit));
    // Had talon's 9.8 stayed in the gate, this would be its duplicate.
    EXPECT_EQ(fixture.submit(PopEventSource::roviro, 9.85), suppressed(Kind::runawayLimit));
    EXPECT_EQ(fixture.clicks, 1);
    EXPECT_EQ(fixture.submit(PopEventSource::talon, 10.3), clicked());
}

TEST(PopEventBridge, PopSequenceCountsBeforeClicking) {
    BridgeFixture fixture;
    auto triple = RoviroSoundSettings::defaults(RoviroSound::pop);
    triple.requiredCalls = 3;
    triple.callWindowSeconds = 1.0f;
    fixture.bridge.updateSequenceSettings(triple, 0.12);
    EXPECT_EQ(fixture.submit(PopEventSource::talon, 1000.1), progress(1, 3));
    EXPECT_EQ(fixture.submit(PopEventSource::talon, 1000.3), progress(2, 3));
    EXPECT_EQ(fixture.submit(PopEventSource::talon, 1000.5), clicked());
    EXPECT_EQ(fixture.submit(PopEventSource::talon, 1000.6), suppressed(Kind::sequence)) << "inside the cooldown";
    EXPECT_EQ(fixture.clicks, 1);

    auto many = triple;
    many.requiredCalls = 5;
    fixture.bridge.updateSequenceSettings(many, 0.12);
    EXPECT_EQ(fixture.submit(PopEventSource::talon, 1001.0), progress(1, 3));
}

TEST(PopEventBridge, SequenceResetIgnoresPopsDetectedBeforeIt) {
    BridgeFixture fixture;
    auto pair = RoviroSoundSettings::defaults(RoviroSound::pop);
    pair.requiredCalls = 2;
    fixture.bridge.updateSequenceSettings(pair, 0.12);
    EXPECT_EQ(fixture.submit(PopEventSource::talon, 1000.5), progress(1, 2));
    fixture.clock.advanceTo(1001.0);
    fixture.bridge.resetSequence();
    // Detected before the reset: it can neither complete the old sequence nor start a new one.
    EXPECT_EQ(fixture.submit(PopEventSource::talon, 1000.9), suppressed(Kind::sequence));
    EXPECT_EQ(fixture.submit(PopEventSource::talon, 1001.2), progress(1, 2));
    EXPECT_EQ(fixture.submit(PopEventSource::talon, 1001.4), clicked());
}

TEST(PopEventBridge, FailedClickIsReportedAndStillCounted) {
    BridgeFixture fixture({1, 5.0});
    fixture.emitterWorks = false;
    EXPECT_EQ(fixture.submit(PopEventSource::talon, 1.0), (PopSubmission{PopEventResult::clickFailed(), std::nullopt}));
    fixture.emitterWorks = true;
    fixture.bridge.setRunawayHandler([](PopEventSource, double) {});
    const auto second = fixture.bridge.submitAcceptedPop(PopEventSource::roviro, 2.0);
    EXPECT_EQ(second.submission, suppressed(Kind::runawayLimit)) << "the failed click counted toward the limit";
    EXPECT_TRUE(second.runawayHandler);
}

TEST(PopEventBridge, AcceptedPopLogLine) {
    BridgeFixture fixture;
    Log::Capture capture;
    fixture.bridge.submitAcceptedPop(PopEventSource::roviro, 1.0, Identity::nativeRoviro, 0.9123f, -20.46f, 61.0f, 50.0f);
    fixture.bridge.submitAcceptedPop(PopEventSource::native, 2.0, std::nullopt, std::nullopt, -31.26f);
    EXPECT_EQ(systemLines(capture, Log::Level::notice),
              (std::vector<std::string>{
                  "Accepted pop source=native-roviro recognizer=nativeRoviro confidence=0.912 power=61.0 floor=50.0 "
                  "powerDBFS=-20.5 count=1 window=5s rate=0.2/s",
                  "Accepted pop source=native recognizer=korvath confidence=unknown power=unknown floor=unknown "
                  "powerDBFS=-31.3 count=2 window=5s rate=0.4/s"}));
}

TEST(PopEventBridge, RunawaySettingsAreClampedAndLoggedOncePerChange) {
    struct Case {
        PopRunawaySettings settings;
        PopRunawayProtection::Configuration expected;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{1, 5.0}, {1, 5.0}, "Runaway pop safety settings changed pauseAfter=2 window=5s state=armed"},
        {{2, 5.0}, {1, 5.0}, "Runaway pop safety settings changed pauseAfter=2 window=5s state=armed"},
        {{3, 2.5}, {2, 2.5}, "Runaway pop safety settings changed pauseAfter=3 window=2.5s state=armed"},
        {{6, 60.0}, {5, 30.0}, "Runaway pop safety settings changed pauseAfter=6 window=30s state=armed"},
        {{45, 0.2}, {29, 1.0}, "Runaway pop safety settings changed pauseAfter=30 window=1s state=armed"},
        {{6, std::numeric_limits<double>::quiet_NaN()}, {5, 5.0},
         "Runaway pop safety settings changed pauseAfter=6 window=5s state=armed"},
        {{-4, 12.345}, {1, 12.345}, "Runaway pop safety settings changed pauseAfter=2 window=12.3s state=armed"},
    };
    for (const auto& test : cases) {
        BridgeFixture fixture({9, 9.0});
        Log::Capture capture;
        fixture.bridge.updateRunawaySettings(test.settings);
        fixture.bridge.updateRunawaySettings(test.settings);
        EXPECT_EQ(fixture.configuration(), test.expected) << test.line;
        EXPECT_EQ(systemLines(capture, Log::Level::notice), std::vector<std::string>{test.line});
    }
}

TEST(PopEventBridge, NewSettingsKeepALatchedStopAndRearmingClearsIt) {
    BridgeFixture fixture({1, 5.0});
    fixture.submit(PopEventSource::talon, 1.0);
    fixture.submit(PopEventSource::talon, 2.0);
    ASSERT_TRUE(fixture.tripped());
    Log::Capture capture;
    fixture.bridge.updateRunawaySettings({10, 10.0});
    EXPECT_TRUE(fixture.tripped());
    fixture.bridge.resetRunawayProtection();
    EXPECT_FALSE(fixture.tripped());
    fixture.bridge.resetRunawayProtection();
    EXPECT_EQ(systemLines(capture, Log::Level::notice),
              (std::vector<std::string>{"Runaway pop safety settings changed pauseAfter=10 window=10s state=latched",
                                        "Runaway pop safety rearmed"}));
    EXPECT_EQ(fixture.submit(PopEventSource::roviro, 3.0), clicked());
}

TEST(PopEventBridge, RearmWithoutATripLogsNothingButEmptiesTheDiagnosticCount) {
    BridgeFixture fixture;
    fixture.submit(PopEventSource::talon, 1.0);
    fixture.submit(PopEventSource::talon, 2.0);
    Log::Capture capture;
    fixture.bridge.resetRunawayProtection();
    fixture.submit(PopEventSource::talon, 3.0);
    EXPECT_EQ(systemLines(capture, Log::Level::notice),
              std::vector<std::string>{"Accepted pop source=talon recognizer=talon confidence=unknown power=unknown "
                                       "floor=unknown powerDBFS=unknown count=1 window=5s rate=0.2/s"});
}

TEST(PopSourcePolicy, WhoMayAct) {
    struct Case {
        bool nativeEnabled, roviroEnabled, stopped;
        bool roviro, talon, native;
    };
    const std::vector<Case> cases = {
        {false, true, false, true, true, false},  {true, true, false, true, true, true},
        {true, false, false, false, false, true}, {false, false, false, false, true, false},
        {false, true, true, false, true, false},  {true, true, true, false, true, true},
        {true, false, true, false, true, true},   {false, false, true, false, true, false},
    };
    for (const auto& test : cases) {
        PopSourcePolicy policy;
        policy.setNativeEnabled(test.nativeEnabled);
        policy.setRoviroEnabled(test.roviroEnabled);
        policy.setEmergencyStopped(test.stopped);
        SCOPED_TRACE(testing::Message() << "native " << test.nativeEnabled << " roviro " << test.roviroEnabled
                                        << " stopped " << test.stopped);
        EXPECT_EQ(policy.shouldAct(PopEventSource::roviro), test.roviro);
        EXPECT_EQ(policy.shouldAct(PopEventSource::talon), test.talon);
        EXPECT_EQ(policy.shouldAct(PopEventSource::native), test.native);
    }
    const PopSourcePolicy fresh;
    EXPECT_FALSE(fresh.nativeEnabled());
    EXPECT_TRUE(fresh.roviroEnabled());
    EXPECT_FALSE(fresh.emergencyStopped());
}

TEST(PopEventBridge, ThreeThreadsNeverInterleaveClicks) {
    std::atomic<int> inFlight = 0, mostInFlight = 0, clicks = 0;
    auto protection = std::make_shared<PopRunawayProtection>(PopRunawayProtection::Configuration{100000, 1.0});
    PopEventBridge bridge(0.125, 0.05, protection, [&] {
        const int now = ++inFlight;
        int most = mostInFlight.load();
        while (now > most && !mostInFlight.compare_exchange_weak(most, now)) {
        }
        for (int spin = 0; spin < 50; ++spin) std::this_thread::yield();
        --inFlight;
        ++clicks;
        return true;
    });

    std::atomic<int> nextTime = 0, clicked = 0, refused = 0;
    constexpr int perThread = 200;
    auto submitter = [&](PopEventSource source) {
        for (int index = 0; index < perThread; ++index) {
            const double at = ++nextTime * 0.2;  // never one logical pop, but arrival order may differ
            const auto outcome = bridge.submitAcceptedPop(source, at);
            if (outcome.submission.result.kind == PopEventResult::Kind::clicked)
                ++clicked;
            else
                ++refused;
        }
    };
    std::vector<std::thread> threads;
    for (auto source : {PopEventSource::roviro, PopEventSource::talon, PopEventSource::native})
        threads.emplace_back(submitter, source);
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(mostInFlight.load(), 1);
    EXPECT_EQ(clicked.load(), clicks.load());
    EXPECT_EQ(clicked + refused, 3 * perThread);
    EXPECT_GT(clicked.load(), 0);
}

}  // namespace
}  // namespace pop_event_bridge_tests
}  // namespace burlix
