// The verdict monitor over a fake reader and fake notices, on a manual main actor.
#include <gtest/gtest.h>

#include <latch>
#include <memory>

#include "Burlix/models/ShadowVerdictMonitor.h"
#include "Platform/Dispatch.h"

namespace burlix::ShadowVerdictMonitorTests_tests {

using Counts = ShadowVerdictMonitor::Counts;

ShadowScoreboard boardOf(const std::string& sound) {
    ShadowScoreboard board;
    board.disagreements.push_back({sound, ShadowPairing::Outcome::liveOnly, "/clips/" + sound + ".flac", std::nullopt});
    return board;
}

class ShadowVerdictMonitorTest : public ::testing::Test {
protected:
    struct Read {
        ShadowScoreboard board;
        std::function<void(Counts)> done;
    };
    void SetUp() override { MainActor::install(main); }
    void TearDown() override {
        monitor.reset();
        main->runUntilIdle();
        MainActor::install(nullptr);
    }
    std::shared_ptr<ShadowVerdictMonitor> make() {
        ShadowVerdictMonitor::Notifications notices;
        notices.observe = [this](std::function<void()> observer) {
            this->observer = std::move(observer);
            return std::uint64_t{7};
        };
        notices.remove = [this](std::uint64_t token) { removed.push_back(token); };
        return ShadowVerdictMonitor::make(notices, [this](ShadowScoreboard board, std::function<void(Counts)> done) {
            reads.push_back({std::move(board), std::move(done)});
        });
    }
    // Finishes the oldest read still open with `live` right answers for its board's sound.
    void finishRead(std::int64_t live) {
        ASSERT_FALSE(reads.empty());
        Read read = std::move(reads.front());
        reads.erase(reads.begin());
        read.done({{read.board.disagreements.at(0).sound, {live, 0, 0}}});
        main->runUntilIdle();
    }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>(clock);
    std::function<void()> observer;
    std::vector<std::uint64_t> removed;
    std::vector<Read> reads;
    std::shared_ptr<ShadowVerdictMonitor> monitor;
};

TEST_F(ShadowVerdictMonitorTest, AWatchReadsAtOnceOnNoticesAndOnPollsOneReadAtATime) {
    monitor = make();
    // A notice before any watch does nothing.
    observer();
    main->runUntilIdle();
    EXPECT_TRUE(reads.empty());

    int published = 0;
    monitor->verdicts.subscribe([&](const Counts&) { ++published; });
    monitor->watch(boardOf("pop"), 2);
    EXPECT_EQ(published, 1) << "emptied at once";
    main->runUntilIdle();
    ASSERT_EQ(reads.size(), 1u);

    // Five notices during a read lead to one more read after it.
    for (int index = 0; index < 5; ++index) observer();
    main->runUntilIdle();
    EXPECT_EQ(reads.size(), 1u);
    finishRead(1);
    EXPECT_TRUE(monitor->verdicts->empty()) << "a result asked for again meanwhile is dropped";
    ASSERT_EQ(reads.size(), 1u);
    finishRead(1);
    EXPECT_EQ(monitor->verdicts->at("pop").liveRight, 1);
    EXPECT_EQ(published, 2);
    EXPECT_TRUE(reads.empty());

    // The poll reads again after the interval; an equal result publishes nothing.
    main->advance(2);
    ASSERT_EQ(reads.size(), 1u);
    finishRead(1);
    EXPECT_EQ(published, 2);
    main->advance(2);
    ASSERT_EQ(reads.size(), 1u);
    finishRead(3);
    EXPECT_EQ(monitor->verdicts->at("pop").liveRight, 3);
}

TEST_F(ShadowVerdictMonitorTest, ANewWatchDropsTheOldReadAndStopKeepsTheCounts) {
    monitor = make();
    monitor->watch(boardOf("pop"), 2);
    main->runUntilIdle();
    ASSERT_EQ(reads.size(), 1u);
    monitor->watch(boardOf("hiss"), 2);
    EXPECT_TRUE(monitor->verdicts->empty());
    main->runUntilIdle();
    EXPECT_EQ(reads.size(), 1u) << "the running loop reads the new board next";
    finishRead(5);  // the old board's result
    EXPECT_TRUE(monitor->verdicts->empty());
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads.front().board.disagreements.at(0).sound, "hiss");
    finishRead(2);
    EXPECT_EQ(monitor->verdicts->at("hiss").liveRight, 2);

    monitor->stop();
    EXPECT_FALSE(monitor->isWatching());
    observer();
    main->advance(10);
    EXPECT_TRUE(reads.empty()) << "idle: neither notices nor polls read";
    EXPECT_EQ(monitor->verdicts->at("hiss").liveRight, 2);

    monitor.reset();
    EXPECT_EQ(removed, std::vector<std::uint64_t>{7});
}

// The program's reader reads on the runner it is given (the settings window's threads), so the
// owner of those threads ending in the middle of a read waits for it: no read runs on into the
// exit, where the registries it uses are destroyed.
TEST_F(ShadowVerdictMonitorTest, TheProgramsReaderRunsOnThreadsWhoseOwnerWaitsForIt) {
    auto owner = std::make_unique<BackgroundThreads>();
    std::latch reading(1);
    std::latch release(1);
    monitor = ShadowVerdictMonitor::make({}, ShadowVerdictMonitor::defaultReader([&](std::function<void()> read) {
        owner->run([&, read = std::move(read)] {
            reading.count_down();
            release.wait();
            read();
        });
    }));
    monitor->watch(boardOf("pop"), 60);
    main->runUntilIdle();
    reading.wait();
    release.count_down();
    owner.reset();
    main->runUntilIdle();
    ASSERT_EQ(monitor->verdicts->count("pop"), 1u) << "the read had ended when its owner was gone";
    EXPECT_EQ(monitor->verdicts->at("pop").undecided, 1) << "a clip without a verdict";
}

}  // namespace burlix::ShadowVerdictMonitorTests_tests
