#include "Burlix/clips/MicSiblings.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>

#include "BurlixCore/clips/CaptureBackup.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/FLACMetadata.h"
#include "Platform/Digest.h"

namespace burlix::MicSiblings {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view metadataCommentPrefix = "BURLIX_METADATA_JSON=";

bool somethingAt(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

fs::path standardized(const fs::path& path) { return path.lexically_normal(); }

// The day folder a clip belongs to, from its own folder.
fs::path baseFolder(const fs::path& parent) {
    static constexpr std::array<std::string_view, 8> subfolders{
        "Routine", "Rejected", "Blocked", "Speech Dropouts", "Background", "Speech Samples", "Horse Singles", "Shadow Doubles"};
    const std::string name = parent.filename().string();
    if (name == "Speech" && parent.parent_path().filename() == "Horse Singles") return parent.parent_path().parent_path();
    if (std::ranges::find(subfolders, name) != subfolders.end()) return parent.parent_path();
    return parent;
}

// parent, base, base/Horse Singles/Speech, then base's visible subfolders but "Siblings", in the
// order the file system lists them.
std::vector<fs::path> candidateFolders(const fs::path& parent, const fs::path& base) {
    std::vector<fs::path> folders{parent, base, base / "Horse Singles" / "Speech"};
    std::error_code error;
    for (fs::directory_iterator entry(base, error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name.starts_with(".") || name == folderName) continue;
        std::error_code typeError;
        if (entry->is_directory(typeError)) folders.push_back(entry->path());
    }
    return folders;
}

std::optional<json::Value> embeddedMetadata(const fs::path& clip) {
    auto comments = FLACMetadata::readVorbisComments(clip);
    if (!comments) return std::nullopt;
    for (const std::string& comment : *comments) {
        if (!comment.starts_with(metadataCommentPrefix)) continue;
        auto parsed = json::parse(std::string_view(comment).substr(metadataCommentPrefix.size()));
        if (parsed && parsed->is_object()) return std::move(*parsed);
        return std::nullopt;
    }
    return std::nullopt;
}

// What the clip says about its capture: its embedded metadata, else its sidecar, else nothing.
json::Value captureMetadata(const fs::path& clip) {
    if (auto embedded = embeddedMetadata(clip)) return std::move(*embedded);
    if (auto sidecar = CaptureLayout::readSidecar(clip)) return std::move(*sidecar);
    return json::Value::object();
}

std::optional<std::string> stringMember(const json::Value& object, const char* key) {
    const json::Value* value = json::member(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// Detection identifiers are UUID texts: letter case is the writer's choice, nothing else.
bool sameIgnoringCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

bool belongsToCapture(const fs::path& sibling, const json::Value& primary, bool local) {
    const json::Value sidecar = CaptureLayout::readSidecar(sibling).value_or(json::Value::object());
    const json::Value* siblingOfValue = json::member(sidecar, "siblingOf");
    const json::Value siblingOf = siblingOfValue && siblingOfValue->is_object() ? *siblingOfValue : json::Value::object();

    std::optional<std::string> siblingDetection = stringMember(siblingOf, "detectionID");
    if (!siblingDetection) siblingDetection = stringMember(sidecar, "detectionID");
    const std::optional<std::string> primaryDetection = stringMember(primary, "detectionID");
    if (siblingDetection) {
        return primaryDetection && sameIgnoringCase(*siblingDetection, *primaryDetection);
    }
    if (primaryDetection) return false;

    const json::Value* detectedAt = json::member(sidecar, "detectedAtSeconds");
    if (detectedAt && detectedAt->is_number()) {
        bool sameDevice = true;
        const json::Value* device = json::member(siblingOf, "inputDevice");
        if (device) {
            if (auto uid = stringMember(*device, "uid")) {
                const json::Value* primaryDevice = json::member(primary, "inputDevice");
                const json::Value primaryObject =
                    primaryDevice && primaryDevice->is_object() ? *primaryDevice : json::Value::object();
                sameDevice = deviceIdentity(json::Value{{"uid", *uid}}) == deviceIdentity(primaryObject);
            }
        }
        const json::Value* primaryAt = json::member(primary, "detectedAtSeconds");
        const bool sameTime = primaryAt && primaryAt->is_number() && primaryAt->get<double>() == detectedAt->get<double>();
        return sameDevice && sameTime;
    }
    return local;
}

}  // namespace

std::optional<std::string> deviceIdentity(const json::Value& device) {
    if (auto uid = stringMember(device, "uid"); uid && !uid->empty()) return Digest::sha256Hex(*uid);
    return stringMember(device, "identity");
}

std::string microphonePart(const InputDevice& device) {
    std::string name = InputDevice::publicName(device.name, InputDevice::fallbackName);
    std::ranges::replace(name, '/', '-');
    std::ranges::replace(name, ':', '-');
    return name;
}

fs::path url(const fs::path& clip, const InputDevice& mic) {
    const fs::path folder = clip.parent_path() / folderName;
    const std::string stem = clip.stem().string() + nameSeparator + microphonePart(mic);
    fs::path candidate = folder / (stem + ".flac");
    for (int suffix = 2; somethingAt(candidate); ++suffix) {
        candidate = folder / (stem + " (" + std::to_string(suffix) + ").flac");
    }
    return candidate;
}

std::vector<fs::path> siblings(const fs::path& clip) {
    if (CaptureBackup::isProtected(clip)) return {};
    const fs::path parent = clip.parent_path();
    const fs::path base = baseFolder(parent);
    const std::string prefix = clip.stem().string() + nameSeparator;
    const json::Value primary = captureMetadata(clip);

    std::vector<fs::path> searched;
    std::vector<fs::path> kept;
    for (const fs::path& candidate : candidateFolders(parent, base)) {
        const fs::path folder = standardized(candidate / folderName);
        if (std::ranges::find(searched, folder) != searched.end()) continue;
        searched.push_back(folder);
        const bool local = standardized(candidate) == standardized(parent);
        std::error_code error;
        for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
            const fs::path file = entry->path();
            const std::string name = file.filename().string();
            if (file.extension() != ".flac" || !name.starts_with(prefix)) continue;
            if (belongsToCapture(file, primary, local)) kept.push_back(file);
        }
    }

    if (!stringMember(primary, "detectionID")) {
        std::vector<fs::path> folders;
        for (const fs::path& file : kept) {
            const fs::path folder = standardized(file.parent_path());
            if (std::ranges::find(folders, folder) == folders.end()) folders.push_back(folder);
        }
        if (folders.size() > 1) return {};
    }
    std::ranges::sort(kept);
    return kept;
}

}  // namespace burlix::MicSiblings
