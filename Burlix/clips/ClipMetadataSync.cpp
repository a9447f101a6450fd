#include "Burlix/clips/ClipMetadataSync.h"

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "Burlix/persistence/SidecarStore.h"
#include "BurlixCore/clips/CaptureBackup.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/Digest.h"
#include "Platform/Files.h"
#include "Platform/Json.h"
#include "Platform/Text.h"
#include "Platform/UserDefaults.h"
#include "Platform/Uuid.h"

namespace burlix::ClipMetadataSync {

void schedule(const std::filesystem::path& clip, std::string_view reason, bool observeTags) {
    if (CaptureBackup::hasUntrimmedComponent(clip)) return;
    if (text::asciiLowercased(clip.extension().string()) != ".flac") return;
    if (clip.filename().string().starts_with('.')) return;
    if (scheduler) scheduler(clip, std::string(reason), observeTags);
}

}  // namespace burlix::ClipMetadataSync

namespace burlix::ClipMetadataSync {

bool isEnabled() { return UserDefaults::standard().boolean(enabledKey).value_or(false); }

std::string_view code(const SyncError& error) {
    switch (error.kind) {
        case SyncError::Kind::writeFailed: return "write-failed";
        case SyncError::Kind::swapFailed: return "swap-failed";
        case SyncError::Kind::attributesNotCopied: return "attributes-not-copied";
        case SyncError::Kind::readFailed: return "read-failed";
    }
    return "error";
}

std::string_view code(PrivacyError) { return "privacy-rejected"; }
std::string_view code(FLACMetadata::MetadataError) { return "invalid-flac"; }
std::string_view code(ClipMetadataRecovery::RecoveryError) { return "recovery-unavailable"; }

std::string_view code(const Error& error) {
    return std::visit([](const auto& alternative) -> std::string_view { return code(alternative); }, error);
}

std::string hex(std::string_view bytes) {
    return Digest::hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string sha256(std::string_view bytes) { return Digest::sha256Hex(bytes); }

std::string clipID(const std::filesystem::path& clip) {
    // Never through a link: the sidecar there may be another clip's, with another clip's id.
    if (auto sidecar = CaptureLayout::readSidecar(clip)) {
        auto id = sidecar->find("detectionID");
        if (id != sidecar->end() && id->is_string() && Uuid::parse(id->get_ref<const std::string&>())) {
            return id->get<std::string>();
        }
    }
    return "p:" + sha256(clip.lexically_normal().string()).substr(0, 12);
}

}  // namespace burlix::ClipMetadataSync
