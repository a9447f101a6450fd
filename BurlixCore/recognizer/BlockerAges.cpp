#include "BurlixCore/recognizer/BlockerAges.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace burlix::BlockerAges {

RoviroSoundMap<double> seconds(const RoviroDetection& detection) {
    RoviroSoundMap<double> ages;
    for (const auto& [sound, frames] : detection.blockerAgeFrames) {
        ages.emplace(sound, static_cast<double>(frames) * 240.0 / 16000.0);
    }
    return ages;
}

std::string text(const RoviroSoundMap<double>& ages) {
    std::vector<std::pair<double, std::string>> items;
    items.reserve(ages.size());
    for (const auto& [sound, age] : ages) items.emplace_back(age, sound.rawValue());
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string result;
    for (const auto& [age, name] : items) {
        if (!result.empty()) result += ", ";
        result += fmt::format("{} {:.2f}s", name, age);
    }
    return result;
}

}  // namespace burlix::BlockerAges
