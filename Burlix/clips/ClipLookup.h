#pragma once
// ClipLookup: the clip of a detection, and what a clip's sidecar and tags say, read from the clip
// store.
//
// Many durable records name a detection, not a file. `findClip` turns a detection's identity into
// the URL of its clip, or into nothing when the clip cannot be named without doubt: it never
// guesses, and two different clips that fit equally well give no result. It only reads; it
// creates, moves and locks nothing.
//
// Threads: any; no lock of its own (the clip index and the address index guard themselves).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Burlix/clips/DetectionVerdict.h"
#include "Burlix/persistence/JournalClipReference.h"
#include "Platform/Clock.h"
#include "Platform/Json.h"
#include "Platform/Uuid.h"

namespace burlix::ClipLookup {

// What a lookup may narrow by. Absent fields do not narrow.
struct ClipQuery {
    std::string sound;  // raw sound label
    Clock::Date detectedAt{};
    std::filesystem::path clips;  // the clips root
    std::optional<std::string> model;
    std::optional<std::string> modelName;
    std::optional<Uuid> detectionID;
    std::optional<std::string> source;
    std::optional<JournalClipReference> clipReference;
    // The clips to consider instead of the address index's candidates of the day (those of a
    // detection among the clips this process told the index of lately, say): they are checked
    // exactly as those would be. Unused with a reference.
    std::optional<std::vector<std::filesystem::path>> among;
};

// The clip of a detection, or none when none fits or two fit equally well. With no reference,
// model, model name or detection identifier the clip index answers first; otherwise the day's
// candidates (by reference, by detection identifier, or by sound and time) are read and the
// closest match within its tolerance wins (5 ms for exact seconds, 1 µs for whole-second dates).
// Only the day folder and its "Routine", "Horse Singles", "Shadow Doubles" and
// "Horse Singles/Speech" folders are searched.
std::optional<std::filesystem::path> findClip(const ClipQuery& query);

// The one clip under `root` that carries `detectionID` (as its own detection or as a captured
// call of its sequence), in any folder of the detection's day and whatever its sound; none when
// no clip or more than one does. Sibling-microphone clips never count. For a detection's record
// or state journaled before its clip was known: a process killed before its capture ended leaves
// the capture in the spool, and the next start saves it under the capture's own sound and
// folder (a pop blocked by typing as "pop-blocked" under "Blocked"), while the state names the
// detection's sound, or no sound at all when the kill came before the detection's record. Such a
// state may be made a little after the detection, so the day before `detectedAt` by a minute is
// searched too.
// With `among`, only those clips are considered (the days' candidates are not asked for), under
// the same rules.
std::optional<std::filesystem::path> clipCarrying(
    const Uuid& detectionID, Clock::Date detectedAt, const std::filesystem::path& root,
    const std::optional<std::vector<std::filesystem::path>>& among = std::nullopt);

// The clip index's answer for a sound and time (within 5 ms, closest first) under a root,
// narrowed by source; installed by the clip store. Unset: no answer, and the sidecars decide.
inline std::function<std::optional<std::filesystem::path>(std::string_view sound, Clock::Date detectedAt,
                                                          const std::filesystem::path& root,
                                                          const std::optional<std::string>& source)>
    indexLookup;

// The day folder name of a detection: "yyyy-MM-dd" in the current local time zone.
std::string dayName(Clock::Date date);

// The largest sidecar read here, in bytes.
inline constexpr std::int64_t maximumSidecarBytes = 8 * 1024 * 1024;

// A sidecar's JSON object, read without following a final symbolic link and without the sidecar
// store's locks; none when it is missing, not a regular file, larger than `maximumSidecarBytes`
// (checked before anything is read) or not one JSON object.
std::optional<json::Value> readSidecarObject(const std::filesystem::path& sidecar);

// What a clip's tags say about it: the verdict (or none) and the tag names read, in order.
struct ClipVerdict {
    std::optional<DetectionVerdict> verdict;
    std::vector<std::string> tagNames;
};
// The verdict of `clip` from its tags, read leniently (FinderTags::read): an unreadable or
// damaged tag list has no tags and so no verdict. Never fails; any thread; no lock.
ClipVerdict verdictOf(const std::filesystem::path& clip);

}  // namespace burlix::ClipLookup
