#pragma once
// FileStamp: one state of a file as the file system reports it, so that a cache of what a file
// held can tell that the file is unchanged since it was read: a replaced file has a new inode, an
// appended or rewritten one a new size or modification time.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace burlix {

struct FileStamp {
    bool exists = false;  // false: nothing at the path
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNanoseconds = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;

    // The stamp of what is at `path` now, without following a link there (`exists` false when
    // nothing is); none when it cannot be told (an error other than ENOENT). Any thread.
    static std::optional<FileStamp> of(const std::filesystem::path& path);
};

}  // namespace burlix
