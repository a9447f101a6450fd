#pragma once
// FinderTags: the colour tags of clips, kept where the file manager of the Mac kept them, in the
// extended attribute "com.apple.metadata:_kMDItemUserTags" (stored as "user." + that name): a
// binary property list holding an array of texts, each a tag name, a line feed and the colour
// number ("Korvath\n1"), or the bare name for colour 0. Order and duplicates are kept as stored.
//
// Two readers: `read` for display, scans and decisions (any damage reads as no tags) and
// `readChecked` before any read-modify-write (damage is an error, never a silently shorter list).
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
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "BurlixCore/clips/ClipFileError.h"
#include "Burlix/clips/ClipMetadataRecovery.h"
#include "Burlix/persistence/JournalClipReference.h"
#include "Burlix/clips/DetectionVerdict.h"
#include "Platform/Files.h"
#include "Platform/Uuid.h"

namespace burlix {
class PersistenceJournal;
}

namespace burlix::FinderTags {

inline constexpr const char* attributeName = "com.apple.metadata:_kMDItemUserTags";
// The lock file inside a clip folder's ".metadata" folder: created 0644 on first use, never
// written, truncated or removed; only the `flock` on it matters.
inline constexpr const char* lockFileName = ".tags.lock";
// The attribute of a clip file listing the journaled tag changes whose result it carries:
// the bundle identifier + ".journal-tag".
const std::string& appliedIntentAttributeName();
// Attribute values larger than this are refused without being read.
inline constexpr std::size_t maximumAttributeBytes = 65536;
// The file error of a value that is no property list at all.
inline constexpr std::int64_t propertyListReadCorrupt = 3840;

// One type for a tag wherever tags are read, written or derived from a verdict.
using Tag = FinderTag;

// The colours of the tags the program sets by itself: "Korvath" and "Canceled speech" grey,
// "Speech" orange. Names match exactly.
const std::map<std::string, std::int64_t, std::less<>>& automaticColors();

// Same length, same names and colours in the same order.
bool sameTags(const std::vector<Tag>& first, const std::vector<Tag>& second);

// The attribute value for `tags`: a binary property list of "name\ncolour" texts (just the name
// for colour 0). Fails (file error 512) for a name that is not valid UTF-8.
std::expected<std::string, ClipFileError> encode(const std::vector<Tag>& tags);

// The clip's tags, leniently: none on any failure (no attribute, no file, over
// `maximumAttributeBytes`, a value that changed while read, no array of texts). Each text is split
// at line feeds into at most two non-empty pieces: the name (empty when none) and the colour, a
// decimal integer with an optional sign, 0 when absent or unreadable or past 64 bits.
std::vector<Tag> read(const std::filesystem::path& clip);

// The clip's tags, strictly; none when the attribute is absent. Each text must be a non-empty
// name alone, or a non-empty name, one line feed and one digit 0 to 7; anything else fails the
// whole read with file error 259 (`fileReadCorruptFile`), as do a root that is not an array of
// texts, a value over `maximumAttributeBytes` and a value that changed while read. Bytes that
// are no property list at all (an empty value too) fail with file error 3840. Another failure
// to read is its POSIX error.
std::expected<std::vector<Tag>, ClipFileError> readChecked(const std::filesystem::path& clip);

// The same two readings of an attribute value already in hand (for tests and fuzzing): `decode`
// as `read`, `decodeChecked` as `readChecked`.
std::vector<Tag> decode(std::string_view value);
std::expected<std::vector<Tag>, ClipFileError> decodeChecked(std::string_view value);

// Replaces the attribute with `tags` (an empty list is an empty array; the attribute is never
// removed). Fails with the encoding error (nothing written) or the POSIX error of the write. Only
// under the folder's tag lock; durable only after `syncFile`.
std::expected<void, ClipFileError> write(const std::vector<Tag>& tags, const std::filesystem::path& clip);

// Flushes the clip file and its folder to stable storage, so that a written tag list survives a
// crash. EIO when the clip cannot be opened (a symbolic link is refused); else the first failure
// of the flushes.
std::expected<void, ClipFileError> syncFile(const std::filesystem::path& clip);

// The verdict the clip's tags show (read leniently; colours do not count), with the tag names read.
std::pair<std::optional<DetectionVerdict>, std::vector<std::string>> verdictOf(const std::filesystem::path& clip);

// A folder as a caller saw it earlier, to make sure the folder locked is that very folder.
struct FolderIdentity {
    std::int64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FolderIdentity&, const FolderIdentity&) = default;
};

