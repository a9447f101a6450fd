#include "Platform/FolderWatch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace burlix {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t watchMask = IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                    IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;
// The root's parent is watched only for a folder arriving under the root's name.
constexpr std::uint32_t parentMask = IN_CREATE | IN_MOVED_TO | IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;

std::atomic<std::uint64_t> lastIssuedID{0};

std::uint64_t wallMicroseconds() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

// Strictly increasing across the process, and never behind the wall clock.
std::uint64_t nextEventID() {
    std::uint64_t previous = lastIssuedID.load();
    while (true) {
        const std::uint64_t next = std::max(previous + 1, wallMicroseconds());
        if (lastIssuedID.compare_exchange_weak(previous, next)) return next;
    }
}

std::uint64_t changeMicroseconds(const struct stat& status) {
    return static_cast<std::uint64_t>(status.st_ctim.tv_sec) * 1'000'000u +
           static_cast<std::uint64_t>(status.st_ctim.tv_nsec) / 1000u;
}

// File times come from the kernel's coarse clock, which may lag the wall clock by a tick (up to
// 10 ms) when a change is stamped: a replay looks back this far further, so that a change made
// just after the stored id is never missed. Reporting an entry twice is harmless; missing one
// would leave a retagged clip out of step.
constexpr std::uint64_t replayMarginMicroseconds = 50'000;

std::uint64_t replayStart(std::uint64_t since) { return since > replayMarginMicroseconds ? since - replayMarginMicroseconds : 0; }

std::uint32_t kindFlags(mode_t mode) {
    if (S_ISDIR(mode)) return FolderWatch::itemIsDir;
    if (S_ISLNK(mode)) return FolderWatch::itemIsSymlink;
    return FolderWatch::itemIsFile;
}

}  // namespace

struct FolderWatch::State {
    fs::path root;
    double latency = 0;
    Handler handler;
    int inotifyFd = -1;
    // Written by `wake` from any thread; closed once the worker has ended. `wakeLock` keeps a
    // wake from writing to the number after it is closed: by then it may name another file of
    // the process (a pipe whose reader is gone would end the process with SIGPIPE).
    int wakeFd = -1;
    std::mutex wakeLock;
    std::thread worker;
    std::atomic<bool> stopping{false};
    std::atomic<bool> overflowRequested{false};
    std::once_flag stopOnce;

    // Worker thread only.
    std::map<int, fs::path> folders;  // watch descriptor → folder
    int parentWatch = -1;             // the root's parent (-1: not watched)
    std::vector<std::string> paths;
    std::vector<std::uint32_t> flags;
    std::vector<std::uint64_t> ids;
    std::chrono::steady_clock::time_point deadline;
    std::uint64_t lastSentID = 0;

    void add(const fs::path& path, std::uint32_t eventFlags) {
        if (paths.empty()) {
            deadline = std::chrono::steady_clock::now() +
                       std::chrono::microseconds(static_cast<std::int64_t>(std::llround(latency * 1e6)));
        }
        paths.push_back(path.string());
        flags.push_back(eventFlags);
        ids.push_back(nextEventID());
    }

    void deliver() {
        if (paths.empty() || stopping) return;
        lastSentID = std::max(lastSentID, *std::ranges::max_element(ids));
        handler(paths, flags, ids);
        paths.clear();
        flags.clear();
        ids.clear();
    }

    void watchFolder(const fs::path& folder) {
        const int descriptor = ::inotify_add_watch(inotifyFd, folder.c_str(), watchMask);
        if (descriptor >= 0) folders[descriptor] = folder;
    }

