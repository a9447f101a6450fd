#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "Burlix/models/ModelUsage.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/Files.h"

namespace burlix {

namespace fs = std::filesystem;

namespace {

struct ScannedFolder {
    const char* path;
    bool detection;
};

// The folders of a day that hold the model's clips, and whether a clip there is a detection.
constexpr std::array<ScannedFolder, 6> scannedFolders{{
    {"", true},
    {"Routine", true},
    {"Rejected", false},
    {"Blocked", false},
    {"Speech Dropouts", false},
    {"Background", false},
}};

constexpr std::int64_t tailBytes = 8192;

std::string lineMarker(std::string_view name) { return "\n  \"" + std::string(name) + "\" : "; }

// The value of a top-level string member in the sidecar's pretty layout: the first non-empty
// stretch without a quote after its marker.
std::optional<std::string> member(std::string_view text, std::string_view name) {
    const std::string marker = lineMarker(name) + "\"";
    const std::size_t at = text.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t start = at + marker.size();
    const std::size_t end = text.find('"', start);
    const std::string_view value = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (value.empty()) return std::nullopt;
    return std::string(value);
}

// The bytes from `offset` to `size` (fewer when the file shrank meanwhile).
std::string readFrom(int fd, std::int64_t offset, std::int64_t size) {
    std::string bytes(static_cast<std::size_t>(std::max<std::int64_t>(0, size - offset)), '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::pread(fd, bytes.data() + filled, bytes.size() - filled, offset + static_cast<off_t>(filled));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return bytes;
}

}  // namespace

std::optional<ModelUsage::Identity> ModelUsage::modelInSidecar(const fs::path& sidecar) {
    // Not followed through a link and never waiting on a FIFO: what lies in a clip folder is
    // not always what the program put there.
    const UniqueFd file(::open(sidecar.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!file) return std::nullopt;
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    const auto size = static_cast<std::int64_t>(status.st_size);
    const std::int64_t start = std::max<std::int64_t>(0, size - tailBytes);
    std::string text = readFrom(file.get(), start, size);
    if (text.find(lineMarker("source")) == std::string::npos && start > 0) {
        // A larger file is no sidecar the program wrote: read no further than its tail.
        if (size > CaptureLayout::maximumSidecarBytes) return std::nullopt;
        text = readFrom(file.get(), 0, size);
    }

    if (member(text, "source") != "roviro") return std::nullopt;
    const auto model = member(text, "model");
    if (!model) return std::nullopt;
    if (*model == "trained") {
        const auto name = member(text, "modelName");
        if (!name) return std::nullopt;
        return Identity::legacy(*name);
    }
    for (const char* builtin : {"standard", "expanded", "experimental", "guttural"}) {
        if (*model == builtin) return Identity::admit(Identity::Kind::builtin, "builtin:" + *model);
    }
    return std::nullopt;
}

ModelUsage::Days ModelUsage::scan(const fs::path& clips, const std::function<void(std::int64_t, std::int64_t)>& progress,
                                  const std::function<bool()>& shouldStop) {
    std::vector<std::string> days;
    std::error_code error;
    for (fs::directory_iterator entry(clips, error), end; !error && entry != end; entry.increment(error)) {
        std::string name = entry->path().filename().string();
        if (ModelUsageDay::isDay(name)) days.push_back(std::move(name));
    }
    if (error) days.clear();
    std::ranges::sort(days);

    Days result;
    const auto count = static_cast<std::int64_t>(days.size());
    for (std::int64_t index = 0; index < count; ++index) {
        if (shouldStop()) break;
        progress(index, count);
        const std::string& day = days[static_cast<std::size_t>(index)];
        ModelUsageModels& models = result[day];
        for (const ScannedFolder& folder : scannedFolders) {
            const fs::path metadata = clips / day / folder.path / ".metadata";
            std::error_code listing;
            for (fs::directory_iterator entry(metadata, listing), end; !listing && entry != end; entry.increment(listing)) {
                if (entry->path().extension() != ".json") continue;
                const auto identity = modelInSidecar(entry->path());
                if (!identity) continue;
                DayCount& counts = models[*identity];
                ++counts.captures;
                if (folder.detection) ++counts.detections;
            }
        }
    }
    return result;
}

}  // namespace burlix
