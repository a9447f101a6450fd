#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "Burlix/models/ModelUsage.h"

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

constexpr std::size_t tailBytes = 8192;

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

std::string readFrom(std::ifstream& file, std::streamoff offset) {
    file.clear();
    file.seekg(offset);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace

std::optional<ModelUsage::Identity> ModelUsage::modelInSidecar(const fs::path& sidecar) {
    std::ifstream file(sidecar, std::ios::binary);
    if (!file) return std::nullopt;
    std::error_code error;
    const auto size = static_cast<std::int64_t>(fs::file_size(sidecar, error));
    const std::int64_t start = error ? 0 : std::max<std::int64_t>(0, size - static_cast<std::int64_t>(tailBytes));
    std::string text = readFrom(file, start);
    if (text.find(lineMarker("source")) == std::string::npos && start > 0) text = readFrom(file, 0);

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
