#pragma once
// FinderTags: the colour tags of clips, kept where the file manager of the Mac kept them, in the
// extended attribute "com.apple.metadata:_kMDItemUserTags" (stored as "user." + that name): a
// binary property list holding an array of texts, each a tag name, a line feed and the colour
// number ("Korvath\n1").
//
// Every writer of a clip folder's tags and sidecars (the clip saver, verdicts, the metadata sync)
// takes the folder's tag lock first: an in-process lock per folder, then an exclusive `flock` on
// the folder's ".metadata/.tags.lock", so writers in this process and in other processes (the
// command-line modes) never interleave. The lock is not re-entrant: a thread that already holds
// a folder's lock and asks again gets EDEADLK instead of waiting for itself.
//
// Any thread; the lock table is guarded by its own mutex.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "BurlixCore/clips/ClipFileError.h"

namespace burlix::FinderTags {

inline constexpr const char* attributeName = "com.apple.metadata:_kMDItemUserTags";
// The lock file inside a clip folder's ".metadata" folder: created 0644 on first use, never
// written, truncated or removed; only the `flock` on it matters.
inline constexpr const char* lockFileName = ".tags.lock";

struct Tag {
    std::string name;
    int color = 0;  // 0 none, 1 grey, 2 green, 3 purple, 4 blue, 5 yellow, 6 red, 7 orange
    friend bool operator==(const Tag&, const Tag&) = default;
};

// The attribute value for `tags`: a binary property list of "name\ncolour" texts (just the name
// for colour 0). Fails (file error 512) for a name that is not valid UTF-8.
std::expected<std::string, ClipFileError> encode(const std::vector<Tag>& tags);

// The clip's tags; none when the attribute is absent. Fails with file error 259 when the
// attribute holds something other than an array of texts, with the POSIX error when it cannot
// be read.
std::expected<std::vector<Tag>, ClipFileError> readChecked(const std::filesystem::path& clip);

// Runs `body` while holding the tag lock of `clip`'s folder and returns its result. With
// `nonblocking`, a lock held elsewhere fails at once with EAGAIN instead of waiting. Errors:
// EDEADLK when this thread already holds the folder's lock; the POSIX error of creating the
// ".metadata" folder, opening the lock file or taking the `flock`; else the body's own.
std::expected<void, ClipFileError> withLock(const std::filesystem::path& clip, bool nonblocking,
                                            const std::function<std::expected<void, ClipFileError>()>& body);


// The clip's tags for display, scans and decisions that tolerate damage: never fails, and any
// failure (no attribute, no file, a value that is not an array of texts) reads as no tags. A
// final symbolic link is followed. Each text becomes a tag by splitting it at the first line
// feed that ends a non-empty piece (empty leading pieces are dropped): the name is the first
// piece, the colour the rest read as a decimal integer with an optional sign, else 0. Colours
// are not range-checked. Any thread; takes no lock.
std::vector<Tag> read(const std::filesystem::path& clip);

}  // namespace burlix::FinderTags
