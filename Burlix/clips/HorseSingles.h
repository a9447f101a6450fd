#pragma once
// HorseSingles: files lone horse calls (a first call that got no second call in time) with their
// sidecars and sibling-microphone clips into the day's "Horse Singles" folder, so that they can be
// reviewed apart from the calls that did their job. Stateless: a filed clip's state is its place
// on disk and its sidecar; a move plan in the source sidecar is the only trace of a half-done move,
// which clip-move recovery finishes after a crash.
//
// Two roads lead here: the sequence-metadata journal handler (`move` with the version it just
// wrote, so a clip moves only while its sidecar still says "lone" and records nothing newer), and
// the "horseSingles" maintenance job (`backfill`, no version). The crash-safe move of one file with
// its sidecar (`moveWithSidecar`) is shared by every filing of clips (shadow doubles, speech
// vetoes, missed calls). Any thread; every move holds the tag lock of the moved file's folder.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "BurlixCore/clips/ClipFileError.h"

namespace burlix::HorseSingles {

inline constexpr const char* folderName = "Horse Singles";
inline constexpr const char* siblingsFolderName = "Siblings";

// Files one clip (followed through the clip index) and its siblings. The destination in "Horse
// Singles" when filed (also when it was there already); the clip's current place, unchanged, when
// a version is given and the clip is no longer a current lone call; none when the clip lies
// outside a day folder, is missing, its name is taken in "Horse Singles", the move failed (logged)
// or a sibling did not move (logged; the clip stays filed).
std::optional<std::filesystem::path> move(const std::filesystem::path& clip,
                                          std::optional<double> sequenceVersion = std::nullopt);

// Whether a clip that `move` did not file never will be, whatever is retried: it or its filed
// place is in a protected backup area, or another file holds its name in "Horse Singles" or a
// sibling's name in its "Siblings" folder. A clip that is missing or outside a day folder may yet
// appear or be moved back, so it is not refused for good.
bool refusedForGood(const std::filesystem::path& clip);

struct BackfillCounts {
    int moved = 0;
    int failed = 0;
    bool operator==(const BackfillCounts&) const = default;
};
// Files every lone horse call lying directly in a day folder of `clips`. `progress(index, total)`
// is called before each candidate, after `shouldStop` said no.
BackfillCounts backfill(const std::filesystem::path& clips, const std::function<void(int, int)>& progress,
                        const std::function<bool()>& shouldStop);

// Whether anything, even a dangling link, holds `path`: a name a filing move must not take.
bool isTaken(const std::filesystem::path& path);

// The entries of `folder` in listing order; empty when it cannot be listed.
std::vector<std::filesystem::path> folderEntries(const std::filesystem::path& folder);
// The day folders ("yyyy-MM-dd" in ASCII digits) directly under `clips`, in listing order.
std::vector<std::filesystem::path> dayFolders(const std::filesystem::path& clips);

// Whom a failed rollback of the audio is reported as: the lone-call filing's own line
// ("[Burlix] clip=<id> move-rollback-failed"), or the shadow-double filing's diagnostic line.
enum class RollbackLine { horseSingle, shadowDouble };

// The locked step of one clip; the caller holds the tag lock of the source's folder. Without a
// version it moves and returns true. With one it reads the sidecar (EIO when it is missing,
// unreadable or not one JSON object) and returns false without moving when the clip is no longer a
// current lone call for that version.
//
// The move itself: refuses a protected source or destination (EPERM); creates the destination's
// ".metadata" folder; records a move plan in the source sidecar when there is one; moves the audio
// and then the sidecar, never replacing either (the file-exists error when the destination's
// sidecar exists), making both folders durable after each; a failed sidecar move puts the audio
// back (a failed rollback is logged) and passes its error on; the clip index is told at the end.
std::expected<bool, ClipFileError> moveWithSidecar(const std::filesystem::path& source,
                                                   const std::filesystem::path& destination,
                                                   std::optional<double> sequenceVersion = std::nullopt,
                                                   RollbackLine rollbackLine = RollbackLine::horseSingle);

// `moveWithSidecar` inside the (blocking) tag lock of the source's folder.
std::expected<bool, ClipFileError> moveWithSidecarUnderLock(const std::filesystem::path& source,
                                                            const std::filesystem::path& destination,
                                                            std::optional<double> sequenceVersion = std::nullopt,
                                                            RollbackLine rollbackLine = RollbackLine::horseSingle);

}  // namespace burlix::HorseSingles
