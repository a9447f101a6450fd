#include "Burlix/persistence/JournalClipReference.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/persistence/JournalClipAddressIndex.h"
#include "Burlix/persistence/PrivatePersistenceDirectory.h"
#include "Burlix/persistence/SidecarStore.h"
#include "BurlixCore/clips/CaptureBackup.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Digest.h"

namespace burlix {
namespace {

std::mutex overrideLock;
std::optional<std::filesystem::path> overrideFolder;  // guarded by overrideLock

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> result;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view component = path.substr(0, slash);
        if (!component.empty()) result.push_back(component);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return result;
}

std::string joined(std::span<const std::string_view> parts) {
    std::string result;
    for (const std::string_view part : parts) {
        if (!result.empty()) result += '/';
        result += part;
    }
    return result;
}

}  // namespace

std::string JournalClipReference::addressPath(const std::filesystem::path& url) {
    std::vector<std::string_view> kept;
    const std::string& text = url.native();
    for (const std::string_view component : components(text)) {
        if (component == ".") continue;
        if (component == "..") {
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(component);
    }
    // The system folders /tmp and /var take their canonical form, as every stored path does.
    return PrivatePersistenceDirectory::systemPath("/" + joined(kept)).native();
}

std::optional<std::string> JournalClipReference::relativePath(const std::filesystem::path& url,
                                                              const std::filesystem::path& root) {
    const std::string rootPath = addressPath(root);
    const std::string path = addressPath(url);
    const std::vector<std::string_view> rootParts = components(rootPath);
    const std::vector<std::string_view> parts = components(path);
    if (parts.size() <= rootParts.size()) return std::nullopt;
    if (!std::equal(rootParts.begin(), rootParts.end(), parts.begin())) return std::nullopt;
    return joined(std::span(parts).subspan(rootParts.size()));
}

std::string JournalClipReference::hash(std::string_view relativePath) {
    return Digest::sha256Hex(relativePath);
}

std::filesystem::path JournalClipReference::clipsRoot() {
    if (auto folder = folderOverride()) return *folder;
    return TestRun::documents() / "Roviro Clips";
}

void JournalClipReference::setFolderOverride(std::optional<std::filesystem::path> folder) {
    std::lock_guard guard(overrideLock);
    overrideFolder = std::move(folder);
}

std::optional<std::filesystem::path> JournalClipReference::folderOverride() {
    std::lock_guard guard(overrideLock);
    return overrideFolder;
}

std::optional<JournalClipReference> JournalClipReference::make(const std::filesystem::path& url) {
    if (CaptureBackup::hasUntrimmedComponent(url)) return std::nullopt;
    std::string extension = url.extension().string();
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (extension != ".flac") return std::nullopt;
    const std::optional<std::string> relative = relativePath(url, clipsRoot());
    if (!relative) return std::nullopt;
    const std::vector<std::string_view> parts = components(*relative);
    if (parts.empty()) return std::nullopt;
    if (!ClipMetadataPrivacy::allows(parts.front(), ClipMetadataPrivacy::Rule::day)) return std::nullopt;
    return JournalClipReference{std::string(parts.front()), hash(*relative), std::nullopt};
}

std::optional<JournalClipReference> JournalClipReference::make(const std::filesystem::path& url,
                                                               const std::optional<Uuid>& captureJournalID) {
    std::optional<JournalClipReference> reference = make(url);
    if (reference && captureJournalID) reference->captureJournalID = captureJournalID->uuidString();
    return reference;
}

std::optional<JournalClipReference> JournalClipReference::identified(const std::filesystem::path& url) {
    std::optional<JournalClipReference> reference = make(url);
    if (!reference) return reference;
    std::optional<Uuid> identifier;
    if (const auto sidecar = SidecarStore::current(CaptureLayout::metadataURL(url))) {
        if (auto text = json::optionalString(*sidecar, "captureJournalID"); text && *text) identifier = Uuid::parse(**text);
    }
    return make(url, identifier);
}

bool JournalClipReference::namesSameClip(const JournalClipReference& other) const {
    if (day != other.day || pathID != other.pathID) return false;
    return !captureJournalID || !other.captureJournalID || *captureJournalID == *other.captureJournalID;
}

JournalClipReference::Resolution JournalClipReference::resolution() const {
    if (!ClipMetadataPrivacy::allows(day, ClipMetadataPrivacy::Rule::day) ||
        !ClipMetadataPrivacy::allows(pathID, ClipMetadataPrivacy::Rule::sha256) ||
        (captureJournalID && !Uuid::parse(*captureJournalID))) {
        return {std::nullopt, PersistenceJournal::ApplyFailureReason::invalidReference};
    }
    return JournalClipAddressIndex::shared().resolve(*this, clipsRoot());
}

json::Value JournalClipReference::toJSON() const {
    nlohmann::json object{{"day", day}, {"pathID", pathID}};
    if (captureJournalID) object["captureJournalID"] = *captureJournalID;
    return object;
}

std::expected<JournalClipReference, json::DecodeError> JournalClipReference::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    auto day = json::requireString(value, "day");
    if (!day) return std::unexpected(day.error());
    auto pathID = json::requireString(value, "pathID");
    if (!pathID) return std::unexpected(pathID.error());
    auto captureJournalID = json::optionalString(value, "captureJournalID");
    if (!captureJournalID) return std::unexpected(captureJournalID.error());
    return JournalClipReference{std::move(*day), std::move(*pathID), std::move(*captureJournalID)};
}

void JournalClipReference::changed(const std::filesystem::path& url) {
    JournalClipAddressIndex::shared().changed(url, clipsRoot());
}

void JournalClipReference::moved(const std::filesystem::path& from, const std::filesystem::path& to) {
    JournalClipAddressIndex::shared().moved(from, to, clipsRoot());
}

std::expected<void, PosixError> JournalClipReference::preserveAddress(const std::filesystem::path& url) {
    const std::optional<JournalClipReference> reference = make(url);
    if (!reference) return {};
    const bool updated = SidecarStore::update(CaptureLayout::metadataURL(url), false, [&](json::Value& object) {
        nlohmann::json identifiers = nlohmann::json::array();
        if (auto existing = object.find("journalPathIDs"); existing != object.end() && existing->is_array() &&
            std::ranges::all_of(*existing, [](const nlohmann::json& entry) { return entry.is_string(); })) {
            identifiers = *existing;
        }
        if (std::ranges::find(identifiers, nlohmann::json(reference->pathID)) == identifiers.end()) {
            identifiers.push_back(reference->pathID);
        }
        object["journalPathIDs"] = std::move(identifiers);
    });
    if (!updated) return std::unexpected(PosixError{EIO});
    return {};
}

}  // namespace burlix
