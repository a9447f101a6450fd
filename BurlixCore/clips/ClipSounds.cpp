#include "BurlixCore/clips/ClipSounds.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace burlix::ClipSounds {

std::string summary(const nlohmann::json& sounds) {
    if (!sounds.is_array()) return {};
    std::string line;
    for (const auto& entry : sounds) {
        if (!entry.is_object()) continue;
        const auto label = entry.find("label");
        const auto confidence = entry.find("confidence");
        if (label == entry.end() || !label->is_string() || confidence == entry.end() || !confidence->is_number()) continue;
        std::string shown = label->get<std::string>();
        std::replace(shown.begin(), shown.end(), '_', ' ');
        const double percent = std::round(confidence->get<double>() * 100);  // half away from zero
        if (!line.empty()) line += ", ";
        line += shown + " " + (std::isfinite(percent) ? fmt::format("{:.0f}", percent) : fmt::format("{}", percent)) + "%";
    }
    return line;
}

}  // namespace burlix::ClipSounds
