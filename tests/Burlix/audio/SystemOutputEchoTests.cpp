#include "Burlix/audio/SystemOutputEcho.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "Burlix/audio/OutputEchoMatcher.h"
#include "Burlix/controller/BurlixCoreConfiguration.h"
#include "Platform/Clock.h"
#include "Platform/UserDefaults.h"
#include "tests/Burlix/audio/EchoTestModels.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace system_output_echo_tests {
namespace {

using Evidence = OutputEchoMatcher::Evidence;
using RawFrame = NativeRoviroRecognizer::RawFrame;

TEST(OutputEchoMatcher, MatchesOnlyTheSameLabelConfidentEnoughWithinTheWindow) {
    OutputEchoMatcher matcher;
    matcher.evidence = {{"cluck", 0.9f, 30.0}, {"pop", 0.55f, 20.0}, {"pop", 0.7f, 10.0}};
    const double latency = 0.3;
    struct Case {
        const char* name;
        std::string label;
        double at;
        bool matches;
    };
    for (const auto& c : std::vector<Case>{{"0.7 at +0.1 s", "pop", 10.0 + latency + 0.1, true},
                                           {"0.7 at -0.1 s", "pop", 10.0 + latency - 0.1, true},
                                           {"0.7 at +0.2 s", "pop", 10.0 + latency + 0.2, false},
                                           {"latency ignored would match", "pop", 10.0 + 0.1, false},
                                           {"0.55 at the same moment", "pop", 20.0 + latency, false},
                                           {"a cluck never suppresses a pop", "pop", 30.0 + latency, false},
                                           {"a cluck suppresses a cluck", "cluck", 30.0 + latency, true}}) {
        EXPECT_EQ(matcher.match(c.label, c.at, latency).has_value(), c.matches) << c.name;
    }
    const auto found = matcher.match("pop", 10.0 + latency, latency);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (Evidence{"pop", 0.7f, 10.0}));
}

RawFrame frameAt(std::optional<double> at, std::map<std::string, float> probabilities) {
    RawFrame frame;
    frame.at = at;
    frame.probabilities = std::move(probabilities);
    return frame;
}

TEST(OutputEchoMatcher, RecordingKeepsLikelyLabelsForThreeSecondsAndNeverMovesBack) {
    OutputEchoMatcher matcher;
    const std::vector<RawFrame> first{frameAt(9.985, {{"pop", 0.7f}, {"cluck", 0.04f}}),
                                      frameAt(std::nullopt, {{"pop", 0.9f}}), frameAt(10.0, {{"cluck", 0.05f}})};
    matcher.record(first, 10.01, false);
    EXPECT_EQ(matcher.evidence, (std::vector<Evidence>{{"pop", 0.7f, 9.985}, {"cluck", 0.05f, 10.0}}));
    EXPECT_EQ(matcher.through, 10.0) << "the last frame's time";
    matcher.record({}, 11.0, true);
    EXPECT_EQ(matcher.through, 11.0) << "a quiet chunk is analysed to its end";
    matcher.record({}, 11.5, false);
    EXPECT_EQ(matcher.through, 11.0) << "no frames: nothing more analysed";
    matcher.record(std::vector<RawFrame>{frameAt(10.5, {{"pop", 0.8f}})}, 13.0, false);
    EXPECT_EQ(matcher.through, 11.0) << "never moves back";
    EXPECT_EQ(matcher.evidence, (std::vector<Evidence>{{"cluck", 0.05f, 10.0}, {"pop", 0.8f, 10.5}}))
        << "older than 3 s before the chunk's end is gone";
}

