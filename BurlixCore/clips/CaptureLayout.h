#pragma once
// CaptureLayout: where a saved clip's files lie. A clip `<clip folder>/<name>.flac` has its JSON
// sidecar in the hidden folder ".metadata" beside it: `<clip folder>/.metadata/<name>.json`.
// Also which detections a clip holds, and the one-time move of the old clip library.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "Platform/Json.h"
#include "Platform/Uuid.h"

namespace burlix::CaptureLayout {

// The name of the hidden folder that holds the sidecars of a clip folder.
inline constexpr const char* metadataFolderName = ".metadata";
// The name of the clip library folder, in Documents now and in the home folder formerly.
inline constexpr const char* clipLibraryName = "Roviro Clips";

// The sidecar of `clip`: the clip's folder, then ".metadata", then the clip's file name with only
// its last extension replaced by ".json" (a.b.flac gives a.b.json). Pure path arithmetic.
std::filesystem::path metadataURL(const std::filesystem::path& clip);

// The clip of a sidecar: none unless the sidecar's extension is "json" and its folder is named
// ".metadata"; otherwise `<folder above .metadata>/<sidecar name without extension>.flac`.
// Pure path arithmetic.
std::optional<std::filesystem::path> clipURL(const std::filesystem::path& sidecar);

// Whether `path` names a FLAC file: its extension is ".flac" in any case. Pure path arithmetic.
bool isFLAC(const std::filesystem::path& path);

// Sidecars larger than this are never read (a real one is a few kilobytes).
inline constexpr std::int64_t maximumSidecarBytes = 8 * 1024 * 1024;

// `SidecarFiles::readObject` of the sidecar of `clip`: none when it is missing, a link, larger
// than `maximumSidecarBytes`, unreadable, not JSON or not an object (all but absence logged once).
std::optional<json::Value> readSidecar(const std::filesystem::path& clip);

// The clip that holds detection `detectionID`, starting from a clip URL recorded earlier: the
// clip's present URL (`current`, the clip index's recorded moves; the URL itself when empty)
// when no detection is given or its sidecar lists the detection; else the first file named like
// `url` whose sidecar lists it, searched in `url`'s day folder (its parent, or up to two folders
// higher while the folder name is not "yyyy-MM-dd") and its subfolders "Horse Singles",
// "Routine", "Shadow Doubles" and "Horse Singles/Speech"; else `url` itself. Never fails:
// unreadable or malformed sidecars hold no detection. Reads the disk; any thread.
std::filesystem::path locate(const std::filesystem::path& url, const std::optional<Uuid>& detectionID,
                             const std::function<std::filesystem::path(const std::filesystem::path&)>& current = {});

// The clip library: "Roviro Clips" in the Documents folder of TestRun.
std::filesystem::path defaultClipsRoot();

// Every folder under `clipsRoot` that may hold clips, the root first: clips lie at most three
// folders below it (a day, "Missed", a missed call's own folder). Hidden folders ("." names, the
// ".metadata" and staging folders among them) and symbolic links below the root are not
// entered; a folder that cannot be read is passed over. For the launch's passes over what a kill left beside clips.
std::vector<std::filesystem::path> clipFolders(const std::filesystem::path& clipsRoot);

// Moves a clip library left at the old place, "Roviro Clips" in the home folder, to
// `defaultClipsRoot()`. Nothing happens when there is no old folder, or when anything (even a
// dangling link) already lies at the new place: nothing is merged and nothing is logged. Creates
// the Documents folder when missing. The move never replaces anything (renameat2
// RENAME_NOREPLACE) and never copies: across file systems (EXDEV), as on any failure, both
// folders stay as they are and one line "[Burlix] clip folder move failed domain=2 code=N
// detection=none" is logged; the next launch tries again. On success logs
// "[Burlix] clip-folder-moved". Blocks on the disk; any thread.
void moveClipFolderIntoDocuments();

// The detections a clip holds, from its parsed sidecar: its own "detectionID", and the
// "detectionID" of every call in "sequence"."calls" except calls whose "captured" is the Boolean
// false (a missing or non-Boolean "captured" counts as captured). Anything malformed (not an
// object, not a string, not a UUID) is skipped. Pure; never fails.
std::set<Uuid> captureIDs(const json::Value& sidecar);

}  // namespace burlix::CaptureLayout
