#include <algorithm>
#include <vector>

#include "Burlix/clips/FinderTags.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "BurlixCore/clips/CaptureBackup.h"

namespace burlix::FinderTags {

namespace fs = std::filesystem;

namespace {

bool needsRecolor(const std::vector<Tag>& tags) {
    const auto& colors = automaticColors();
    return std::ranges::any_of(tags, [&](const Tag& tag) {
        const auto found = colors.find(tag.name);
        return found != colors.end() && found->second != tag.color;
    });
}

}  // namespace

RecolorResult recolorAutomaticTags(const fs::path& clips, const std::function<void(std::int64_t, std::int64_t)>& progress,
                                   const std::function<bool()>& shouldStop) {
    return recolorAutomaticTags(clips, progress, shouldStop, &PersistenceJournal::shared());
}

RecolorResult recolorAutomaticTags(const fs::path& clips, const std::function<void(std::int64_t, std::int64_t)>& progress,
                                   const std::function<bool()>& shouldStop, PersistenceJournal* journal) {
    std::vector<fs::path> found;
    for (fs::path& entry : CaptureBackup::liveFiles(clips, {.skipsHiddenFiles = true})) {
        if (entry.extension() == ".flac") found.push_back(std::move(entry));
    }
    RecolorResult result;
    const auto count = static_cast<std::int64_t>(found.size());
    for (std::int64_t index = 0; index < count; ++index) {
        if (shouldStop()) return result;
        if (index % 200 == 0) progress(index, count);
        const fs::path& clip = found[static_cast<std::size_t>(index)];
        // The lenient read decides; `update` reads again under the lock and recolours what it finds.
        if (!needsRecolor(read(clip))) continue;
        const auto updated = update(clip, journal, [](std::vector<Tag>& tags) {
            const auto& colors = automaticColors();
            for (Tag& tag : tags) {
                if (const auto color = colors.find(tag.name); color != colors.end()) tag.color = color->second;
            }
        });
        if (updated) {
            ++result.changed;
        } else {
            ++result.failed;
        }
    }
    return result;
}

}  // namespace burlix::FinderTags
