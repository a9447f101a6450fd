#include "Burlix/app/ReplayPrivacy.h"

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/SidecarFiles.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "Platform/Digest.h"
#include "Platform/Files.h"
#include "Platform/Json.h"
#include "Platform/Uuid.h"

namespace burlix {

namespace {

std::optional<std::string> uuidText(const json::Value& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    const auto uuid = Uuid::parse(found->get_ref<const std::string&>());
    if (!uuid) return std::nullopt;
    return uuid->uuidString();
}

std::optional<std::string> sidecarDetectionID(const std::filesystem::path& clip) {
    // An unusable sidecar is passed over in silence: its log line would name the clip's path.
    const auto document = SidecarFiles::readObject(CaptureLayout::metadataURL(clip), SidecarFiles::Unusable::silent);
    if (!document) return std::nullopt;
    if (auto id = uuidText(*document, "detectionID")) return id;
    const auto detection = document->find("detection");
    if (detection == document->end() || !detection->is_object()) return std::nullopt;
    return uuidText(*detection, "id");
}

std::string hashedPathID(const std::filesystem::path& clip) {
    const auto digest = Digest::sha256Hex(std::string_view(clip.native()));
    return "clip-" + digest.substr(0, 12);
}

}  // namespace

ReplayClipIdentity::ReplayClipIdentity(const std::filesystem::path& file, int index)
    : argumentIndex(index), clipID(sidecarDetectionID(file).value_or(hashedPathID(file))) {}

std::string ReplayClipIdentity::text() const {
    return "#" + std::to_string(argumentIndex) + " " + clipID;
}

std::string ReplayClipIdentity::readFailureLine() const {
    return text() + ": couldn't read clip\n";
}

void ReplayClipIdentity::reportReadFailure(int fd) const {
    const auto line = readFailureLine();
    ssize_t written;
    do {
        written = ::write(fd, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
}

std::vector<std::string> ReplayLabelOutput::labels(const std::vector<std::string>& labels) {
    std::vector<std::string> shown;
    shown.reserve(labels.size());
    for (std::size_t index = 0; index < labels.size(); ++index) {
        shown.push_back(CaptureNameAdmission::sound(labels[index]) ? labels[index]
                                                                  : "label#" + std::to_string(index + 1));
    }
    return shown;
}

std::optional<std::int32_t> ReplayPrivacyCommand::run(const std::vector<std::string>& arguments, std::FILE* out) {
    static const std::vector<std::string> versionOnly{"--replay-privacy-version"};
    static const std::vector<std::string> frameDumpHelp{"--dump-frames", "--replay-privacy-version", "--help"};
    if (arguments != versionOnly && arguments != frameDumpHelp) return std::nullopt;
    std::fwrite(replayPrivacyVersion.data(), 1, replayPrivacyVersion.size(), out);
    std::fputc('\n', out);
    std::fflush(out);
    return 0;
}

}  // namespace burlix
