#include "Platform/FolderWatch.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/XAttr.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace folder_watch_tests {
namespace {

namespace fs = std::filesystem;

struct Event {
    std::string path;
    std::uint32_t flags;
    std::uint64_t id;
};

// Collects the batches a watch hands over; waits (bounded) for the event a test expects.
class Collector {
public:
    FolderWatch::Handler handler() {
        return [this](const std::vector<std::string>& paths, const std::vector<std::uint32_t>& flags,
                      const std::vector<std::uint64_t>& ids) {
            std::lock_guard lock(mutex_);
            EXPECT_EQ(paths.size(), flags.size());
            EXPECT_EQ(paths.size(), ids.size());
            for (std::size_t index = 0; index < paths.size(); ++index) events_.push_back({paths[index], flags[index], ids[index]});
            ++batches_;
            changed_.notify_all();
        };
    }

    // The first event (from the `from`th on) for `path` whose flags include `flags`.
    std::optional<Event> waitFor(const fs::path& path, std::uint32_t flags, std::size_t from = 0) {
        std::unique_lock lock(mutex_);
        std::optional<Event> found;
        changed_.wait_for(lock, std::chrono::seconds(20), [&] {
            for (std::size_t index = from; index < events_.size(); ++index) {
                const Event& event = events_[index];
                if (event.path == path.string() && (event.flags & flags) == flags) {
                    found = event;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // Waits (bounded) until more than `count` events have come.
    std::vector<Event> waitForMoreThan(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return events_.size() > count; });
        return events_;
    }

    std::vector<Event> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    int batches_ = 0;
};

std::unique_ptr<FolderWatch> watch(const fs::path& root, Collector& collector, std::uint64_t since = FolderWatch::sinceNow) {
    auto started = FolderWatch::start({root, since, 0}, collector.handler());
    EXPECT_TRUE(started) << (started ? "" : started.error().describe());
    return started ? std::move(*started) : nullptr;
}

TEST(FolderWatch, ReportsTagsWritesMovesRemovalsAndFilesInNewNestedFolders) {
    test::TempDir root("watch");
    test::requireUserXattrs(root.path());
    test::writeFile(root / "tagged.flac", "audio");
    test::writeFile(root / "old name.flac", "audio");
    test::writeFile(root / "doomed.flac", "audio");
    fs::create_directories(root / "existing");
    Collector collector;
    auto watcher = watch(root.path(), collector);
    ASSERT_TRUE(watcher);

    ASSERT_TRUE(XAttr::set(root / "tagged.flac", "com.apple.metadata:_kMDItemUserTags", "tags"));
    test::writeFile(root / "existing" / "written.flac", "new audio");
    fs::rename(root / "old name.flac", root / "new name.flac");
    fs::remove(root / "doomed.flac");
    // Files made at once in folders made at once: some land before their folder is watched.
    fs::create_directories(root / "2026-01-02" / "Horse Singles");
    test::writeFile(root / "2026-01-02" / "Horse Singles" / "call.flac", "audio");

    struct Expected {
        fs::path path;
        std::uint32_t flags;
    };
    const std::vector<Expected> expected = {
        {root / "tagged.flac", FolderWatch::itemXattrMod | FolderWatch::itemIsFile},
        {root / "existing" / "written.flac", FolderWatch::itemModified | FolderWatch::itemIsFile},
        {root / "old name.flac", FolderWatch::itemRenamed},
        {root / "new name.flac", FolderWatch::itemRenamed | FolderWatch::itemIsFile},
        {root / "doomed.flac", FolderWatch::itemRemoved},
        {root / "2026-01-02", FolderWatch::itemCreated | FolderWatch::itemIsDir},
        {root / "2026-01-02" / "Horse Singles" / "call.flac", FolderWatch::itemIsFile},
    };
    for (const Expected& e : expected) EXPECT_TRUE(collector.waitFor(e.path, e.flags)) << e.path;

    // Ids only grow, also across batches.
    const auto events = collector.events();
    for (std::size_t index = 1; index < events.size(); ++index) EXPECT_LT(events[index - 1].id, events[index].id);

    // A folder that keeps being used after its creation stays watched.
    test::writeFile(root / "2026-01-02" / "Horse Singles" / "second.flac", "audio");
    EXPECT_TRUE(collector.waitFor(root / "2026-01-02" / "Horse Singles" / "second.flac", FolderWatch::itemModified));
    watcher->stop();
}

// The clips folder leaves its place and a folder comes back there (the same one, another one,
// after a file stood there meanwhile): the watch follows what is at the root's path, so a
// retag made afterwards is reported.
TEST(FolderWatch, ARootThatLeavesAndComesBackIsWatchedAgain) {
    test::TempDir parent("watch-parent");
    test::requireUserXattrs(parent.path());
    const fs::path root = parent / "Clips";
    fs::create_directories(root / "day");
    Collector collector;
    auto watcher = watch(root, collector);
    ASSERT_TRUE(watcher);
    struct Case {
        const char* name;
        std::function<void()> leaveAndComeBack;
    };
    const std::vector<Case> cases = {
        {"moved away and put back",
         [&] {
             fs::rename(root, parent / "away");
             fs::rename(parent / "away", root);
         }},
        {"replaced by another folder",
         [&] {
             fs::rename(root, parent / "old");
             fs::create_directories(root / "day");
         }},
        {"replaced by a file, then put back",
         [&] {
             fs::rename(root, parent / "aside");
             test::writeFile(root, "not a folder");
             fs::remove(root);
             fs::rename(parent / "aside", root);
         }},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = collector.events().size();
        c.leaveAndComeBack();
        ASSERT_TRUE(collector.waitFor(root, FolderWatch::rootChanged | FolderWatch::itemCreated, before));
        const fs::path clip = root / "day" / ("clip " + std::to_string(++index) + ".flac");
        test::writeFile(clip, "audio");
        ASSERT_TRUE(collector.waitFor(clip, FolderWatch::itemIsFile, before));
        ASSERT_TRUE(XAttr::set(clip, "com.apple.metadata:_kMDItemUserTags", "tags"));
        EXPECT_TRUE(collector.waitFor(clip, FolderWatch::itemXattrMod, before));
    }
    watcher->stop();
}

TEST(FolderWatch, AStartFromAStoredIdReplaysWhatChangedSinceThenOnceAndSaysSo) {
    test::TempDir root("watch");
    fs::create_directories(root / "day");
    test::writeFile(root / "day" / "before.flac", "audio");
    std::uint64_t lastSeen = 0;
    {
        Collector collector;
        auto watcher = watch(root.path(), collector);
        ASSERT_TRUE(watcher);
        test::writeFile(root / "day" / "seen.flac", "audio");
        auto seen = collector.waitFor(root / "day" / "seen.flac", FolderWatch::itemModified);
        ASSERT_TRUE(seen);
        lastSeen = seen->id;
    }
    // While nothing watches.
    test::writeFile(root / "day" / "while stopped.flac", "audio");

    struct Case {
        const char* name;
        std::uint64_t since;
        bool replaysTheChange;
    };
    const Case cases[] = {
        {"from the last id handled", lastSeen, true},
        {"from long ago", 1, true},
        {"from an id still to come", FolderWatch::currentEventID() + 3'600'000'000ull, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Collector collector;
        auto watcher = watch(root.path(), collector, c.since);
        ASSERT_TRUE(watcher);
        auto done = collector.waitFor(root.path(), FolderWatch::historyDone);
        ASSERT_TRUE(done);
        watcher->stop();
        const auto events = collector.events();
        const auto replayed = std::ranges::find_if(events, [&](const Event& e) {
            return e.path == (root / "day" / "while stopped.flac").string();
        });
        EXPECT_EQ(replayed != events.end(), c.replaysTheChange);
        if (replayed != events.end()) {
            EXPECT_LT(replayed->id, done->id) << "the history ends the replay";
        }
        EXPECT_EQ(std::ranges::count_if(events, [](const Event& e) { return (e.flags & FolderWatch::historyDone) != 0; }), 1);
    }
}

TEST(FolderWatch, AnOverflowRescansFromTheLastIdSent) {
    test::TempDir root("watch");
    Collector collector;
    auto watcher = watch(root.path(), collector);
    ASSERT_TRUE(watcher);
    test::writeFile(root / "first.flac", "audio");
    ASSERT_TRUE(collector.waitFor(root / "first.flac", FolderWatch::itemModified));
    const std::size_t before = collector.events().size();
    // A change the watch is never told of stands for one whose event the kernel dropped: bytes
    // written to a file still open raise no event the watch asks for, yet change its status
    // after the last batch was sent, however late the watch read that batch.
    const fs::path unreported = root / "unreported.flac";
    const int descriptor = ::open(unreported.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(descriptor, 0);
    const auto created = collector.waitFor(unreported, FolderWatch::itemCreated, before);
    ASSERT_TRUE(created);
    const std::size_t afterCreation = collector.events().size();
    ASSERT_EQ(::write(descriptor, "audio", 5), 5);
    watcher->simulateOverflow();
    // The rescan reports what changed since the last batch, so events the kernel dropped are
    // not lost.
    EXPECT_TRUE(collector.waitFor(unreported, FolderWatch::itemModified, afterCreation));
    ::close(descriptor);
}

TEST(FolderWatch, ARootThatCannotBeWatchedFailsTheStart) {
    test::TempDir root("watch");
    test::writeFile(root / "file", "x");
    fs::create_symlink(root.path(), root / "link");
    struct Case {
        fs::path root;
        int error;
    };
    for (const Case& c : {Case{root / "missing", ENOENT}, Case{root / "file", ENOTDIR}, Case{root / "link", ENOTDIR}}) {
        auto started = FolderWatch::start({c.root, FolderWatch::sinceNow, 0}, [](auto&, auto&, auto&) {});
        ASSERT_FALSE(started) << c.root;
        EXPECT_EQ(started.error().code, c.error) << c.root;
    }
}

// A stopped watch writes to none of its descriptors again, whether stopped once more, asked to
// rescan or destroyed: by then their numbers may name other files of the process.
TEST(FolderWatch, AStoppedWatchNeverWritesToTheDescriptorsItClosed) {
    test::TempDir root("watch");
    test::TempDir other("files");
    auto started = FolderWatch::start({root.path(), FolderWatch::sinceNow, 0}, [](auto&, auto&, auto&) {});
    ASSERT_TRUE(started);
    (*started)->stop();
    // New files take the lowest free numbers: the ones the watch has just closed among them.
    std::vector<int> files;
    for (int index = 0; index < 4; ++index) {
        files.push_back(::open((other / std::to_string(index)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_GE(files.back(), 0);
    }
    (*started)->simulateOverflow();
    (*started)->stop();
    started->reset();
    for (int index = 0; index < 4; ++index) {
        EXPECT_EQ(fs::file_size(other / std::to_string(index)), 0u) << "descriptor " << files[index];
        ::close(files[index]);
    }
}

TEST(FolderWatch, TheHandlerMayStopTheWatch) {
    test::TempDir root("watch");
    std::mutex mutex;
    std::condition_variable changed;
    bool handled = false;
    FolderWatch* self = nullptr;
    auto started = FolderWatch::start({root.path(), FolderWatch::sinceNow, 0}, [&](auto&, auto&, auto&) {
        self->stop();
        std::lock_guard lock(mutex);
        handled = true;
        changed.notify_all();
    });
    ASSERT_TRUE(started);
    self = started->get();
    test::writeFile(root / "a.flac", "audio");
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return handled; }));
    lock.unlock();
    started->reset();  // joins the ended thread
}

}  // namespace
}  // namespace folder_watch_tests
}  // namespace burlix
