#include "Burlix/clips/ClipMetadataWatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "Burlix/clips/ClipMetadataSync.h"
#include "Platform/FolderWatch.h"
#include "Platform/Log.h"
#include "Platform/UserDefaults.h"
#include "Platform/XAttr.h"
#include "tests/support/HelperProcess.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace clip_metadata_watcher_tests {
namespace {

namespace fs = std::filesystem;

struct Scheduled {
    std::string clip;
    std::string reason;
    bool observeTags;
    friend bool operator==(const Scheduled&, const Scheduled&) = default;
};

// What reaches the metadata sync, with a bounded wait for the request a test expects.
class SyncRecorder {
public:
    SyncRecorder() {
        ClipMetadataSync::scheduler = [this](const fs::path& clip, const std::string& reason, bool observeTags) {
            std::lock_guard lock(mutex_);
            requests_.push_back({clip.string(), reason, observeTags});
            changed_.notify_all();
        };
    }
    ~SyncRecorder() { ClipMetadataSync::scheduler = {}; }

    bool waitFor(const Scheduled& expected) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20),
                                 [&] { return std::ranges::find(requests_, expected) != requests_.end(); });
    }
    std::vector<Scheduled> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Scheduled> requests_;
};

// Waits (bounded) until `condition` holds, yielding meanwhile.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// A fresh process that watches a folder through the shared watcher and ends while the watch
// runs; its exit handler, registered before the watcher is first used (so run after the statics
// made later are destroyed), still stops the watcher and flushes its cursor, as a late quit
// step or a thread would: 0 when the flush answers.
const bool watcherAtExitRegistered = test::HelperProcess::add("clip-watcher-at-exit", [](const std::vector<std::string>& arguments) {
    static fs::path root;
    root = arguments.at(0);
    std::atexit([] {
        ClipMetadataWatcher& watcher = ClipMetadataWatcher::shared();
        watcher.stop();
        auto flushed = std::make_shared<std::promise<void>>();
        auto target = std::make_shared<ThreadExecutor>("clip-watcher-at-exit");
        watcher.flushPersistence(target, [flushed] { flushed->set_value(); });
        const bool answered = flushed->get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        std::_Exit(answered && watcher.status()["running"] == false ? 0 : 5);
    });
    ClipMetadataWatcher::shared().start(root, false, 0.05);
    const bool running = eventually([] { return ClipMetadataWatcher::shared().status()["running"] == true; });
    return running ? 4 : 3;  // the exit handler decides
});

TEST(ClipMetadataWatcher, TheSharedWatcherOutlivesTheProcesssStatics) {
    ASSERT_TRUE(watcherAtExitRegistered);
    test::TempDir root("watched");
    test::HelperProcess helper("clip-watcher-at-exit", {root.path().string()});
    ASSERT_TRUE(helper.started());
    EXPECT_EQ(helper.wait(), 0);
}

