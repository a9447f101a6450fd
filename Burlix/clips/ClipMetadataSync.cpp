#include "Burlix/clips/ClipMetadataSync.h"

#include <algorithm>

#include "BurlixCore/clips/CaptureBackup.h"
#include "BurlixCore/clips/CaptureLayout.h"

namespace burlix::ClipMetadataSync {
namespace {

// ASCII only, independent of the C library's locale: extensions are compared as ASCII words.
std::string lowercased(std::string text) {
    std::ranges::transform(text, text.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return text;
}

}  // namespace

std::optional<std::filesystem::path> clip(const std::filesystem::path& sidecar) {
    if (sidecar.extension() != ".json") return std::nullopt;
    const std::filesystem::path folder = sidecar.parent_path();
    if (folder.filename() != CaptureLayout::metadataFolderName) return std::nullopt;
    std::filesystem::path name = sidecar.stem();
    name += ".flac";
    return folder.parent_path() / name;
}

void schedule(const std::filesystem::path& clip, std::string_view reason, bool observeTags) {
    if (CaptureBackup::hasUntrimmedComponent(clip)) return;
    if (lowercased(clip.extension().string()) != ".flac") return;
    if (clip.filename().string().starts_with('.')) return;
    if (scheduler) scheduler(clip, std::string(reason), observeTags);
}

}  // namespace burlix::ClipMetadataSync