    // Watches every folder below `folder` (not `folder` itself) and reports the entries whose
    // status changed at or after `since` with `eventFlags`; links are never followed.
    void scan(const fs::path& folder, std::uint64_t since, std::uint32_t eventFlags) {
        std::error_code error;
        auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, error);
        for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            if (stopping) return;
            const fs::path& path = it->path();
            struct stat status {};
            if (::lstat(path.c_str(), &status) != 0) continue;
            if (S_ISDIR(status.st_mode)) watchFolder(path);
            if (changeMicroseconds(status) >= since) add(path, eventFlags | kindFlags(status.st_mode));
        }
    }

    void forgetFoldersUnder(const fs::path& folder) {
        for (auto it = folders.begin(); it != folders.end();) {
            const auto [end, inside] = std::ranges::mismatch(folder, it->second);
            if (end == folder.end()) {
                ::inotify_rm_watch(inotifyFd, it->first);
                it = folders.erase(it);
            } else {
                ++it;
            }
        }
    }

    void rescan(std::uint64_t since) {
        constexpr std::uint32_t changed = itemModified | itemInodeMetaMod | itemXattrMod;
        scan(root, replayStart(since), changed);
    }

    void readEvents() {
        alignas(struct inotify_event) char buffer[64 * 1024];
        while (!stopping) {
            const ssize_t got = ::read(inotifyFd, buffer, sizeof buffer);
            if (got <= 0) return;  // EAGAIN: drained
            for (char* at = buffer; at < buffer + got;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(at);
                at += sizeof(struct inotify_event) + event->len;
                handleEvent(*event);
            }
        }
    }

    // The root's place holds a folder again (the one that left, put back, or another): it is
    // watched afresh and everything in it reported, as a folder that was just created would be.
    void rearmRoot() {
        forgetFoldersUnder(root);
        const int descriptor = ::inotify_add_watch(inotifyFd, root.c_str(), watchMask);
        if (descriptor < 0) return;
        folders[descriptor] = root;
        add(root, rootChanged | itemCreated | itemIsDir);
        scan(root, 0, itemCreated);
    }

    void handleEvent(const struct inotify_event& event) {
        if (event.mask & IN_Q_OVERFLOW) {
            rescan(lastSentID);
            return;
        }
        if (event.wd == parentWatch) {
            if (event.mask & IN_IGNORED) parentWatch = -1;
            const bool arrived = (event.mask & (IN_CREATE | IN_MOVED_TO)) && (event.mask & IN_ISDIR);
            if (arrived && event.len > 0 && root.filename() == event.name) rearmRoot();
            return;
        }
        const auto found = folders.find(event.wd);
        if (event.mask & IN_IGNORED) {
            if (found != folders.end()) folders.erase(found);
            return;
        }
        if (found == folders.end()) return;
        const fs::path folder = found->second;
        if (event.len == 0 || event.name[0] == '\0') {
            // The watched folder itself went away or moved. Once the root has left its place,
            // what it holds is no longer below the root: its watches go (they would report
            // paths that are not there), and the root's parent says when a folder is back.
            if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) && folder == root) {
                add(root, rootChanged | itemIsDir);
                forgetFoldersUnder(root);
                // Put back before this event was read: the parent's event may have come first.
                struct stat status {};
                if (::lstat(root.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) rearmRoot();
            }
            return;
        }
        const fs::path path = folder / event.name;
        const bool isFolder = (event.mask & IN_ISDIR) != 0;
        std::uint32_t eventFlags = isFolder ? itemIsDir : itemIsFile;
        if (!isFolder) {
            struct stat status {};
            if (::lstat(path.c_str(), &status) == 0) eventFlags = kindFlags(status.st_mode);
        }
        if (event.mask & IN_CREATE) eventFlags |= itemCreated;
        if (event.mask & IN_DELETE) eventFlags |= itemRemoved;
        if (event.mask & IN_ATTRIB) eventFlags |= itemInodeMetaMod | itemXattrMod;
        if (event.mask & (IN_MOVED_FROM | IN_MOVED_TO)) eventFlags |= itemRenamed;
        if (event.mask & IN_CLOSE_WRITE) eventFlags |= itemModified;
        add(path, eventFlags);
        if (!isFolder) return;
        if (event.mask & IN_MOVED_FROM) forgetFoldersUnder(path);
        if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
            // Whatever landed in the folder before its watch existed is reported now.
            watchFolder(path);
            scan(path, 0, itemCreated);
        }
    }

    void run(std::uint64_t since, std::uint64_t startedAt) {
        // Subfolders are watched only now: whatever changed in them since `start` is reported by
        // this scan, so that nothing between the start and their watch is missed.
        const std::uint64_t from = since == sinceNow ? startedAt : since;
        scan(root, replayStart(from), itemModified | itemInodeMetaMod | itemXattrMod);
        if (since != sinceNow) add(root, historyDone);
        while (!stopping) {
            int timeout = -1;
            if (!paths.empty()) {
                const auto left = deadline - std::chrono::steady_clock::now();
                const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
                if (milliseconds <= 0) {
                    deliver();
                    continue;
                }
                timeout = static_cast<int>(std::min<std::int64_t>(milliseconds, INT_MAX));
            }
            struct pollfd watched[2] = {{inotifyFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            const int ready = ::poll(watched, 2, timeout);
            if (ready < 0 && errno != EINTR) break;
            if (watched[1].revents & POLLIN) {
                std::uint64_t count = 0;
                (void)!::read(wakeFd, &count, sizeof count);
            }
            if (stopping) break;
            if (overflowRequested.exchange(false)) rescan(lastSentID);
            if (watched[0].revents & POLLIN) readEvents();
        }
    }

    void wake() {
        const std::uint64_t one = 1;
        std::lock_guard lock(wakeLock);
        if (wakeFd >= 0) (void)!::write(wakeFd, &one, sizeof one);
    }
};

FolderWatch::FolderWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::expected<std::unique_ptr<FolderWatch>, PosixError> FolderWatch::start(const Options& options, Handler handler) {
    auto state = std::make_unique<State>();
    state->root = options.root;
    state->latency = std::max(0.0, options.latency);
    state->handler = std::move(handler);
    state->inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (state->inotifyFd < 0) return std::unexpected(PosixError::last());
    const int rootWatch = ::inotify_add_watch(state->inotifyFd, options.root.c_str(), watchMask);
    if (rootWatch < 0) {
        const PosixError error = PosixError::last();
        ::close(state->inotifyFd);
        return std::unexpected(error);
    }
    state->folders[rootWatch] = options.root;
    // Without it (a parent that cannot be watched) a root that leaves its place is not found again.
    if (options.root.has_parent_path()) {
        state->parentWatch = ::inotify_add_watch(state->inotifyFd, options.root.parent_path().c_str(), parentMask);
    }
    state->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->wakeFd < 0) {
        const PosixError error = PosixError::last();
        ::close(state->inotifyFd);
        return std::unexpected(error);
    }
    State* running = state.get();
    const std::uint64_t startedAt = wallMicroseconds();
    state->worker = std::thread([running, since = options.since, startedAt] { running->run(since, startedAt); });
    return std::unique_ptr<FolderWatch>(new FolderWatch(std::move(state)));
}

std::uint64_t FolderWatch::currentEventID() { return std::max(lastIssuedID.load() + 1, wallMicroseconds()); }

void FolderWatch::stop() {
    State& state = *state_;
    state.stopping = true;
    state.wake();
    if (state.worker.get_id() == std::this_thread::get_id()) return;  // from the handler: the loop ends after it
    std::call_once(state.stopOnce, [&] {
        if (state.worker.joinable()) state.worker.join();
        ::close(state.inotifyFd);
        std::lock_guard lock(state.wakeLock);
        ::close(state.wakeFd);
        state.wakeFd = -1;
    });
}

void FolderWatch::simulateOverflow() {
    state_->overflowRequested = true;
    state_->wake();
}

FolderWatch::~FolderWatch() {
    if (state_->worker.get_id() == std::this_thread::get_id()) {
        // The thread would free the state it is running on.
        std::fputs("[Burlix] FolderWatch destroyed from its own handler\n", stderr);
        std::abort();
    }
    stop();
}

}  // namespace burlix
