#pragma once
// CaptureBackup: protection of the untrimmed backup copies that horse-call post-processing keeps
// in folders named ".untrimmed" inside the clip tree. No clip tool may read, tag, move, rewrite or
// delete anything there, so every such tool asks `isProtected` first.
#include <filesystem>
#include <vector>

namespace burlix::CaptureBackup {

// The protection marker: a whole path component, compared exactly (case-sensitive).
inline constexpr const char* untrimmedFolderName = ".untrimmed";

// Whether `url` lies in a ".untrimmed" folder or cannot be shown to lie outside one. True when a
// component of the path, or of its lexically standardised form, is ".untrimmed"; otherwise the
// nearest existing ancestor (found with lstat, walking up from the standardised path) is resolved
// as realpath resolves it (`resolvedRealPath`) and tested the same way. It fails safe: an lstat error other than ENOENT, a
// realpath failure, or a walk that reaches "/" without finding anything counts as protected.
// Reads no file contents; any thread.
bool isProtected(const std::filesystem::path& url);

// Whether any component of `path` or of its lexically standardised form is ".untrimmed"
// (the textual tests of `isProtected`, without touching the disk).
bool hasUntrimmedComponent(const std::filesystem::path& path);

// How `liveFiles` walks a folder.
struct EnumerationOptions {
    // Leaves out entries whose name begins with "." (and does not descend into such folders).
    bool skipsHiddenFiles = false;
};

// Every entry below `folder`, recursively and depth first (a folder comes before its contents,
// names in byte order within a folder), except what `isProtected` protects: a protected entry
// is left out and not descended into, and a protected `folder` yields nothing without being read.
// Symbolic links are listed but never followed. Never fails: a folder that cannot be listed
// yields an empty list, and unreadable parts of it are silently missing. Any thread.
std::vector<std::filesystem::path> liveFiles(const std::filesystem::path& folder, EnumerationOptions options = {});

}  // namespace burlix::CaptureBackup
