#include "Burlix/clips/OrangeRetirement.h"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "Burlix/persistence/PersistenceJournal.h"
#include "BurlixCore/clips/CaptureBackup.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/Bundle.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"

namespace burlix::OrangeRetirement {

namespace fs = std::filesystem;

namespace {

bool hasOrange(const std::vector<FinderTags::Tag>& tags) {
    return std::ranges::any_of(tags, [](const FinderTags::Tag& tag) { return tag.name == retiredName; });
}

void schedule(const std::weak_ptr<Executor>& weakTarget, double delay, fs::path clips, PersistenceJournal* journal);

// The chain holds its executor weakly: a queue that goes away ends it.
void sweep(const std::weak_ptr<Executor>& target, fs::path clips, PersistenceJournal* journal) {
    const Result result = run(clips, [](std::int64_t, std::int64_t) {}, [] { return false; }, journal);
    if (result.removed > 0 || !result.failed.empty()) {
        Log::line(fmt::format("Orange sweep: removed {}, failed {}", result.removed, result.failed.size()));
    }
    // The next pass is measured from the end of this one.
    schedule(target, sweepIntervalSeconds, std::move(clips), journal);
}

void schedule(const std::weak_ptr<Executor>& weakTarget, double delay, fs::path clips, PersistenceJournal* journal) {
    const std::shared_ptr<Executor> target = weakTarget.lock();
    if (!target) return;
    target->postAfter(delay, [weakTarget, clips = std::move(clips), journal]() mutable {
        sweep(weakTarget, std::move(clips), journal);
    });
}

}  // namespace

std::vector<fs::path> files(const fs::path& folder) {
    std::vector<fs::path> found;
    for (fs::path& entry : CaptureBackup::liveFiles(folder, {.skipsHiddenFiles = true})) {
        std::error_code error;
        if (fs::is_regular_file(fs::symlink_status(entry, error)) && !error) found.push_back(std::move(entry));
    }
    return found;
}

void remove(std::vector<FinderTags::Tag>& tags) {
    std::erase_if(tags, [](const FinderTags::Tag& tag) { return tag.name == retiredName; });
}

Result run(const fs::path& clips, const std::function<void(std::int64_t, std::int64_t)>& progress,
           const std::function<bool()>& shouldStop) {
    return run(clips, progress, shouldStop, &PersistenceJournal::shared());
}

Result run(const fs::path& clips, const std::function<void(std::int64_t, std::int64_t)>& progress,
           const std::function<bool()>& shouldStop, PersistenceJournal* journal) {
    Result result;
    const std::vector<fs::path> listed = files(clips);
    const auto count = static_cast<std::int64_t>(listed.size());
    for (std::int64_t index = 0; index < count; ++index) {
        if (shouldStop()) return result;
        if (index % 200 == 0) progress(index, count);
        const fs::path& file = listed[static_cast<std::size_t>(index)];
        if (!hasOrange(FinderTags::read(file))) continue;
        if (FinderTags::update(file, journal, [](std::vector<FinderTags::Tag>& tags) { remove(tags); })) {
            ++result.removed;
            Log::line("Orange removed from " + file.string());
        } else {
            result.failed.push_back(file.string());
        }
    }
    return result;
}

void startSweeping() {
    static SerialQueue queue(std::string(Bundle::identifier) + ".orange-retirement");
    startSweeping(queue.executor(), CaptureLayout::defaultClipsRoot(), &PersistenceJournal::shared());
}

void startSweeping(std::shared_ptr<Executor> target, fs::path clips, PersistenceJournal* journal) {
    schedule(target, firstSweepDelaySeconds, std::move(clips), journal);
}

}  // namespace burlix::OrangeRetirement
