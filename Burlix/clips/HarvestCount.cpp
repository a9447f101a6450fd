#include "Burlix/clips/HarvestCount.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>
#include <system_error>
#include <vector>

#include "Platform/Files.h"
#include "Platform/Text.h"

namespace burlix {
namespace {

namespace fs = std::filesystem;

constexpr auto hourBack = std::chrono::seconds(3600);

std::mutex& droppedLock() {
    static std::mutex lock;
    return lock;
}
std::int64_t dropped = 0;  // guarded by droppedLock()

// "h:mma" in the POSIX English locale, lower-cased: 2:07pm, 12:30am.
std::string clockTime(Clock::Date date) {
    const text::CivilTime civil = text::civilTime(date, text::Zone::local);
    const int hour = civil.hour % 12 == 0 ? 12 : civil.hour % 12;
    return fmt::format("{}:{:02}{}", hour, civil.minute, civil.hour < 12 ? "am" : "pm");
}

}  // namespace

std::optional<std::string> HarvestCount::summary() const {
    if (today < 1 && droppedAsSpeech < 1) return std::nullopt;
    std::vector<std::string> parts{fmt::format("{} today", today), fmt::format("{} in the last hour", lastHour)};
    if (latest) parts.push_back("last " + clockTime(*latest));
    if (droppedAsSpeech > 0) parts.push_back(fmt::format("{} dropped as speech", droppedAsSpeech));
    return fmt::format("{}", fmt::join(parts, " \u00B7 "));
}

namespace Harvest {

std::optional<Clock::Date> fileCreationDate(const fs::path& file) {
    auto born = birthTime(file);
    if (!born || !*born) return std::nullopt;
    return std::chrono::time_point_cast<Clock::Date::duration>(**born);
}

fs::path kindFolder(ClipHarvest kind, const fs::path& clips, Clock::Date now) {
    // `clips` names a folder; a trailing separator must not make the warehouse its child.
    const fs::path folder = clips.has_filename() ? clips : clips.parent_path();
    return folder.parent_path() / "Roviro Warehouse" / text::dayString(now, text::Zone::local) /
           (kind == ClipHarvest::speech ? "Speech Samples" : "Background");
}

HarvestCount count(ClipHarvest kind, const fs::path& clips, Clock::Date now, const CreationDate& creationDate) {
    HarvestCount result;
    if (kind == ClipHarvest::speech) result.droppedAsSpeech = droppedAsSpeech();
    std::error_code error;
    fs::directory_iterator entries(kindFolder(kind, clips, now), error);
    if (error) return result;
    for (auto entry = entries; entry != fs::directory_iterator(); entry.increment(error)) {
        if (error) break;
        const fs::path& path = entry->path();
        const std::string name = path.filename().string();
        if (name.starts_with('.') || path.extension() != ".flac") continue;
        if (entry->is_directory(error)) continue;
        ++result.today;
        const std::optional<Clock::Date> created = creationDate(path);
        if (!created) continue;
        if (*created > now - hourBack) ++result.lastHour;
        if (!result.latest || *created > *result.latest) result.latest = created;
    }
    return result;
}

std::int64_t droppedAsSpeech() {
    std::lock_guard guard(droppedLock());
    return dropped;
}

void noteDroppedAsSpeech() {
    std::lock_guard guard(droppedLock());
    ++dropped;
}

}  // namespace Harvest
}  // namespace burlix
