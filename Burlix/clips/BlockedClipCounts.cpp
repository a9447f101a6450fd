#include "Burlix/clips/BlockedClipCounts.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "Platform/Text.h"

namespace burlix::BlockedClipCounts {

namespace {

namespace fs = std::filesystem;

constexpr const char* blockedFolderName = "Blocked";

// The names directly in `folder`; none when it cannot be listed.
std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> listed;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) return listed;
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error) break;
        listed.push_back(entries->path().filename().string());
    }
    return listed;
}

// Never destroyed: a worker still running at exit may be matching with it.
const text::Regex& dayFolderPattern() {
    static const text::Regex& pattern = *new text::Regex(*text::Regex::compile(R"(^\d{4}-\d{2}-\d{2}$)"));
    return pattern;
}

}  // namespace

std::vector<std::string> dayFolderNames(const fs::path& clips) {
    std::vector<std::string> days;
    for (std::string& name : names(clips)) {
        if (dayFolderPattern().matchesWhole(name)) days.push_back(std::move(name));
    }
    std::sort(days.begin(), days.end());
    return days;
}

Counts scan(const fs::path& clips, const std::string& today) {
    // " horse call " for horse_call: the words stand between spaces in a clip's name.
    std::vector<std::pair<RoviroSound, std::string>> tokens;
    for (const RoviroSound& sound : RoviroSound::allCases()) {
        std::string words = sound.rawValue();
        std::replace(words.begin(), words.end(), '_', ' ');
        tokens.emplace_back(sound, " " + words + " ");
    }

    Counts counts;
    for (const std::string& day : dayFolderNames(clips)) {
        const bool isToday = day == today;
        for (const std::string& name : names(clips / day / blockedFolderName)) {
            if (!name.ends_with(".flac")) continue;
            auto token = std::find_if(tokens.begin(), tokens.end(),
                                      [&](const auto& candidate) { return name.find(candidate.second) != std::string::npos; });
            if (token == tokens.end()) continue;
            Count& count = counts[token->first];
            ++count.total;
            if (isToday) ++count.today;
        }
    }
    return counts;
}

Count countClips(const fs::path& clips, const std::string& today, const std::string& subfolder) {
    Count count;
    for (const std::string& day : dayFolderNames(clips)) {
        for (const std::string& name : names(clips / day / subfolder)) {
            if (!name.ends_with(".flac")) continue;
            ++count.total;
            if (day == today) ++count.today;
        }
    }
    return count;
}

}  // namespace burlix::BlockedClipCounts
