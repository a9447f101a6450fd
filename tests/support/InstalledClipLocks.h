#pragma once
// The clip file lock as the program installs it at start-up (the folder's Finder tag lock), with
// the clip index's answer replaced by the test's, for as long as the object lives.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

#include "Burlix/clips/ClipFileLock.h"
#include "Burlix/clips/FinderTags.h"

namespace burlix::test {

class InstalledClipLocks {
public:
    using Current = std::function<std::filesystem::path(const std::filesystem::path&)>;

    // `current` says where a clip is now; every clip stays where it is when empty.
    explicit InstalledClipLocks(Current current = {}) {
        ClipFileLock::folderLock = FinderTags::withClipFileLock;
        ClipFileLock::currentLocation = [current = std::move(current)](
                                            const std::filesystem::path& at) -> std::optional<std::filesystem::path> {
            return current ? current(at) : at;
        };
    }
    ~InstalledClipLocks() {
        ClipFileLock::folderLock = nullptr;
        ClipFileLock::currentLocation = nullptr;
    }
    InstalledClipLocks(const InstalledClipLocks&) = delete;
    InstalledClipLocks& operator=(const InstalledClipLocks&) = delete;
};

}  // namespace burlix::test
