// The verdict list's play, stop and reveal with substitute services on a manual executor: which
// presses start, stop or abandon what, that late answers change nothing, that every hold taken is
// released once, and that both published values count every assignment.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Burlix/persistence/PersistenceFlush.h"
#include "Burlix/views/VerdictClipActions.h"
#include "Platform/Dispatch.h"
#include "support/CountingPublications.h"

namespace burlix {
namespace verdict_clip_actions_tests {
namespace {

namespace fs = std::filesystem;

struct FakePlayer final : ClipPlayback {
    bool starts = true;
    bool sounding = false;
    int stops = 0;
    double duration() const override { return 2.5; }
    double currentTime() const override { return 0; }
    bool isPlaying() const override { return sounding; }
    bool play() override { return sounding = starts; }
    void stop() override {
        ++stops;
        sounding = false;
    }
};

class VerdictClipActionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        MainActor::install(executor);
        PersistenceFlush::setBackgroundTarget(executor);
    }
    void TearDown() override {
        actions.reset();
        executor->runUntilIdle();
        PersistenceFlush::setBackgroundTarget(nullptr);
        MainActor::install(nullptr);
    }

    std::shared_ptr<VerdictClipActions> make() {
        VerdictClipActions::Services services;
        services.resolve = [this](const VerdictRecord& record) -> std::optional<fs::path> {
            ++resolved;
            auto found = places.find(record.sound);
            if (found == places.end()) return std::nullopt;
            return found->second;
        };
        services.exists = [this](const fs::path& url) { return present.contains(url.string()); };
        services.prepare = [this](const fs::path& url) -> std::shared_ptr<ClipPlayback> {
            prepared.push_back(url.string());
            if (!makesPlayer) return nullptr;
            last = std::make_shared<FakePlayer>();
            last->starts = playerStarts;
            return last;
        };
        services.show = [this](const fs::path& url) { shown.push_back(url.string()); };
        services.hold = [this](double duration) {
            EXPECT_EQ(duration, 2.5);
            holds.push_back(Uuid::random());
            return holds.back();
        };
        services.release = [this](const Uuid& id) { releases.push_back(id); };
        services.scheduleCheck = [this](std::function<void()> action) -> std::function<void()> {
            check = std::move(action);
            ++checksStarted;
            return [this] { ++checksCancelled; };
        };
        actions = VerdictClipActions::make(services, &counters);
        return actions;
    }
    // A record whose clip is found under `sound`'s place.
    static VerdictRecord recordOf(const std::string& sound) {
        VerdictRecord made;
        made.sound = sound;
        return made;
    }
    void clipAt(const std::string& sound, const std::string& path) {
        places[sound] = path;
        present.insert(path);
    }