TEST(OutputEchoMatcher, SettingsAreClampedAndAnythingButAFiniteNumberIsTheDefault) {
    struct Case {
        const char* key;
        UserDefaults::Value value;
        OutputEchoMatcher::Settings expected;
    };
    using Settings = OutputEchoMatcher::Settings;
    const std::vector<Case> cases{
        {"outputEchoMaximumHoldSeconds", 5.0, Settings{0.6f, 0.15, 0.1}},
        {"outputEchoMaximumHoldSeconds", -1.0, Settings{0.6f, 0.15, 0.0}},
        {"outputEchoConfidence", "0.9", Settings{0.6f, 0.15, 0.1}},
        {"outputEchoConfidence", 0.01, Settings{0.05f, 0.15, 0.1}},
        {"outputEchoConfidence", 1, Settings{1.0f, 0.15, 0.1}},
        {"outputEchoConfidence", true, Settings{0.6f, 0.15, 0.1}},
        {"outputEchoWindowSeconds", 0.25, Settings{0.6f, 0.25, 0.1}},
        {"outputEchoWindowSeconds", 2.0, Settings{0.6f, 0.5, 0.1}},
        {"outputEchoWindowSeconds", std::numeric_limits<double>::infinity(), Settings{0.6f, 0.15, 0.1}},
    };
    for (const auto& c : cases) {
        UserDefaults defaults;
        (void)defaults.set(c.key, c.value);
        EXPECT_EQ(Settings::read(defaults), c.expected) << c.key;
    }
}

// A guard on fake queues and a fake clock. A caller that must wait runs `duringWait` with the
// lock released (by default the deadline simply comes).
struct Harness {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<ManualExecutor> audio = std::make_shared<ManualExecutor>(clock);
    std::shared_ptr<ManualExecutor> delivery = std::make_shared<ManualExecutor>(clock);
    UserDefaults defaults;
    std::shared_ptr<const RoviroModel> model = test::popModel();
    bool modelFails = false;
    int loads = 0;
    int waits = 0;
    std::function<void(double deadline)> duringWait;
    std::unique_ptr<SystemOutputEcho> echo;
    double streamEnd = 0;  // end of the output fed so far

    Harness() {
        SystemOutputEcho::Environment environment;
        environment.clock = clock.get();
        environment.audioTarget = audio;
        environment.deliveryTarget = delivery;
        environment.defaults = &defaults;
        environment.loadModel = [this](RoviroModelChoice) -> std::shared_ptr<const RoviroModel> {
            ++loads;
            return modelFails ? nullptr : model;
        };
        environment.wait = [this](std::unique_lock<std::mutex>& lock, double deadline) {
            ++waits;
            lock.unlock();
            if (duringWait) {
                duringWait(deadline);
            } else if (deadline > clock->uptime()) {
                clock->advanceTo(deadline);
            }
            lock.lock();
        };
        echo = std::make_unique<SystemOutputEcho>(OutputEchoMatcher{}, false, false, 0, std::move(environment));
    }

    void start(double latency) {
        echo->configure(RoviroModelChoice::standard, false);
        audio->runUntilIdle();
        echo->updatePlayback(true, true, latency, clock->uptime());
        streamEnd = clock->uptime() - 1;
    }

    // Output of `seconds` continuing the stream, loud or silent, in 10 ms chunks at 16 kHz,
    // recognised as it goes.
    void output(double seconds, bool loud) {
        for (int i = 0; i < int(std::lround(seconds / 0.01)); ++i) {
            auto samples = loud ? test::loudNoise(160, unsigned(i)) : std::vector<float>(160, 0.0f);
            const double level = test::levelOf(samples);
            streamEnd += 0.01;
            echo->consume(std::move(samples), 16000, streamEnd, level);
            audio->runUntilIdle();
        }
    }
};