TEST(ClipMetadataWatcher, EventPathsBecomeClipsOnlyOutsideHiddenAndProtectedPlaces) {
    const fs::path root = "/clips/2026-01-02";
    struct Case {
        fs::path path;
        std::optional<fs::path> clip;
    };
    const Case cases[] = {
        {root / "10-00-00 pop.flac", root / "10-00-00 pop.flac"},
        {root / "10-00-00 pop.FLAC", root / "10-00-00 pop.FLAC"},
        {root / ".metadata" / "10-00-00 pop.json", root / "10-00-00 pop.flac"},
        {root / ".capture-staging" / "a.flac", std::nullopt},
        {root / ".pending" / "a.flac", std::nullopt},
        {root / ".untrimmed" / "a.flac", std::nullopt},
        {root / ".hidden.flac", std::nullopt},
        {root / "notes.txt", std::nullopt},
        {root / "stray.json", std::nullopt},
        {root / ".metadata" / ".tags.lock", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ClipMetadataWatcher::clip(c.path.string()), c.clip) << c.path;
}

TEST(ClipMetadataWatcher, ABatchSchedulesEachClipAndStoresItsLargestIdEvenOfTheHistoryMarker) {
    SyncRecorder sync;
    std::vector<std::uint64_t> stored;
    ClipMetadataWatcher watcher(1, [&](std::uint64_t id) { stored.push_back(id); return true; },
                                [](auto&&...) { return nullptr; });
    const fs::path day = "/clips/2026-01-02";
    watcher.handle({(day / "a.flac").string(), (day / ".metadata/b.json").string(), (day / "c.txt").string(), day.string()},
                   {FolderWatch::itemXattrMod, FolderWatch::itemModified, FolderWatch::itemModified, FolderWatch::historyDone},
                   {5, 7, 6, 9}, true, true);
    EXPECT_EQ(sync.requests(), (std::vector<Scheduled>{{(day / "a.flac").string(), "watch", true},
                                                        {(day / "b.flac").string(), "watch", false}}))
        << "a sidecar's change never asks for a tag observation";
    EXPECT_EQ(stored, std::vector<std::uint64_t>{9});

    stored.clear();
    watcher.handle({(day / "a.flac").string()}, {FolderWatch::itemXattrMod}, {11}, false, false);
    EXPECT_TRUE(stored.empty()) << "ids not kept";
    EXPECT_EQ(sync.requests().back(), (Scheduled{(day / "a.flac").string(), "watch", false}));
}

// A saved clip brings several events into one batch (its file, each rewrite of its sidecar, its
// comment): the clip goes on once, observed when any of its events was its own file.
TEST(ClipMetadataWatcher, AClipNamedSeveralTimesInABatchGoesOnOnceInTheOrderFirstSeen) {
    const fs::path day = "/clips/2026-01-02";
    struct Case {
        const char* name;
        std::vector<fs::path> paths;
        std::vector<Scheduled> scheduled;
    };
    const std::string a = (day / "a.flac").string(), b = (day / "b.flac").string();
    const std::vector<Case> cases = {
        {"the file, then its sidecar, then the file again",
         {day / "a.flac", day / ".metadata/a.json", day / "b.flac", day / "a.flac"},
         {{a, "watch", true}, {b, "watch", true}}},
        {"the sidecar before the file", {day / ".metadata/a.json", day / ".metadata/b.json", day / "a.flac"},
         {{a, "watch", true}, {b, "watch", false}}},
        {"only its sidecar, replaced again and again", {day / ".metadata/a.json", day / ".metadata/a.json", day / ".metadata/a.json"},
         {{a, "watch", false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyncRecorder sync;
        ClipMetadataWatcher watcher(1, [](std::uint64_t) { return true; }, [](auto&&...) { return nullptr; });
        std::vector<std::string> paths;
        std::vector<std::uint32_t> flags;
        std::vector<std::uint64_t> ids;
        for (const fs::path& path : c.paths) {
            paths.push_back(path.string());
            flags.push_back(FolderWatch::itemModified);
            ids.push_back(ids.size() + 1);
        }
        watcher.handle(paths, flags, ids, false, true);
        EXPECT_EQ(sync.requests(), c.scheduled);
    }
}

TEST(ClipMetadataWatcher, ARetaggedClipOnDiskIsScheduledWithOrWithoutObservation) {
    test::TempDir root("watched");
    test::requireUserXattrs(root.path());
    const fs::path clip = root / "2026-01-02" / "call.flac";
    fs::create_directories(clip.parent_path());
    test::writeFile(clip, "audio");
    SyncRecorder sync;
    for (const bool observe : {false, true}) {
        SCOPED_TRACE(observe);
        ClipMetadataWatcher watcher(10, [](std::uint64_t) { return true; }, ClipMetadataWatcher::makeWatch);
        watcher.start(root.path(), false, 0, observe);
        ASSERT_TRUE(eventually([&] { return watcher.status()["running"] == true; }));
        ASSERT_TRUE(XAttr::set(clip, "com.apple.metadata:_kMDItemUserTags", observe ? "tags" : "other tags"));
        EXPECT_TRUE(sync.waitFor({clip.string(), "watch", observe}));
        watcher.stop();
    }
}

TEST(ClipMetadataWatcher, TheSettingsDecideWhetherTheWatchRuns) {
    UserDefaults& defaults = UserDefaults::standard();
    ClipMetadataWatcher watcher(10, [](std::uint64_t) { return true; }, ClipMetadataWatcher::makeWatch);
    struct Case {
        std::optional<bool> sync;
        std::optional<bool> observe;
        bool running;
    };
    const Case cases[] = {
        {true, false, true},
        {false, std::nullopt, true},  // observation is on unless turned off
        {false, true, true},
        {false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sync.value_or(false) << " " << c.observe.value_or(true));
        ASSERT_TRUE(defaults.set("flacMetadataSync", *c.sync));
        if (c.observe) {
            ASSERT_TRUE(defaults.set("observeExternalClipTags", *c.observe));
        } else {
            defaults.remove("observeExternalClipTags");
        }
        watcher.apply();
        EXPECT_TRUE(eventually([&] { return watcher.status()["running"] == c.running; }));
        EXPECT_EQ(watcher.status(), (json::Value{{"running", c.running}, {"unavailable", 0}, {"error", ""}}));
    }
    EXPECT_TRUE(fs::is_directory(ClipMetadataWatcher::clipsRoot())) << "the clips folder is made when missing";
}

TEST(ClipMetadataWatcher, AStartSlowerThanItsTimeoutIsUnavailableAndItsLateWatchIsStopped) {
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    bool lateStopped = false;
    Log::Capture log;
    {
        ClipMetadataWatcher watcher(0.05, [](std::uint64_t) { return true; }, [&](auto&&...) {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return release; });
            return std::make_shared<ClipMetadataWatcher::Watch>(ClipMetadataWatcher::Watch{[&] {
                std::lock_guard stopped(mutex);
                lateStopped = true;
                changed.notify_all();
            }});
        });
        watcher.start("/nowhere", false, 0, true);
        ASSERT_TRUE(eventually([&] { return watcher.status()["unavailable"] == 1; }));
        EXPECT_EQ(watcher.status(), (json::Value{{"running", false}, {"unavailable", 1}, {"error", "clip watcher unavailable"}}));
        watcher.start("/nowhere", false, 0, true);
        EXPECT_EQ(watcher.status()["unavailable"], 1) << "the old start is still under way";
        {
            std::lock_guard lock(mutex);
            release = true;
        }
        changed.notify_all();
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return lateStopped; }));
    }
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[Burlix] clip watcher unavailable count=1"});
}

