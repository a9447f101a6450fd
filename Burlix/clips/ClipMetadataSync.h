#pragma once
// ClipMetadataSync: keeps the metadata embedded in a clip's FLAC file in step with its sidecar.
//
// Here: the path arithmetic from a sidecar back to its clip, and the entry point through which
// components that changed a sidecar ask for the clip's embedded metadata to be rewritten.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace burlix::ClipMetadataSync {

// The clip of a sidecar: none unless the sidecar's extension is "json" and its folder is named
// ".metadata"; otherwise `<folder above .metadata>/<sidecar name without extension>.flac`.
// Pure path arithmetic.
std::optional<std::filesystem::path> clip(const std::filesystem::path& sidecar);

// Asks for the clip's embedded metadata to be rewritten (and, with `observeTags`, for its Finder
// tags to be observed first, source "watch" when `reason` is "watch", else "scan"). Does nothing
// for a clip whose path (as given or standardised) has an ".untrimmed" component, whose lowercased
// extension is not "flac", or whose file name begins with ".". Never fails to the caller; any
// thread.
void schedule(const std::filesystem::path& clip, std::string_view reason, bool observeTags);

// The work behind `schedule` for clips that pass its filter: the tag observation and the
// journaled "metadata-rewrite" request. Installed once at launch by the metadata sync; while
// none is installed, accepted requests go nowhere.
inline std::function<void(const std::filesystem::path& clip, const std::string& reason, bool observeTags)> scheduler;

}  // namespace burlix::ClipMetadataSync

namespace burlix::ClipMetadataSync {

// All user extended attributes of a file, name (without "user.") to bytes; empty for a file
// without any. None when the file does not exist or its names or values cannot be read
// consistently (an attribute that vanishes between listing and reading is retried, 4 times in
// all). Any thread.
std::optional<std::map<std::string, std::string>> checkedExtendedAttributes(const std::filesystem::path& file);

// The clip's name in log lines: the sidecar's "detectionID" when it is a UUID text, else the
// first 16 hex digits of the SHA-256 of the clip's standardised path (no private path in logs).
std::string clipID(const std::filesystem::path& clip);

}  // namespace burlix::ClipMetadataSync