TEST(SystemOutputEcho, PlayedPopsAreEchoesAndSoundsTheOutputDidNotCarryPass) {
    Harness harness;
    const double latency = 0.05;
    harness.start(latency);
    harness.output(0.3, true);
    const double loudEnd = harness.streamEnd;
    harness.output(0.8, false);  // silence is analysed once it has been skipped as quiet
    EXPECT_TRUE(harness.echo->ignore("pop", loudEnd - 0.1 + latency));
    EXPECT_FALSE(harness.echo->ignore("cluck", loudEnd - 0.1 + latency)) << "0.1 is below the confidence";
    EXPECT_FALSE(harness.echo->ignore("pop", loudEnd + 0.3 + latency)) << "the output was silent then";
    EXPECT_TRUE(harness.echo->heard("pop", loudEnd - 0.2 + latency));
    EXPECT_EQ(harness.waits, 0) << "all of it was analysed already";
    const auto status = harness.echo->statusJSON();
    EXPECT_EQ(status["suppressed"], 1);
    EXPECT_EQ(status["passed"], 2);
    EXPECT_EQ(status["tapState"], "healthy");
    EXPECT_EQ(status["outputRunning"], true);
    EXPECT_NEAR(status["recognizerActiveSeconds"].get<double>(), 0.8, 0.011);
    EXPECT_NEAR(status["quietSkippedSeconds"].get<double>(), 0.3, 0.011);
}

TEST(SystemOutputEcho, ACallerWaitsForTheOutputAtMostTheMaximumHold) {
    Harness harness;
    harness.start(0);
    harness.output(0.2, false);
    // Nothing analysed yet at the detection time: the deadline comes and it passes.
    const double ahead = harness.streamEnd + 0.5;
    EXPECT_FALSE(harness.echo->ignore("pop", ahead));
    EXPECT_GE(harness.waits, 1);
    EXPECT_NEAR(harness.echo->statusJSON()["holdMaxMs"].get<double>(), 100, 1e-6);
    // Evidence that arrives 30 ms into the hold decides at that moment.
    const double next = harness.streamEnd + 0.05;
    harness.duringWait = [&](double) {
        harness.clock->advance(0.03);
        harness.output(0.1, true);
    };
    EXPECT_TRUE(harness.echo->ignore("pop", next));
    const auto holds = harness.echo->statusJSON();
    EXPECT_NEAR(holds["holdP50Ms"].get<double>(), 30, 1e-6);
    // Asked again: the first decision, with no wait and no second count.
    const int waits = harness.waits;
    EXPECT_TRUE(harness.echo->ignore("pop", next));
    EXPECT_FALSE(harness.echo->ignore("pop", ahead));
    EXPECT_EQ(harness.waits, waits);
    const auto again = harness.echo->statusJSON();
    EXPECT_EQ(again["suppressed"], 1);
    EXPECT_EQ(again["passed"], 1);
}

TEST(SystemOutputEcho, AfterOutputStopsDetectionsAreExaminedForOneAndAHalfSeconds) {
    Harness harness;
    harness.start(0);
    harness.output(0.2, false);
    const double stoppedAt = harness.clock->uptime();
    harness.echo->updatePlayback(false, true, 0.3, stoppedAt);
    EXPECT_TRUE(harness.echo->isActive(stoppedAt + 1.4));
    EXPECT_FALSE(harness.echo->ignore("pop", stoppedAt + 1.4));
    EXPECT_EQ(harness.echo->decisionCount(), 1u) << "examined and recorded";
    EXPECT_FALSE(harness.echo->isActive(stoppedAt + 1.6));
    EXPECT_FALSE(harness.echo->ignore("pop", stoppedAt + 1.6));
    EXPECT_EQ(harness.echo->decisionCount(), 1u) << "passed at once, nothing recorded";
    EXPECT_EQ(harness.echo->statusJSON()["passed"], 1);
    EXPECT_EQ(harness.waits, 0) << "output no longer plays: nobody waits";
}

TEST(SystemOutputEcho, ALatencyChangeClearsEvidenceAndDecisions) {
    Harness harness;
    harness.start(0.05);
    harness.output(0.3, true);
    ASSERT_TRUE(harness.echo->ignore("pop", harness.streamEnd - 0.05));
    ASSERT_FALSE(harness.echo->matcher().evidence.empty());
    harness.echo->updatePlayback(true, true, 0.05, harness.clock->uptime());
    EXPECT_EQ(harness.echo->decisionCount(), 1u) << "the same report changes nothing";
    harness.echo->updatePlayback(true, true, 0.08, harness.clock->uptime());
    EXPECT_TRUE(harness.echo->matcher().evidence.empty());
    EXPECT_EQ(harness.echo->decisionCount(), 0u);
    EXPECT_EQ(harness.echo->matcher().through, -std::numeric_limits<double>::infinity());
}

