#include "Burlix/clips/CaptureSaveHolds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Burlix/clips/CaptureSpool.h"
#include "Burlix/clips/CaptureSpoolReserve.h"
#include "Burlix/clips/PopAudioPipeline.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/Files.h"
#include "Platform/Log.h"
#include "Platform/Uuid.h"

namespace burlix::CaptureSaveHolds {

namespace {

namespace fs = std::filesystem;

struct State {
    std::mutex lock;
    std::int64_t held[2] = {0, 0};     // guarded by `lock`: by holder
    std::optional<Hold> holds[2];      // guarded by `lock`: by holder
    std::optional<Hold> active;        // guarded by `lock`: the cause said now
    std::int64_t mostHeld = 0;         // guarded by `lock`: the most captures `active` has held at once
};

State& state() {
    static State shared;
    return shared;
}

std::optional<Cause> causeOf(int code) {
    switch (code) {
        case ENOSPC:
        case EDQUOT: return Cause::diskFull;
        case EIO: return Cause::ioError;
        default: return std::nullopt;
    }
}

// The error of a one-byte write into a new file in the existing folder `folder`; none when the
// write succeeds or the folder is not there to try.
std::optional<int> writeRefusedIn(const fs::path& folder) {
    const SystemCalls& calls = systemCalls();
    struct stat status {};
    if (calls.fstatat(AT_FDCWD, folder.c_str(), &status, 0) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
    const fs::path probe = folder / (".write-probe-" + Uuid::random().uuidString());
    UniqueFd fd(calls.open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return errno;
    const char byte = 0;
    ssize_t written = 0;
    do {
        written = calls.write(fd.get(), &byte, 1);
    } while (written < 0 && errno == EINTR);
    const int refused = written == 1 ? 0 : (written < 0 ? errno : EIO);
    fd.reset();
    (void)calls.unlink(probe.c_str());
    if (refused == 0) return std::nullopt;
    return refused;
}

// The first symbolic link where the save needs a real folder: `dayFolder` itself, its
// ".metadata", a folder in it or that folder's ".metadata". The save opens these without
// following links, so a link there (to anywhere at all) fails every save until a folder takes
// its place. None when `dayFolder` is empty or holds no such link.
std::optional<fs::path> folderLinkIn(const fs::path& dayFolder) {
    if (dayFolder.empty()) return std::nullopt;
    const SystemCalls& calls = systemCalls();
    const auto isLink = [&](const fs::path& path) {
        struct stat status {};
        return calls.fstatat(AT_FDCWD, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode);
    };
    if (isLink(dayFolder)) return dayFolder;
    std::vector<fs::path> folders{dayFolder};
    std::error_code error;
    for (fs::directory_iterator entry(dayFolder, error), end; !error && entry != end; entry.increment(error)) {
        const fs::path& path = entry->path();
        if (path.filename() == CaptureLayout::metadataFolderName) continue;
        std::error_code typeError;
        if (entry->is_symlink(typeError)) {
            // A link to a folder stands where a clip folder would be; one to a file is no folder of the save's.
            if (fs::is_directory(path, typeError)) return path;
        } else if (entry->is_directory(typeError)) {
            folders.push_back(path);
        }
    }
    for (const fs::path& folder : folders) {
        if (fs::path metadata = folder / CaptureLayout::metadataFolderName; isLink(metadata)) return metadata;
    }
    return std::nullopt;
}

void logLine(std::string_view event, const Hold& hold, std::int64_t held) {
    Log::line(event, {{"cause", rawValue(hold.cause)}, {"folder", hold.folder.native()}, {"held", std::to_string(held)}});
}

}  // namespace

std::string_view rawValue(Cause cause) {
    switch (cause) {
        case Cause::diskFull: return "disk-full";
        case Cause::ioError: return "io-error";
        case Cause::clipsRootMissing: return "clips-folder-missing";
        case Cause::clipsRootNotFolder: return "clips-folder-not-a-folder";
        case Cause::clipsFolderLink: return "clips-folder-link";
    }
    return "io-error";
}

std::optional<Hold> cause(const ClipFileError& error, const fs::path& clipsRoot, const fs::path& spoolFolder,
                          const fs::path& dayFolder) {
    if (PopAudioPipeline::failsForEver(error)) return std::nullopt;

    std::error_code statusError;
    const fs::file_status root = fs::status(clipsRoot, statusError);
    if (root.type() == fs::file_type::not_found) return Hold{Cause::clipsRootMissing, clipsRoot};
    if (!statusError && root.type() != fs::file_type::directory) return Hold{Cause::clipsRootNotFolder, clipsRoot};

    for (const fs::path& folder : {clipsRoot, spoolFolder}) {
        if (auto refused = writeRefusedIn(folder)) {
            if (auto found = causeOf(*refused)) return Hold{*found, folder};
        }
    }
    // The disk takes writes: a link the save would not write through is what stops it.
    if (auto link = folderLinkIn(dayFolder)) return Hold{Cause::clipsFolderLink, std::move(*link)};
    if (auto found = causeOf(error)) return Hold{*found, clipsRoot};
    return std::nullopt;
}

std::optional<Cause> causeOf(const ClipFileError& error) {
    if (error.domain != ClipFileError::Domain::posix) return std::nullopt;
    return causeOf(static_cast<int>(error.code));
}

void report(std::int64_t reported, std::optional<Hold> reportedHold, Holder holder) {
    std::optional<Hold> ended;
    std::int64_t endedHeld = 0;
    bool started = false;
    std::int64_t held = 0;
    std::optional<Hold> hold;
    {
        State& shared = state();
        std::lock_guard guard(shared.lock);
        const auto index = static_cast<std::size_t>(holder);
        shared.held[index] = reported;
        shared.holds[index] = reportedHold;
        held = shared.held[0] + shared.held[1];
        hold = shared.holds[0] ? shared.holds[0] : shared.holds[1];
        if (shared.active != hold) {
            ended = shared.active;
            endedHeld = shared.mostHeld;
            started = hold.has_value();
            shared.active = hold;
            shared.mostHeld = 0;
        }
        if (shared.active) shared.mostHeld = std::max(shared.mostHeld, held);
    }
    // The spool's reserve gives way to saves that wait for room.
    const bool forRoom = hold && hold->cause == Cause::diskFull;
    CaptureSpoolReserve::noteSavesHeldForRoom(forRoom ? held : 0, forRoom ? hold->folder : fs::path());
    if (ended) logLine("capture-save-resumed", *ended, endedHeld);
    if (started) logLine("capture-save-held", *hold, held);
}

Status status() {
    State& shared = state();
    std::lock_guard guard(shared.lock);
    return Status{shared.held[0] + shared.held[1], shared.active ? rawValue(shared.active->cause) : std::string_view()};
}

json::Value capturesJSON() {
    json::Value object = CaptureSpool::status().toJSON();
    const Status holds = status();
    object["held"] = holds.held;
    object["heldReason"] = std::string(holds.reason);
    return object;
}

}  // namespace burlix::CaptureSaveHolds