TEST(ClipMetadataWatcher, AfterARestartChangesMadeMeanwhileAreScheduled) {
    test::TempDir root("watched");
    const fs::path day = root / "2026-01-02";
    fs::create_directories(day);
    SyncRecorder sync;
    std::mutex mutex;
    std::optional<std::uint64_t> storedID;
    auto writer = [&](std::uint64_t id) {
        std::lock_guard lock(mutex);
        storedID = id;
        EXPECT_TRUE(UserDefaults::standard().set(ClipMetadataWatcher::eventIDKey, static_cast<std::int64_t>(id)));
        return true;
    };
    {
        ClipMetadataWatcher first(10, writer, ClipMetadataWatcher::makeWatch);
        first.start(root.path(), true, 0, false);
        ASSERT_TRUE(eventually([&] { return first.status()["running"] == true; }));
        test::writeFile(day / "before.flac", "audio");
        ASSERT_TRUE(sync.waitFor({(day / "before.flac").string(), "watch", false}));
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(mutex);
            return storedID.has_value();
        }));
        first.stop();
    }
    test::writeFile(day / "while away.flac", "audio");
    ClipMetadataWatcher second(10, writer, ClipMetadataWatcher::makeWatch);
    second.start(root.path(), true, 0, false);
    EXPECT_TRUE(sync.waitFor({(day / "while away.flac").string(), "watch", false}));
    second.stop();
}

// Clips saved one after another arrive in batches of their own; each store of the event id
// rewrites the whole defaults file. A burst stores the id once, then the newest id when the
// watcher is flushed at quit, and a restart resumes from there. After a crash (no flush) the
// restart looks again at the clips since the last store, and loses none.
TEST(ClipMetadataWatcher, ABurstOfClipsStoresTheEventIDOnceAndARestartResumes) {
    UserDefaults& defaults = UserDefaults::standard();
    constexpr int burst = 24;
    for (const bool flushed : {true, false}) {
        SCOPED_TRACE(flushed ? "flushed at quit" : "crashed");
        test::TempDir root("watched");
        const fs::path day = root / "2026-01-02";
        fs::create_directories(day);
        ASSERT_TRUE(defaults.remove(ClipMetadataWatcher::eventIDKey));
        std::atomic<int> stores = 0;
        const auto writer = [&](std::uint64_t id) {
            ++stores;
            return ClipMetadataWatcher::storeEventID(id, [] { return std::int64_t{0}; });
        };
        const auto clip = [&](int index) { return day / fmt::format("{:02} pop.flac", index); };
        std::uint64_t beforeLastClip = 0;
        {
            SyncRecorder sync;
            ClipMetadataWatcher first(10, writer, ClipMetadataWatcher::makeWatch, 3600);
            first.start(root.path(), true, 0, false);
            ASSERT_TRUE(eventually([&] { return first.status()["running"] == true; }));
            for (int index = 0; index < burst; ++index) {
                beforeLastClip = FolderWatch::currentEventID();
                test::writeFile(clip(index), "audio");
                ASSERT_TRUE(sync.waitFor({clip(index).string(), "watch", false}));
            }
            first.stop();
            EXPECT_EQ(stores, 1) << "the first batch's id only, however many batches followed";
            EXPECT_LT(defaults.integer(ClipMetadataWatcher::eventIDKey).value_or(0), std::int64_t(beforeLastClip));
            if (flushed) {
                std::latch done(1);
                const auto target = std::make_shared<ThreadExecutor>("flush target");
                first.flushPersistence(target, [&done] { done.count_down(); });
                done.wait();
                EXPECT_EQ(stores, 2) << "the newest id, stored by the flush";
                EXPECT_GE(defaults.integer(ClipMetadataWatcher::eventIDKey).value_or(0), std::int64_t(beforeLastClip))
                    << "the restart resumes after the burst";
            }
        }

        test::writeFile(day / "while away.flac", "audio");
        SyncRecorder sync;
        ClipMetadataWatcher second(10, writer, ClipMetadataWatcher::makeWatch, 3600);
        second.start(root.path(), true, 0, false);
        EXPECT_TRUE(sync.waitFor({(day / "while away.flac").string(), "watch", false}));
        if (!flushed) {
            for (int index = 1; index < burst; ++index) EXPECT_TRUE(sync.waitFor({clip(index).string(), "watch", false})) << index;
        }
        second.stop();
    }
}