// Runs `body` while holding the tag lock of `clip`'s folder and returns its result (the clip
// itself need not exist). The lock file is ".tags.lock" in the folder's ".metadata" (made when
// missing, so that every writer of the folder meets at one file); for a URL inside ".metadata"
// (a sidecar's) it is the same file. With `nonblocking`, a lock held elsewhere fails at once.
// Errors, the body then not run: EPERM for a protected backup area; the POSIX error of opening
// the folder (a symbolic link is refused) or ".metadata"; ESTALE when the folder is not
// `expectedFolder`; EBUSY when another thread of this process holds the lock and `nonblocking`;
// EDEADLK when this thread holds it already; the POSIX error of opening the lock file; EIO when
// it is not a regular file; the error of `flock` (EWOULDBLOCK, held by another process and
// `nonblocking`). Else the body's own result, after everything is released.
std::expected<void, ClipFileError> withLock(const std::filesystem::path& clip, bool nonblocking,
                                            std::optional<FolderIdentity> expectedFolder,
                                            const std::function<std::expected<void, ClipFileError>()>& body);
std::expected<void, ClipFileError> withLock(const std::filesystem::path& clip, bool nonblocking,
                                            const std::function<std::expected<void, ClipFileError>()>& body);
// The same lock in the form clip file work takes it (`ClipFileLock::folderLock`, installed at
// start-up): blocking, no expected folder, the lock's own failure as its POSIX error (EIO for one
// that is not an errno value), and `body` then not run.
std::expected<void, PosixError> withClipFileLock(const std::filesystem::path& clip, const std::function<void()>& body);

// --- journaled tag changes ----------------------------------------------------------------

// A tag as a journal payload stores it (only approved names ever are).
struct JournalTag {
    std::string name;
    std::int64_t color = 0;
    friend bool operator==(const JournalTag&, const JournalTag&) = default;
};

// One durable tag change of a clip: its journal address and its approved tags before and after,
// optionally guarded by the version of a sidecar field.
struct TagMutation {
    std::optional<JournalClipReference> clip;
    std::vector<JournalTag> before;
    std::vector<JournalTag> after;
    std::optional<std::string> guardField;
    std::optional<double> guardVersion;

    // {"clip"?, "before", "after", "guardField"?, "guardVersion"?}.
    std::string encoded() const;
    // None unless "before" and "after" are arrays of {"name", "color"} and the optional keys
    // have their types.
    static std::optional<TagMutation> decode(std::string_view payload);
};

inline constexpr const char* journalKind = "finder-tags";
// The name of the journal copy of a change: ".journal-tags-" + UUID + ".flac".
std::string journalCopyName(const Uuid& id);

// The tags with approved names, sorted by name (stable: equal names keep their order).
std::vector<JournalTag> approvedForJournal(const std::vector<Tag>& tags);

// The errors of the recovery copies as clip-file errors (status domain, 9100 + the error).
ClipFileError recoveryError(ClipMetadataRecovery::RecoveryError error);
bool isRecoveryCapacity(const ClipFileError& error);

// Reads the clip's tags under its folder's lock, lets `change` edit them, and when they changed
// makes the change durable and exactly once: journaled under "finder-tags" (with a journal and a
// clip inside the day folders), written to a full copy that is swapped in, the displaced file
// kept as a recovery copy, a receipt written into the sidecar. Clips outside the day folders are
// written in place. EIO for a clip that is missing or no regular file. Never on the main thread
// with a journal.
std::expected<void, ClipFileError> update(const std::filesystem::path& clip, PersistenceJournal* journal,
                                          const std::function<void(std::vector<Tag>&)>& change);

// A test seam: called with the name of each step of a journaled change as it completes
// ("appended", "copied", "marked", "synced", "swapped", "retained", "receipted"; a sibling
// verdict's "sibling-appended"), so that crash
// tests can stop a process exactly there. Set once before use; never set by the program.
inline std::function<void(std::string_view step)> testPoint;

