#include "Burlix/controller/BlockerAges.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace burlix {

std::string BlockerAges::text(const RoviroSoundMap<double>& ages) {
    std::vector<std::pair<double, const RoviroSound*>> items;
    items.reserve(ages.size());
    for (const auto& [sound, seconds] : ages) items.emplace_back(seconds, &sound);
    // The map iterates by raw name, so a stable sort keeps equal ages in name order.
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string text;
    for (const auto& [seconds, sound] : items) {
        if (!text.empty()) text += ", ";
        text += fmt::format("{} {:.2f}s", sound->rawValue(), seconds);
    }
    return text;
}

}  // namespace burlix