TEST(SystemOutputEcho, TheBacklogIsCappedAtHalfASecondAndDrains) {
    Harness harness;
    harness.start(0);
    for (int i = 0; i < 80; ++i) {
        harness.streamEnd += 0.01;
        harness.echo->consume(std::vector<float>(160, 0.0f), 16000, harness.streamEnd, -200);
    }
    EXPECT_EQ(harness.echo->queued(), 8000) << "half a second of 16 kHz audio";
    harness.audio->runUntilIdle();
    EXPECT_EQ(harness.echo->queued(), 0);
    EXPECT_NEAR(harness.echo->statusJSON()["recognizerActiveSeconds"].get<double>() +
                    harness.echo->statusJSON()["quietSkippedSeconds"].get<double>(),
                0.5, 1e-9);
}

TEST(SystemOutputEcho, WithoutAModelOrATapNothingIsAnEcho) {
    Harness harness;
    harness.modelFails = true;
    harness.start(0);
    EXPECT_EQ(harness.echo->statusJSON()["tapState"], "model-unavailable");
    EXPECT_FALSE(harness.echo->isActive(harness.clock->uptime()));
    EXPECT_FALSE(harness.echo->ignore("pop", harness.clock->uptime()));
    harness.echo->consume(std::vector<float>(160, 0.5f), 16000, harness.clock->uptime(), -6);
    EXPECT_EQ(harness.echo->queued(), 0);
    harness.echo->updatePlayback(true, false, 0, harness.clock->uptime());
    EXPECT_EQ(harness.echo->statusJSON()["tapState"], "unavailable");

    Harness reloaded;
    reloaded.start(0);
    reloaded.echo->configure(RoviroModelChoice::standard, false);
    reloaded.audio->runUntilIdle();
    EXPECT_EQ(reloaded.loads, 1) << "the same choice keeps its model";
    reloaded.echo->configure(RoviroModelChoice::standard, true);
    reloaded.audio->runUntilIdle();
    EXPECT_EQ(reloaded.loads, 2);
}

TEST(SystemOutputEcho, ATimeThatIsNotFiniteIsNeverAnEchoAndRecordsNothing) {
    Harness harness;
    harness.start(0);
    harness.output(0.3, true);
    for (double at : {std::nan(""), std::numeric_limits<double>::infinity(),
                      -std::numeric_limits<double>::infinity()}) {
        EXPECT_FALSE(harness.echo->ignore("pop", at));
        EXPECT_FALSE(harness.echo->heard("pop", at));
    }
    EXPECT_EQ(harness.echo->decisionCount(), 0u);
    EXPECT_EQ(harness.echo->statusJSON()["passed"], 0);
}

TEST(SystemOutputEcho, DecisionsAreKeptTenSecondsAndHoldsAreBounded) {
    Harness harness;
    harness.start(0);
    harness.output(0.1, false);
    const double base = harness.streamEnd - 0.05;
    for (int i = 0; i < 2100; ++i) harness.echo->ignore("pop", base - 20 + double(i) * 0.01);
    // Times run from base − 20 to base + 1; only the last ten seconds stay.
    EXPECT_LE(harness.echo->decisionCount(), 1002u);
    EXPECT_GE(harness.echo->decisionCount(), 999u);
    EXPECT_EQ(harness.echo->statusJSON()["passed"], 2100);
}

