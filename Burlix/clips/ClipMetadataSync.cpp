#include "Burlix/clips/ClipMetadataSync.h"

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "BurlixCore/clips/CaptureBackup.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/Digest.h"
#include "Platform/Files.h"
#include "Platform/Json.h"
#include "Platform/Uuid.h"
#include "Platform/XAttr.h"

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

namespace burlix::ClipMetadataSync {

std::optional<std::map<std::string, std::string>> checkedExtendedAttributes(const std::filesystem::path& file) {
    constexpr int attempts = 4;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        auto names = XAttr::list(file);
        if (!names) return std::nullopt;
        std::map<std::string, std::string> attributes;
        bool vanished = false;
        for (const std::string& name : *names) {
            auto value = XAttr::get(file, name);
            if (!value) {
                if (value.error().code != ENODATA) return std::nullopt;
                vanished = true;
                break;
            }
            attributes.emplace(name, std::move(*value));
        }
        if (!vanished) return attributes;
    }
    return std::nullopt;
}

}  // namespace burlix::ClipMetadataSync

namespace burlix::ClipMetadataSync {

std::string clipID(const std::filesystem::path& clip) {
    auto bytes = readFileContents(CaptureLayout::metadataURL(clip), 16 * 1024 * 1024);
    if (bytes) {
        auto sidecar = json::parse(*bytes);
        if (sidecar && sidecar->is_object() && sidecar->contains("detectionID") && (*sidecar)["detectionID"].is_string()) {
            const std::string id = (*sidecar)["detectionID"].get<std::string>();
            if (Uuid::parse(id)) return id;
        }
    }
    return Digest::sha256Hex(clip.lexically_normal().string()).substr(0, 16);
}

}  // namespace burlix::ClipMetadataSync
