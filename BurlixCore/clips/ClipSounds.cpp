#include "BurlixCore/clips/ClipSounds.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "BurlixCore/clips/CaptureBackup.h"

namespace burlix::ClipSounds {

std::map<std::string, double> scores(const std::filesystem::path& clip, const AppleSounds::Measure& measure,
                                     AppleSounds::SoundClassifier& classifier) {
    if (CaptureBackup::isProtected(clip)) return {};
    return AppleSounds::best(AppleSounds::windows(clip, classifier, measure));
}

std::vector<Sound> top(const std::map<std::string, double>& scores) {
    std::vector<Sound> sounds;
    for (const auto& [label, confidence] : scores) sounds.push_back({label, confidence});
    std::stable_sort(sounds.begin(), sounds.end(),
                     [](const Sound& a, const Sound& b) { return a.confidence > b.confidence; });
    if (sounds.size() > 3) sounds.resize(3);
    return sounds;
}

std::vector<Sound> classify(const std::filesystem::path& clip, AppleSounds::SoundClassifier& classifier) {
    return top(scores(clip, {}, classifier));
}

double roundedConfidence(double value) { return std::round(value * 1000) / 1000; }

nlohmann::json stored(const std::vector<Sound>& sounds) {
    nlohmann::json array = nlohmann::json::array();
    for (const Sound& sound : sounds) {
        array.push_back({{"label", sound.label}, {"confidence", roundedConfidence(sound.confidence)}});
    }
    return array;
}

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
        // Our writers store 0 … 1; a hand-edited huge or non-finite value is left out.
        if (!std::isfinite(percent) || std::abs(percent) > 1e15) continue;
        if (!line.empty()) line += ", ";
        line += shown + " " + fmt::format("{:.0f}", percent) + "%";
    }
    return line;
}

}  // namespace burlix::ClipSounds