TEST(SystemOutputEcho, HoldPercentilesAreReadFromTheStatusWithJq) {
    EXPECT_EQ(SystemOutputEcho::percentileMs({}, 0.5), 0);
    Harness harness;
    harness.start(0);
    harness.output(0.8, false);  // quiet: from now on each chunk is analysed to its end
    for (double hold : {0.0, 0.01, 0.1}) {
        harness.duringWait = [&harness, hold](double deadline) {
            harness.clock->advanceTo(std::min(deadline, harness.clock->uptime() + hold));
            if (hold < 0.1) harness.output(0.1, false);  // analysed past the detection: it goes on
        };
        harness.echo->ignore("pop", harness.streamEnd + 0.05);
    }
    test::TempDir folder("echo-status");
    const auto path = folder.path() / "status.json";
    test::writeFile(path, *json::compact(harness.echo->statusJSON()));
    const std::string command = "jq -r '[.holdP50Ms, .holdP95Ms, .holdMaxMs] | map(round) | @tsv' " + path.string();
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[128] = {};
    const bool read = fgets(line, sizeof line, pipe) != nullptr;
    const int status = pclose(pipe);
    if (status != 0 && !read) GTEST_SKIP() << "jq is not installed";
    EXPECT_STREQ(line, "10\t10\t100\n");
}

TEST(SystemOutputEcho, RecordedEvidenceWakesAWaitingCallerBeforeItsDeadline) {
    // The guard's time stands still, so its deadline never comes: the waiting caller can only
    // finish through the evidence recorded while it waits, however slowly the machine runs. Only
    // if nothing has ended the wait after thirty real seconds (the fault) does time move on.
    FakeClock clock;
    SystemOutputEcho::Environment environment;
    UserDefaults defaults;
    environment.defaults = &defaults;
    environment.clock = &clock;
    const auto model = test::popModel();
    environment.loadModel = [model](RoviroModelChoice) { return model; };
    SystemOutputEcho echo(OutputEchoMatcher{}, false, false, 0, std::move(environment));
    echo.configure(RoviroModelChoice::standard, false);
    const double now = clock.uptime();
    // A model loaded and output playing: wait until the audio queue has loaded it.
    for (int i = 0; i < 1000000 && echo.statusJSON()["tapState"] != "healthy"; ++i) {
        echo.updatePlayback(true, true, 0, now);
        std::this_thread::yield();
    }
    ASSERT_EQ(echo.statusJSON()["tapState"], "healthy");
    const double detection = now + 0.5;  // not analysed yet
    auto decided = std::async(std::launch::async, [&] { return echo.ignore("pop", detection); });
    // Loud output around the detection time arrives while the caller waits.
    double end = detection - 0.04;
    for (int i = 0; i < 8; ++i) {
        end += 0.01;
        auto samples = test::loudNoise(160, unsigned(i));
        const double level = test::levelOf(samples);
        echo.consume(std::move(samples), 16000, end, level);
    }
    if (decided.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the evidence did not end the wait";
        clock.advance(1);
    }
    EXPECT_TRUE(decided.get());
    EXPECT_EQ(echo.statusJSON()["holdMaxMs"].get<double>(), 0) << "decided without waiting for the deadline";
}

TEST(SystemOutputEcho, TheRecognisersSpeakerHookAsksTheSharedGuard) {
    configureBurlixCoreForMac();
    EXPECT_FALSE(NativeRoviroRecognizer::defaultSpeakerHeard("pop", Clock::system().uptime()))
        << "nothing plays: the shared guard hears nothing";
    const auto recognizer = SystemOutputEcho::makeRecognizer(test::popModel(), RoviroModelChoice::standard);
    EXPECT_FALSE(recognizer->speakerHeard()("pop", 0)) << "the output recogniser never asks about itself";
    EXPECT_EQ(recognizer->rawFrameLabels(), (std::set<std::string>{"silence", "pop", "cluck"}));
    EXPECT_EQ(recognizer->rawFramePowerFloor(), 1.0f);
}

}  // namespace
}  // namespace system_output_echo_tests
}  // namespace burlix
