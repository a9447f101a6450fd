#include "BurlixCore/clips/SidecarFiles.h"

#include <cerrno>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Platform/LogOnce.h"

namespace burlix::SidecarFiles {
namespace {

void reportUnreadable(const std::filesystem::path& sidecar, std::string_view cause, Unusable unusable) {
    if (unusable == Unusable::silent) return;
    logLineOnce("sidecar-unreadable", sidecar.native(), {{"file", sidecar.native()}, {"cause", cause}});
}

}  // namespace

std::expected<std::string, PosixError> readBytes(const std::filesystem::path& sidecar, Unusable unusable) {
    // The clip folder, its ".metadata" and the sidecar: a link in any of them may lead to another
    // clip's sidecar or out of the home.
    auto bytes = readFileContentsWithoutLinks(sidecar, maximumBytes, 3);
    if (!bytes && bytes.error().code != ENOENT) reportUnreadable(sidecar, bytes.error().describe(), unusable);
    return bytes;
}

std::optional<json::Value> readObject(const std::filesystem::path& sidecar, Unusable unusable) {
    auto bytes = readBytes(sidecar, unusable);
    if (!bytes) return std::nullopt;
    auto parsed = json::parse(*bytes);
    if (!parsed) {
        reportUnreadable(sidecar, "not JSON: " + parsed.error().message, unusable);
        return std::nullopt;
    }
    if (!parsed->is_object()) {
        reportUnreadable(sidecar, "not a JSON object", unusable);
        return std::nullopt;
    }
    return std::move(*parsed);
}

}  // namespace burlix::SidecarFiles
