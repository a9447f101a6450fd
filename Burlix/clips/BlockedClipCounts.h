#pragma once
// BlockedClipCounts: how many clips of each sound the blockers held back, today and in all, read
// from the names in every day folder's "Blocked" folder alone (no sidecar is read). Stateless;
// reads the disk, so callers run it off the main thread.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "BurlixCore/sound/RoviroSound.h"

namespace burlix::BlockedClipCounts {

struct Count {
    int today = 0;  // clips in today's folder
    int total = 0;  // clips in all day folders
    friend bool operator==(const Count&, const Count&) = default;
};

// A sound with no counted clip has no entry (read it as 0 and 0).
using Counts = std::map<RoviroSound, Count, RoviroSound::RawValueOrder>;

// The names of the day folders ("^\d{4}-\d{2}-\d{2}$") directly under `clips`, sorted
// ascending; none when `clips` cannot be listed.
std::vector<std::string> dayFolderNames(const std::filesystem::path& clips);

// Counts the names ending in ".flac" (case-sensitive) directly in "<day>/Blocked" of every day
// folder: a name counts for the first sound, in `RoviroSound::allCases()` order, whose words
// (its raw name with "_" as spaces) stand in it between two spaces; `today` counts only the day
// folder named `today`. Missing or unreadable folders count as empty; never fails.
Counts scan(const std::filesystem::path& clips, const std::string& today);

// The names ending in ".flac" directly in "<day>/<subfolder>" of every day folder, whatever the
// sound; `today` only in the day folder named `today`. Never fails.
Count countClips(const std::filesystem::path& clips, const std::string& today, const std::string& subfolder);

}  // namespace burlix::BlockedClipCounts
