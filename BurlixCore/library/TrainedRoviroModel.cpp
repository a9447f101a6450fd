#include "BurlixCore/library/TrainedRoviroModel.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "BurlixCore/support/FieldDecoder.h"
#include "BurlixCore/library/ModelSlot.h"
#include "BurlixCore/runtime/RawModelName.h"
#include "BurlixCore/sound/RoviroModelChoice.h"
#include "BurlixCore/sound/RoviroSoundRegistry.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Files.h"
#include "Platform/Text.h"

namespace burlix::TrainedRoviroModel {
namespace {

// How long a look at the file system stays good, in seconds of uptime.
constexpr double kSummaryWindowSeconds = 1.0;

struct Cached {
    std::filesystem::path location;
    std::optional<std::int64_t> modifiedNanoseconds;
    std::optional<Summary> summary;
};

struct SummaryCache {
    std::mutex lock;
    std::optional<Cached> cache;                         // guarded by lock
    double checkedAt = -std::numeric_limits<double>::infinity();  // guarded by lock
};

SummaryCache& summaryCache() {
    static SummaryCache shared;
    return shared;
}

std::filesystem::path currentFolder() {
    const std::filesystem::path root = directory();
    auto selected = ModelSlot(root).selectedDirectory();
    return selected ? *selected : root / "invalid-generation";
}

std::optional<std::int64_t> modificationTime(const std::filesystem::path& path) {
    struct stat status {};
    if (systemCalls().fstatat(AT_FDCWD, path.c_str(), &status, 0) != 0) return std::nullopt;
    return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
}

// The manifest at `path` as a JSON object, or nothing when it cannot be read or parsed.
std::optional<json::Value> manifestObject(const std::filesystem::path& path) {
    auto bytes = ModelSlotFiles::readManifest(path);
    if (!bytes) return std::nullopt;
    auto parsed = json::parse(*bytes);
    if (!parsed || !json::requireObject(*parsed)) return std::nullopt;
    return std::move(*parsed);
}

// Reads and decodes the manifest; registers its labels when it gives a summary.
std::optional<Summary> readSummary(const std::filesystem::path& path) {
    auto object = manifestObject(path);
    if (!object) return std::nullopt;
    json::FieldDecoder take;
    Summary summary;
    if (const auto* list = take(json::requireArray(*object, "labels"))) {
        summary.labels = take(json::asStringArray(*list, "labels"));
    }
    summary.name = take(json::optionalString(*object, "name"));
    summary.trained = take(json::optionalString(*object, "trained"));
    if (take.failed()) return std::nullopt;
    if (summary.name && !RawModelName::isSafeName(*summary.name)) {
        logIgnoredRawModelReferences(1);
        return std::nullopt;
    }
    std::vector<std::string> soundLabels;
    for (const auto& label : summary.labels) {
        if (!CaptureNameAdmission::sound(label)) continue;
        summary.admittedLabels.push_back(label);
        if (label != "silence" && label != "background") soundLabels.push_back(label);
    }
    summary.blockers = ModelChoice::soundsNamed(soundLabels);
    // Every label, not only the admitted ones: the registry applies the same rule and counts
    // the refused names in its log line.
    RoviroSoundRegistry::shared().registerLabels(summary.labels);
    return summary;
}

std::string titleOf(const std::optional<Summary>& summary, const Clock& clock) {
    if (!summary) return "Trained \u00B7 nothing exported yet";
    const auto output = [&](std::string_view fallback) {
        return summary->name ? CaptureNameAdmission::modelOutput(*summary->name) : std::string(fallback);
    };
    const auto when = summary->trained ? text::parseISO8601(*summary->trained) : std::nullopt;
    if (!when) return "Trained \u00B7 " + output("on disk");
    const text::CivilTime civil = text::civilTime(*when, text::Zone::local);
    const text::CivilTime today = text::civilTime(clock.now(), text::Zone::local);
    const std::string_view month = text::abbreviatedMonth(civil.month);
    const std::string day = civil.year == today.year ? fmt::format("{} {}", month, civil.day)
                                                     : fmt::format("{} {}, {}", month, civil.day, civil.year);
    return output("Trained") + " \u00B7 " + day;
}

}  // namespace

std::filesystem::path directory() { return TestRun::applicationSupport() / "Burlix" / "Models" / "Trained"; }

std::filesystem::path manifestURL() { return currentFolder() / ModelSlot::manifest; }

std::filesystem::path weightsURL() { return currentFolder() / ModelSlot::weights; }

std::optional<Summary> summary() {
    SummaryCache& shared = summaryCache();
    std::lock_guard guard(shared.lock);
    const double now = summaryClock->uptime();
    if (shared.cache && now - shared.checkedAt < kSummaryWindowSeconds) return shared.cache->summary;
    shared.checkedAt = now;
    const std::filesystem::path location = manifestURL();
    const auto modified = modificationTime(location);
    if (!modified) {
        shared.cache = Cached{location, std::nullopt, std::nullopt};
        return std::nullopt;
    }
    if (shared.cache && shared.cache->location == location && shared.cache->modifiedNanoseconds == modified) {
        return shared.cache->summary;
    }
    shared.cache = Cached{location, modified, readSummary(location)};
    return shared.cache->summary;
}

std::vector<std::string> labels() {
    auto current = summary();
    return current ? current->admittedLabels : std::vector<std::string>{};
}

std::vector<RoviroSound> blockers() {
    auto current = summary();
    return current ? current->blockers : std::vector<RoviroSound>{};
}

std::optional<std::string> name() {
    auto current = summary();
    return current ? current->name : std::nullopt;
}

bool hasInvalidName() {
    auto object = manifestObject(manifestURL());
    if (!object) return false;
    auto manifestName = json::optionalString(*object, "name");
    if (!manifestName || !*manifestName || RawModelName::isSafeName(**manifestName)) return false;
    logIgnoredRawModelReferences(1);
    return true;
}

std::optional<std::string> specificName(const std::optional<std::string>& modelName) {
    if (!modelName) return std::nullopt;
    std::string resolved = *modelName;
    if (resolved == "trained") {
        auto own = name();
        if (!own) return std::nullopt;
        resolved = *own;
    }
    return CaptureNameAdmission::modelOutput(resolved);
}

std::string title(const Clock& clock) { return titleOf(summary(), clock); }

void invalidateCache() {
    SummaryCache& shared = summaryCache();
    std::lock_guard guard(shared.lock);
    shared.cache.reset();
    shared.checkedAt = -std::numeric_limits<double>::infinity();
}

TrainedModelFacts facts() {
    const auto current = summary();
    TrainedModelFacts result;
    if (current) {
        result.labels = current->admittedLabels;
        result.blockers = current->blockers;
    }
    result.title = titleOf(current, Clock::system());
    return result;
}

}  // namespace burlix::TrainedRoviroModel