// Settles mutation `id` on the clip at `clip` (whose folder lock the caller holds): clears a
// leftover journal copy, then applies it, finds it applied, or records it as a conflict. Every
// failure is an error; success means settled.
std::expected<void, ClipFileError> applyMutationLocked(const Uuid& id, const TagMutation& mutation,
                                                       const std::filesystem::path& clip,
                                                       const std::optional<std::vector<Tag>>& liveTags,
                                                       const std::optional<std::vector<Tag>>& liveBefore, bool persistReceipt);

// The ids listed in the file's applied-intent attribute (a JSON array of UUID texts, or one bare
// UUID text). EIO for anything else.
std::expected<std::vector<std::string>, ClipFileError> appliedIDs(const std::filesystem::path& file);

// --- replays ----------------------------------------------------------------------------------

// The id of a child intent: a name-based (version 5 layout) UUID over the SHA-256 of the parent
// id's canonical text, a NUL and `text`. Pure.
Uuid addIntentID(const Uuid& parentID, std::string_view text);

// Settles child intent `id`, adding (name, color) to the clip unless a tag of that name is there:
// a receipt found completes it; a pending payload of the id is applied as recorded; else the
// change is built from the clip's tags now. False (try again) on any failure, and for a clip
// outside the day folders. `capacity` tells a full store of recovery copies. Background threads.
std::expected<bool, ClipFileError> replayAdd(const Uuid& id, const std::string& name, std::int64_t color,
                                             const std::filesystem::path& clip, PersistenceJournal& journal,
                                             std::optional<std::string> guardField = std::nullopt,
                                             std::optional<double> guardVersion = std::nullopt);

// Settles the verdict of parent intent `id` on a sibling clip: the child intent's id comes from
// the parent and "sibling-verdict:" + the sibling's path identifier, present or former (from the
// sidecar's "journalPathIDs"), so a receipt under an earlier name completes it. Else a pending
// payload of a candidate is applied as recorded, or the change is built from the sibling's tags
// now: before them with `expected` applied, after them with `verdict` applied plus the personal
// tags of `personal` not yet present. False (try again) on any failure and for a clip outside
// the day folders. Background threads.
std::expected<bool, ClipFileError> replaySiblingVerdict(const Uuid& id, DetectionVerdict verdict,
                                                        std::optional<DetectionVerdict> expected,
                                                        const std::vector<Tag>& personal, const std::filesystem::path& clip,
                                                        PersistenceJournal& journal);

// The replay of a "finder-tags" intent: true when settled. Intents that can never apply (tags
// not approved or colours outside 0 to 7, an unknown guard field, a guard version that is not
// finite, no clip) are false.
bool replayMutation(const Uuid& id, const TagMutation& mutation);

// Adds (name, color) durably (`update` with the shared journal) unless the name is there.
std::expected<void, ClipFileError> add(const std::string& name, std::int64_t color, const std::filesystem::path& clip,
                                       PersistenceJournal* journal);

// The maintenance job "recolorTags": every live ".flac" clip below `clips` (hidden files and
// folders and protected backups left out; an upper-case extension is not a clip) whose automatic
// tag has another colour than `automaticColors` gives it is changed once through `update`, each
// automatic tag taking its colour, everything else kept. `progress(i, n)` before clips 0, 200, 400
// …; `shouldStop` before each clip. Returns the clips changed and those whose change failed. The
// clips already right are only read. With the shared journal, or the one given (tests).
struct RecolorResult {
    std::int64_t changed = 0;
    std::int64_t failed = 0;
    friend bool operator==(const RecolorResult&, const RecolorResult&) = default;
};
RecolorResult recolorAutomaticTags(const std::filesystem::path& clips,
                                   const std::function<void(std::int64_t, std::int64_t)>& progress,
                                   const std::function<bool()>& shouldStop);
RecolorResult recolorAutomaticTags(const std::filesystem::path& clips,
                                   const std::function<void(std::int64_t, std::int64_t)>& progress,
                                   const std::function<bool()>& shouldStop, PersistenceJournal* journal);

// Registers the "finder-tags" handler on `journal`: an intent that does not decode, or can never
// apply, is set aside as a permanent failure instead of being retried for ever.
void registerJournalHandlers(PersistenceJournal& journal);

}  // namespace burlix::FinderTags