    std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
    test::CountingPublications counters;
    std::shared_ptr<VerdictClipActions> actions;
    std::map<std::string, std::string> places;
    std::set<std::string> present;
    bool makesPlayer = true;
    bool playerStarts = true;
    std::shared_ptr<FakePlayer> last;
    int resolved = 0;
    std::vector<std::string> prepared;
    std::vector<std::string> shown;
    std::vector<Uuid> holds;
    std::vector<Uuid> releases;
    std::function<void()> check;
    int checksStarted = 0;
    int checksCancelled = 0;
};

TEST_F(VerdictClipActionsTest, APressPlaysWithAHoldAndTheEndReleasesItOnce) {
    auto a = make();
    clipAt("a", "/clips/a.flac");
    const VerdictRecord record = recordOf("a");
    a->play(record);
    EXPECT_EQ(*a->pending, record.id());
    executor->runUntilIdle();
    EXPECT_FALSE(a->pending->has_value());
    EXPECT_EQ(*a->playing, record.id());
    ASSERT_EQ(holds.size(), 1u);
    EXPECT_EQ(a->clips.at(record.id()), "/clips/a.flac");

    check();  // still sounding: nothing
    EXPECT_EQ(*a->playing, record.id());
    last->sounding = false;  // the clip ended by itself
    check();
    EXPECT_FALSE(a->playing->has_value());
    EXPECT_EQ(releases, holds);
    EXPECT_EQ(checksCancelled, 1);
    check();  // a retired check does nothing
    EXPECT_EQ(releases.size(), 1u);
}

TEST_F(VerdictClipActionsTest, PressesOnWaitingAndSoundingRowsAndOnOtherRows) {
    auto a = make();
    clipAt("a", "/clips/a.flac");
    clipAt("b", "/clips/b.flac");
    const VerdictRecord rowA = recordOf("a");
    const VerdictRecord rowB = recordOf("b");

    // A then B before A's clip is found: A never sounds.
    a->play(rowA);
    a->play(rowB);
    EXPECT_EQ(*a->pending, rowB.id());
    executor->runUntilIdle();
    EXPECT_EQ(*a->playing, rowB.id());
    EXPECT_EQ(holds.size(), 1u);

    // Pressing the sounding row stops it and releases its hold.
    a->play(rowB);
    EXPECT_FALSE(a->playing->has_value());
    EXPECT_EQ(releases, holds);
    EXPECT_EQ(last->stops, 1);

    // Twice quickly on one row: the second press cancels, nothing sounds.
    a->play(rowA);
    a->play(rowA);
    executor->runUntilIdle();
    EXPECT_FALSE(a->playing->has_value());
    EXPECT_FALSE(a->pending->has_value());
    EXPECT_EQ(holds.size(), 1u);
}

TEST_F(VerdictClipActionsTest, FailuresLeaveTheRowIdle) {
    auto a = make();
    const VerdictRecord row = recordOf("a");

    // Not found: no entry, nothing prepared, held or shown.
    a->clips[row.id()] = "/clips/stale.flac";
    a->play(row);
    executor->runUntilIdle();
    EXPECT_FALSE(a->pending->has_value());
    EXPECT_FALSE(a->clips.contains(row.id()));
    EXPECT_TRUE(prepared.empty());
    a->reveal(row);
    executor->runUntilIdle();
    EXPECT_TRUE(shown.empty());
    EXPECT_TRUE(holds.empty());

    // No player: the URL stays known.
    clipAt("a", "/clips/a.flac");
    makesPlayer = false;
    a->play(row);
    executor->runUntilIdle();
    EXPECT_FALSE(a->playing->has_value());
    EXPECT_EQ(a->clips.at(row.id()), "/clips/a.flac");

    // play() refuses: one hold, one release, the same id.
    makesPlayer = true;
    playerStarts = false;
    a->play(row);
    executor->runUntilIdle();
    EXPECT_FALSE(a->playing->has_value());
    ASSERT_EQ(holds.size(), 1u);
    EXPECT_EQ(releases, holds);
    EXPECT_EQ(checksStarted, 0);
}

TEST_F(VerdictClipActionsTest, AMovedClipIsFoundAgainAndRevealKeepsAnotherClipSounding) {
    auto a = make();
    clipAt("a", "/clips/new-a.flac");
    clipAt("b", "/clips/b.flac");
    const VerdictRecord rowA = recordOf("a");
    const VerdictRecord rowB = recordOf("b");
    a->clips[rowA.id()] = "/clips/old-a.flac";  // moved since the load
    a->play(rowB);
    executor->runUntilIdle();
    a->reveal(rowA);
    executor->runUntilIdle();
    EXPECT_EQ(shown, (std::vector<std::string>{"/clips/new-a.flac"}));
    EXPECT_EQ(a->clips.at(rowA.id()), "/clips/new-a.flac");
    EXPECT_EQ(*a->playing, rowB.id());

    // A reveal abandons a waiting row.
    a->stop();
    a->play(rowA);
    a->reveal(rowB);
    executor->runUntilIdle();
    EXPECT_FALSE(a->playing->has_value());
    EXPECT_FALSE(a->pending->has_value());
}

TEST_F(VerdictClipActionsTest, ReleasingTheObjectWhileSoundingEndsEverythingAndCountsStay) {
    auto a = make();
    clipAt("a", "/clips/a.flac");
    a->play(recordOf("a"));
    executor->runUntilIdle();
    auto player = last;
    // Assignments so far: pending set, pending and playing cleared by stop(), pending cleared by the
    // answer, playing set.
    EXPECT_EQ(counters.count("VerdictClipActions.pending"), 3u);
    EXPECT_EQ(counters.count("VerdictClipActions.playing"), 2u);
    a.reset();
    actions.reset();
    EXPECT_EQ(player->stops, 1);
    EXPECT_EQ(releases, holds);
    EXPECT_EQ(checksCancelled, 1);
    EXPECT_EQ(counters.count("VerdictClipActions.playing"), 2u);  // nothing published at the end
    check();  // the object is gone: nothing happens
}

}  // namespace
}  // namespace verdict_clip_actions_tests
}  // namespace burlix
