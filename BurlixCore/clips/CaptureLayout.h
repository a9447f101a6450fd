#pragma once
// CaptureLayout: where a saved clip's files lie. A clip `<clip folder>/<name>.flac` has its JSON
// sidecar in the hidden folder ".metadata" beside it: `<clip folder>/.metadata/<name>.json`.
#include <filesystem>

namespace burlix::CaptureLayout {

// The name of the hidden folder that holds the sidecars of a clip folder.
inline constexpr const char* metadataFolderName = ".metadata";

// The sidecar of `clip`: the clip's folder, then ".metadata", then the clip's file name with only
// its last extension replaced by ".json" (a.b.flac gives a.b.json). Pure path arithmetic.
std::filesystem::path metadataURL(const std::filesystem::path& clip);

}  // namespace burlix::CaptureLayout
