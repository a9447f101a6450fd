#pragma once
// FolderWatch: a stream of changes below one folder, for keeping clips in step with what other
// programs do to them. Backed by inotify, watched recursively: every folder below the root gets
// its own watch, new folders are watched (and scanned, since files may land in them before their
// watch exists) as they appear.
//
// Each event names a path and carries flags and an id. Ids are wall-clock microseconds, strictly
// increasing within a process, so that a stored id survives a restart: a watch started from a
// stored id first replays, by a scan of the tree, every entry whose status changed (ctime) at or
// after that moment, then sends one history-done event (`historyDone`). When the kernel's queue
// overflows, the tree is rescanned from the last id sent, the same way.
//
// The root may leave its place (moved, removed) and a folder come back there (put back, or
// another): the root's parent is watched for that, and the folder at the root's path is then
// watched afresh, with one `rootChanged | itemCreated` event for the root and every entry in it
// reported as created. A root that leaves sends `rootChanged`; until a folder is back nothing is
// reported.
//
// Events are gathered for `latency` seconds after the first of a batch and handed over together
// on the watch's own thread, one batch at a time. `start` returns once the root is watched;
// subfolders and the replay follow on that thread, so a large tree does not hold up the caller.
// Not copyable; `stop` (also run by the destructor) returns after the last batch has been handed
// over and none will follow. The handler may call `stop` (the batch in hand ends the stream) but
// must never destroy the watch.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Files.h"

namespace burlix {

class FolderWatch {
public:
    // Event flags, with the values the clip watcher's stored ids and tests rely on.
    static constexpr std::uint32_t historyDone = 0x10;
    static constexpr std::uint32_t rootChanged = 0x20;
    static constexpr std::uint32_t itemCreated = 0x100;
    static constexpr std::uint32_t itemRemoved = 0x200;
    static constexpr std::uint32_t itemInodeMetaMod = 0x400;
    static constexpr std::uint32_t itemRenamed = 0x800;
    static constexpr std::uint32_t itemModified = 0x1000;
    static constexpr std::uint32_t itemXattrMod = 0x8000;
    static constexpr std::uint32_t itemIsFile = 0x10000;
    static constexpr std::uint32_t itemIsDir = 0x20000;
    static constexpr std::uint32_t itemIsSymlink = 0x40000;

    // Start from now: nothing is replayed and no history-done event comes.
    static constexpr std::uint64_t sinceNow = UINT64_MAX;

    // One batch: paths, their flags and their ids, index by index.
    using Handler = std::function<void(const std::vector<std::string>& paths, const std::vector<std::uint32_t>& flags,
                                       const std::vector<std::uint64_t>& ids)>;

    struct Options {
        std::filesystem::path root;
        std::uint64_t since = sinceNow;
        double latency = 0;
    };

    // Watches `options.root` (which must be a folder; a final link is not followed). Fails with
    // the errno of inotify when the root cannot be watched.
    static std::expected<std::unique_ptr<FolderWatch>, PosixError> start(const Options& options, Handler handler);

    // The id the next event would get at least: wall-clock microseconds now.
    static std::uint64_t currentEventID();

    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    void stop();

    // Behaves as if the kernel's event queue had overflowed (the tree is rescanned from the last
    // id sent). For tests: a real overflow needs more than 16,384 queued events.
    void simulateOverflow();

private:
    struct State;
    explicit FolderWatch(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace burlix