TEST(ClipMetadataWatcher, TurningSyncOffEmptiesTheSyncQueueAndKeepsWatchingForTags) {
    UserDefaults& defaults = UserDefaults::standard();
    ClipMetadataWatcher watcher(10, [](std::uint64_t) { return true; }, [](auto&&...) {
        return std::make_shared<ClipMetadataWatcher::Watch>(ClipMetadataWatcher::Watch{[] {}});
    });
    ASSERT_TRUE(defaults.set("flacMetadataSync", true));
    ASSERT_TRUE(defaults.set("observeExternalClipTags", true));
    // Queued for a drain far in the future, so that only `apply` can empty the queue here.
    ClipMetadataSync::enqueue("/clips/2026-01-02/a.flac", "tags", 3600);
    ClipMetadataSync::enqueue("/clips/2026-01-02/b.flac", "sidecar", 3600);
    watcher.apply();
    EXPECT_EQ(ClipMetadataSync::queuedCount(), 2u) << "sync on: the queue stays";

    ASSERT_TRUE(defaults.set("flacMetadataSync", false));
    watcher.apply();
    EXPECT_EQ(ClipMetadataSync::queuedCount(), 0u);
    EXPECT_TRUE(eventually([&] { return watcher.status()["running"] == true; })) << "tags are still observed";
}

TEST(ClipMetadataWatcher, AFailedCheckpointKeepsTheStoredIdSoTheBatchReplays) {
    UserDefaults& defaults = UserDefaults::standard();
    struct Case {
        std::int64_t unsaved;  // what the journal's checkpoint reports
        bool stored;
        std::int64_t id;
    };
    ASSERT_TRUE(defaults.set(ClipMetadataWatcher::eventIDKey, std::int64_t{5}));
    for (const Case& c : {Case{1, false, 5}, Case{-1, false, 5}, Case{0, true, 9}}) {
        SCOPED_TRACE(c.unsaved);
        EXPECT_EQ(ClipMetadataWatcher::storeEventID(9, [&] { return c.unsaved; }), c.stored);
        EXPECT_EQ(defaults.integer(ClipMetadataWatcher::eventIDKey), c.id);
    }

    // On disk: a batch whose checkpoint failed is delivered again by the next watch.
    test::TempDir root("watched");
    const fs::path clip = root / "2026-01-02" / "call.flac";
    fs::create_directories(clip.parent_path());
    test::writeFile(clip, "audio");
    ASSERT_TRUE(defaults.set(ClipMetadataWatcher::eventIDKey, std::int64_t{1}));
    for (const std::int64_t unsaved : {std::int64_t{1}, std::int64_t{0}}) {
        SCOPED_TRACE(unsaved);
        SyncRecorder sync;
        std::mutex mutex;
        std::condition_variable changed;
        bool written = false;
        ClipMetadataWatcher watcher(10, [&](std::uint64_t id) {
            const bool stored = ClipMetadataWatcher::storeEventID(id, [&] { return unsaved; });
            std::lock_guard lock(mutex);
            written = true;
            changed.notify_all();
            return stored;
        }, ClipMetadataWatcher::makeWatch);
        watcher.start(root.path(), true, 0, false);
        EXPECT_TRUE(sync.waitFor({clip.string(), "watch", false})) << "replayed from the stored id";
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return written; }));
        }
        watcher.stop();
        if (unsaved != 0) {
            EXPECT_EQ(defaults.integer(ClipMetadataWatcher::eventIDKey), 1);
        }
    }
    EXPECT_GT(defaults.integer(ClipMetadataWatcher::eventIDKey).value_or(0), 1) << "stored once the checkpoint held";
}

}  // namespace
}  // namespace clip_metadata_watcher_tests
}  // namespace burlix
