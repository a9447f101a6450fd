#pragma once
// ClipFileLock: runs work under the tag lock of the folder where a clip is now.
//
// Every change to a clip's files is made while holding the tag lock of the folder that holds the
// clip. Clips are moved between folders while other work waits for that lock, so `withCurrent`
// asks the clip index, inside the lock, whether the clip is still where the caller believed it to
// be; if not, it releases that lock and tries again at the new place, at most 8 times in all. A
// folder that is gone (ENOENT: moved or renamed as a whole) is looked up the same way, outside
// any lock, and the clip's new place tried. It never holds two folder locks at once.
//
// The folder lock itself (an in-process writer lock and an exclusive flock on ".tags.lock" in
// the folder's ".metadata") and the clip index belong to the Finder tag store and the clip
// store, which install them here at start-up through `folderLock` and `currentLocation`. Until the
// folder lock is installed every call fails with ENOLCK: nothing is changed without the lock.
//
// Threads: any. The hooks are set once at start-up, before other threads use them.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

#include "Platform/Files.h"

namespace burlix::ClipFileLock {

// Runs `body` holding the tag lock of `clip`'s folder, blocking, with no expected folder; the
// lock's own failure comes back as its POSIX error, and `body` then did not run.
using FolderLock =
    std::function<std::expected<void, PosixError>(const std::filesystem::path& clip, const std::function<void()>& body)>;
inline FolderLock folderLock;
// The clip's latest known location, following recorded moves; the URL itself when no move is
// recorded, none when the clip is known to be gone. Unset: every clip is where it is named.
inline std::function<std::optional<std::filesystem::path>(const std::filesystem::path& clip)> currentLocation;

// Why `withCurrent` gave no result.
struct Error {
    enum class Kind {
        readFailed,  // the clip's location did not settle within 8 tries, or it has none
        lock,        // the folder lock failed (`posix`)
    };
    Kind kind = Kind::readFailed;
    PosixError posix{};
};

// The number of tries before the clip counts as still moving.
inline constexpr int maximumTries = 8;

namespace detail {
// Runs `body` once the clip's location has settled; `ran` tells whether it did.
std::expected<void, Error> withCurrent(const std::filesystem::path& clip,
                                       const std::function<void(const std::filesystem::path& current)>& body);
}  // namespace detail

// Runs `body` with the clip's current URL under that folder's tag lock and gives its result.
template <class Body>
auto withCurrent(const std::filesystem::path& clip, Body&& body)
    -> std::expected<std::invoke_result_t<Body&, const std::filesystem::path&>, Error> {
    using Result = std::invoke_result_t<Body&, const std::filesystem::path&>;
    std::optional<Result> result;
    auto done = detail::withCurrent(clip, [&](const std::filesystem::path& current) { result.emplace(body(current)); });
    if (!done) return std::unexpected(done.error());
    return std::move(*result);
}

}  // namespace burlix::ClipFileLock
