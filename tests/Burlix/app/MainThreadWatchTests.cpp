#include "Burlix/app/MainThreadWatch.h"

#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "Platform/Text.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace main_thread_watch_tests {
namespace {

using nlohmann::json;

// The watch on a fake clock: probes go to a manual main actor, file writes to a manual queue.
class MainThreadWatchTest : public ::testing::Test {
protected:
    void SetUp() override { MainActor::install(main); }
    void TearDown() override { MainActor::install(nullptr); }

    // A main thread busy for `seconds` when a probe leaves: beat, the delay, then the probe runs.
    void stallFor(double seconds) {
        watch->beat();
        clock->advance(seconds);
        main->runUntilIdle();
        queue->runUntilIdle();
    }

    std::vector<json> fileLines() const {
        std::vector<json> lines;
        std::istringstream text(test::readFile(stallFile));
        for (std::string line; std::getline(text, line);) lines.push_back(json::parse(line));
        return lines;
    }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>(clock);
    std::shared_ptr<ManualExecutor> queue = std::make_shared<ManualExecutor>(clock);
    test::TempDir dir{"watch"};
    std::filesystem::path stallFile = dir / "Burlix" / "main-stalls.ndjson";
    std::shared_ptr<MainThreadWatch> watch = MainThreadWatch::make(*clock, queue, stallFile);
};

TEST_F(MainThreadWatchTest, OnlyADelayAboveAQuarterSecondIsAStall) {
    stallFor(0.25);
    EXPECT_TRUE(watch->recent().empty());
    EXPECT_FALSE(std::filesystem::exists(stallFile));
    stallFor(0.2501);
    ASSERT_EQ(watch->recent().size(), 1u);
    EXPECT_NEAR(watch->recent()[0].duration, 0.2501, 1e-9);
}

TEST_F(MainThreadWatchTest, ALongBlockYieldsOneStallWithTheWholeDelay) {
    watch->beat();
    for (int beat = 0; beat < 40; ++beat) {
        clock->advance(0.05);
        watch->beat();  // a probe is in flight: nothing new leaves
    }
    EXPECT_EQ(main->pendingCount(), 1u);
    main->runUntilIdle();
    queue->runUntilIdle();
    ASSERT_EQ(watch->recent().size(), 1u);
    EXPECT_EQ(watch->recent()[0].json()["ms"], 2000);
    // Answered: the next beat sends a probe again.
    watch->beat();
    EXPECT_EQ(main->pendingCount(), 1u);
}

// A main thread waiting for events answers at once: no probe leaves until it handles one again.
TEST_F(MainThreadWatchTest, NoProbeLeavesWhileTheMainThreadWaitsForEvents) {
    watch->noteMainWaiting(true);
    for (int beat = 0; beat < 3; ++beat) {
        watch->beat();
        clock->advance(0.05);
    }
    EXPECT_EQ(main->pendingCount(), 0u);
    watch->noteMainWaiting(false);
    stallFor(0.4);
    ASSERT_EQ(watch->recent().size(), 1u) << "busy again: probed as before";
    EXPECT_NEAR(watch->recent()[0].duration, 0.4, 1e-9);
}

TEST_F(MainThreadWatchTest, AStallWithoutSectionsIsLoggedAndWrittenAsOneLine) {
    Log::Capture capture;
    const Clock::Date sentAt = clock->now();
    stallFor(0.3);
    EXPECT_EQ(capture.systemMessages(),
              (std::vector<std::string>{"main thread stalled 300 ms · no labelled section (UI drawing or unlabelled work)"}));
    const auto lines = fileLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], (json{{"at", text::iso8601(sentAt)}, {"ms", 300}, {"sections", json::array()}}));

    stallFor(0.4);
    EXPECT_EQ(fileLines().size(), 2u) << "later stalls are appended";
}

TEST_F(MainThreadWatchTest, SectionsThatOverlapTheStallAreNamed) {
    const auto early = watch->begin([] { return std::string("offerVerdict hiss"); });
    clock->advance(0.1);
    watch->end(early);
    clock->advance(2);  // ended 2 s before the stall began: not listed

    watch->beat();
    const auto inside = watch->begin([] { return std::string("handleRoviroSound horse_call"); });
    clock->advance(0.38);
    watch->end(inside);
    const auto running = watch->begin([] { return std::string("catchUp push"); });
    clock->advance(0.032);
    Log::Capture capture;
    main->runUntilIdle();
    queue->runUntilIdle();

    const auto stalls = watch->recent();
    ASSERT_EQ(stalls.size(), 1u);
    const auto& stall = stalls[0];
    EXPECT_EQ(stall.json()["sections"],
              (json::array({json{{"label", "handleRoviroSound horse_call"}, {"ms", 380}},
                           json{{"label", "catchUp push"}, {"ms", nullptr}}})));
    EXPECT_EQ(capture.systemMessages(), (std::vector<std::string>{
                                            "main thread stalled 412 ms · handleRoviroSound horse_call 380 ms, catchUp push (running)"}));
    watch->end(running);
}

TEST_F(MainThreadWatchTest, EndingTwiceStampsTheLaterTimeAndUnknownIdsChangeNothing) {
    const auto id = watch->begin([] { return std::string("work"); });
    clock->advance(0.1);
    watch->end(id);
    clock->advance(0.1);
    watch->end(id);
    watch->end(id + 100);
    const auto spans = watch->overlapping(clock->uptime() - 1, clock->uptime());
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_NEAR(*spans[0].seconds, 0.2, 1e-9);
}

TEST_F(MainThreadWatchTest, TheNewestFiftyStallsAreKept) {
    for (int index = 1; index <= 51; ++index) stallFor(0.3 + index * 0.001);
    const auto kept = watch->recent();
    ASSERT_EQ(kept.size(), 50u);
    EXPECT_EQ(kept.front().json()["ms"], 302);
    EXPECT_EQ(kept.back().json()["ms"], 351);
    EXPECT_EQ(fileLines().size(), 51u) << "the file keeps every stall";
}

}  // namespace
}  // namespace main_thread_watch_tests
}  // namespace burlix
