#pragma once
// HarvestCount: what one harvest kind saved today in the warehouse beside the clip folder
// ("Roviro Warehouse/<yyyy-MM-dd>/Background" or ".../Speech Samples"), and its one-line summary
// for the harvest switches. Also the process-wide count of speech samples that were deleted
// again because the sound classifier heard speech in them.
//
// `Harvest::count` reads the file system and may take a while: callers run it off the main
// thread. It touches no shared state but the dropped count, read under its own lock; any thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "BurlixCore/recognizer/ClipHarvest.h"
#include "Platform/Clock.h"

namespace burlix {

struct HarvestCount {
    std::int64_t today = 0;     // ".flac" files in today's folder of the kind
    std::int64_t lastHour = 0;  // of those, created less than 3600 s before now
    std::optional<Clock::Date> latest;  // the newest creation date among them
    std::int64_t droppedAsSpeech = 0;   // speech kind only: dropped as speech since launch

    // "12 today · 3 in the last hour · last 2:07pm · 2 dropped as speech"; none when nothing was
    // kept or dropped. The clock time is in the local zone, in the POSIX English form.
    std::optional<std::string> summary() const;

    bool operator==(const HarvestCount&) const = default;
};

namespace Harvest {

// When a file was created; none when that cannot be read.
using CreationDate = std::function<std::optional<Clock::Date>(const std::filesystem::path&)>;
// The file system's birth time (statx), without following a final symbolic link.
std::optional<Clock::Date> fileCreationDate(const std::filesystem::path& file);

// The warehouse folder of `kind` for the day of `now` (local time), beside `clips`.
std::filesystem::path kindFolder(ClipHarvest kind, const std::filesystem::path& clips, Clock::Date now);

// Counts the kind's samples of the day of `now`: the ".flac" files directly in its folder
// (hidden files, subfolders and other extensions left out; a folder that cannot be listed counts
// nothing). A file whose creation date cannot be read counts in `today` only.
HarvestCount count(ClipHarvest kind, const std::filesystem::path& clips, Clock::Date now,
                   const CreationDate& creationDate = fileCreationDate);

// The speech samples dropped as speech since the process started; the speech-sample check adds
// one for each sample it deletes. Both take one process-wide lock for the single read or add.
std::int64_t droppedAsSpeech();
void noteDroppedAsSpeech();

}  // namespace Harvest
}  // namespace burlix
