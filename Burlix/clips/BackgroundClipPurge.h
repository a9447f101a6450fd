#pragma once
// BackgroundClipPurge: moves the unreviewed clips of every day folder's "Background" folder to the
// Trash, never deleting anything. A clip goes with its sidecar and with the clips and sidecars of
// its sibling microphones; a clip that a review left a verdict on (directly or through one of its
// sibling clips) stays with all its files, and nothing inside a protected ".untrimmed" folder is
// touched. Stateless; runs on the caller's thread (the maintenance runner's background thread) and
// takes no lock of its own.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace burlix::BackgroundClipPurge {

struct Result {
    int moved = 0;           // clips moved to the Trash (a whole-folder move counts all its clips)
    int kept = 0;            // clips left in place because they are reviewed
    int failed = 0;          // clips with a file that failed to move, plus one per unlistable folder
    std::int64_t bytes = 0;  // allocated size of everything moved
    friend bool operator==(const Result&, const Result&) = default;
};

// The Trash clips go to when they share its file system: TestRun's Application Support folder
// (the user's data folder, "$XDG_DATA_HOME") + "Trash".
std::filesystem::path homeTrash();

// Purges the Background folders of the day folders ("yyyy-MM-dd") under `clips`, oldest day
// first. `progress(i, n)` is called before the i-th of the n existing, unprotected Background
// folders; `shouldStop` before each folder and each clip, and a true answer ends the run with
// the counts so far. A folder without any reviewed clip goes to the Trash as a whole. Never
// fails: an unlistable folder is logged ("[Burlix] Couldn't list <path>; leaving it") and counted
// in `failed`; a failed move is logged as the "background trash failed" diagnostic and its clip
// counted in `failed`; protected and vanished files are skipped silently.
Result run(const std::filesystem::path& clips, const std::function<void(int index, int count)>& progress,
           const std::function<bool()>& shouldStop);

// The maintenance job's status line for a run: "Nothing to trash" when nothing was moved or
// failed, else "Moved N clips · <size> to the Trash", then " · kept K tagged" and " · F failed"
// when there are any.
std::string statusLine(const Result& result);

// The allocated size in bytes (blocks × 512) of a file, or of everything below a folder (hidden
// entries included, symbolic links not followed); 0 when it cannot be read.
std::int64_t size(const std::filesystem::path& url);

}  // namespace burlix::BackgroundClipPurge
