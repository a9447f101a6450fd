#include "Burlix/clips/BackgroundClipPurge.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "Burlix/clips/MicSiblings.h"
#include "Burlix/clips/BlockedClipCounts.h"
#include "Burlix/clips/ClipLookup.h"
#include "BurlixCore/clips/CaptureBackup.h"
#include "BurlixCore/clips/CaptureDiagnostics.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Log.h"
#include "Platform/Text.h"

namespace burlix::BackgroundClipPurge {

namespace {

namespace fs = std::filesystem;

constexpr const char* backgroundFolderName = "Background";

bool isPresent(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

bool isClip(const fs::path& path) { return path.extension() == ".flac"; }

// The entries of `folder` in listing order; none when it cannot be listed.
std::optional<std::vector<fs::path>> list(const fs::path& folder, bool skipHidden) {
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) return std::nullopt;
    std::vector<fs::path> listed;
    for (const fs::directory_entry& entry : entries) {
        if (skipHidden && entry.path().filename().string().starts_with('.')) continue;
        listed.push_back(entry.path());
    }
    return listed;
}

void logUnlistable(const fs::path& folder) { Log::line("Couldn't list " + folder.string() + "; leaving it"); }

enum class Trashed { moved, gone, failed };

// Moves one file or folder to the Trash; a failure other than its vanishing is logged.
Trashed trash(const fs::path& path) {
    auto moved = moveToTrash(path, homeTrash());
    if (moved) return Trashed::moved;
    if (moved.error().code == ENOENT) return Trashed::gone;
    Log::line(CaptureDiagnostics::message(CaptureDiagnostics::Operation::backgroundTrash, moved.error(), std::nullopt));
    return Trashed::failed;
}

}  // namespace

fs::path homeTrash() { return TestRun::applicationSupport() / "Trash"; }

std::int64_t size(const fs::path& url) {
    struct stat info {};
    if (::lstat(url.c_str(), &info) != 0) return 0;
    if (!S_ISDIR(info.st_mode)) return static_cast<std::int64_t>(info.st_blocks) * 512;
    std::int64_t total = 0;
    std::error_code error;
    fs::recursive_directory_iterator entries(url, fs::directory_options::skip_permission_denied, error);
    for (; !error && entries != fs::recursive_directory_iterator(); entries.increment(error)) {
        struct stat entryInfo {};
        if (::lstat(entries->path().c_str(), &entryInfo) == 0 && !S_ISDIR(entryInfo.st_mode)) {
            total += static_cast<std::int64_t>(entryInfo.st_blocks) * 512;
        }
    }
    return total;
}

Result run(const fs::path& clips, const std::function<void(int, int)>& progress, const std::function<bool()>& shouldStop) {
    Result result;
    if (CaptureBackup::isProtected(clips)) return result;

    std::vector<fs::path> backgrounds;
    for (const std::string& day : BlockedClipCounts::dayFolderNames(clips)) {
        const fs::path background = clips / day / backgroundFolderName;
        std::error_code error;
        if (!CaptureBackup::isProtected(background) && fs::exists(background, error)) backgrounds.push_back(background);
    }
    const int count = static_cast<int>(backgrounds.size());

    for (int index = 0; index < count; ++index) {
        const fs::path& folder = backgrounds[static_cast<std::size_t>(index)];
        if (shouldStop && shouldStop()) return result;
        if (progress) progress(index, count);

        auto listed = list(folder, true);
        if (!listed) {
            logUnlistable(folder);
            ++result.failed;
            continue;
        }
        std::vector<fs::path> folderClips;
        std::copy_if(listed->begin(), listed->end(), std::back_inserter(folderClips), isClip);

        std::vector<fs::path> siblings;
        const fs::path siblingsFolder = folder / MicSiblings::folderName;
        if (isPresent(siblingsFolder)) {
            auto listedSiblings = list(siblingsFolder, false);
            if (!listedSiblings) {
                logUnlistable(siblingsFolder);
                ++result.failed;
                continue;
            }
            std::copy_if(listedSiblings->begin(), listedSiblings->end(), std::back_inserter(siblings), isClip);
        }

        std::set<std::string> reviewed;
        for (const fs::path& clip : folderClips) {
            if (CaptureBackup::isProtected(clip)) continue;  // never read what a backup holds
            if (ClipLookup::verdictOf(clip).verdict) reviewed.insert(clip.stem().string());
        }
        for (const fs::path& sibling : siblings) {
            if (CaptureBackup::isProtected(sibling) || !ClipLookup::verdictOf(sibling).verdict) continue;
            const std::string name = sibling.filename().string();
            reviewed.insert(name.substr(0, name.find(MicSiblings::nameSeparator)));
        }

        if (reviewed.empty()) {
            const std::int64_t folderBytes = size(folder);
            if (trash(folder) != Trashed::failed) {
                result.moved += static_cast<int>(folderClips.size());
                result.bytes += folderBytes;
            } else {
                result.failed += static_cast<int>(folderClips.size());
            }
            continue;
        }

        for (const fs::path& clip : folderClips) {
            if (reviewed.contains(clip.stem().string())) ++result.kept;
        }
        for (const fs::path& clip : folderClips) {
            const std::string stem = clip.stem().string();
            if (reviewed.contains(stem)) continue;
            if (shouldStop && shouldStop()) return result;

            std::vector<fs::path> files{clip, CaptureLayout::metadataURL(clip)};
            const std::string siblingPrefix = stem + MicSiblings::nameSeparator;
            for (const fs::path& sibling : siblings) {
                if (!sibling.filename().string().starts_with(siblingPrefix)) continue;
                files.push_back(sibling);
                files.push_back(CaptureLayout::metadataURL(sibling));
            }
            bool failed = false;
            for (const fs::path& file : files) {
                if (CaptureBackup::isProtected(file) || !isPresent(file)) continue;
                const std::int64_t fileBytes = size(file);
                const Trashed outcome = trash(file);
                if (outcome == Trashed::moved) result.bytes += fileBytes;
                if (outcome == Trashed::failed) failed = true;
            }
            ++(failed ? result.failed : result.moved);
        }
    }
    return result;
}

}  // namespace burlix::BackgroundClipPurge
