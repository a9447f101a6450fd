#include "BurlixCore/sound/RoviroModelChoice.h"

#include <algorithm>
#include <array>
#include <map>

#include "BurlixCore/library/TrainedModelFacts.h"
#include "Platform/Text.h"

namespace burlix {
namespace {

constexpr std::array<RoviroModelChoice, 5> kAllChoices{
    RoviroModelChoice::standard, RoviroModelChoice::expanded, RoviroModelChoice::experimental,
    RoviroModelChoice::guttural, RoviroModelChoice::trained,
};

const std::vector<std::string>& shippedLabels(RoviroModelChoice choice) {
    static const std::vector<std::string> standard{"silence", "background", "speech", "cluck", "pop"};
    static const std::vector<std::string> expanded{"silence", "background", "speech", "cluck", "pop",
                                                   "hiss", "hum", "shush", "horse_call", "rolling-rs"};
    static const std::vector<std::string> experimental{
        "silence", "background", "pop", "gulp", "shush", "blowing_air_through_lips", "cluck", "harmonica",
        "speech", "f_blowing_through_teeth", "horse_call", "bell2", "hiss", "bell", "zzh"};
    static const std::vector<std::string> guttural{"silence", "background", "cluck", "pop", "gulp",
                                                   "guttural", "hiss", "rolling-rs", "speech"};
    static const std::vector<std::string> none;
    switch (choice) {
        case RoviroModelChoice::standard: return standard;
        case RoviroModelChoice::expanded: return expanded;
        case RoviroModelChoice::experimental: return experimental;
        case RoviroModelChoice::guttural: return guttural;
        case RoviroModelChoice::trained: break;
    }
    return none;
}

// The shipped choices' sounds, built once: their labels without "silence", through soundsNamed.
const std::map<RoviroModelChoice, std::vector<RoviroSound>>& shippedSounds() {
    static const auto table = [] {
        std::map<RoviroModelChoice, std::vector<RoviroSound>> result;
        for (auto choice : kAllChoices) {
            if (choice == RoviroModelChoice::trained) continue;
            std::vector<std::string> labels;
            for (const auto& label : shippedLabels(choice)) {
                if (label != "silence") labels.push_back(label);
            }
            result.emplace(choice, ModelChoice::soundsNamed(labels));
        }
        return result;
    }();
    return table;
}

}  // namespace

std::string_view rawValue(RoviroModelChoice choice) {
    switch (choice) {
        case RoviroModelChoice::standard: return "standard";
        case RoviroModelChoice::expanded: return "expanded";
        case RoviroModelChoice::experimental: return "experimental";
        case RoviroModelChoice::guttural: return "guttural";
        case RoviroModelChoice::trained: return "trained";
    }
    return {};
}

template <>
std::span<const RoviroModelChoice> allCases<RoviroModelChoice>() {
    return kAllChoices;
}

template <>
std::optional<RoviroModelChoice> fromRawValue<RoviroModelChoice>(std::string_view text) {
    return findRawValue<RoviroModelChoice>(text);
}

namespace ModelChoice {

std::string title(RoviroModelChoice choice) {
    switch (choice) {
        case RoviroModelChoice::standard: return "Pop and cluck \u00B7 March 2026";
        case RoviroModelChoice::expanded: return "Current \u00B7 September 22";
        case RoviroModelChoice::experimental: return "v3 Mixed \u00B7 August 14, 2025";
        case RoviroModelChoice::guttural: return "v3 Guttural \u00B7 August 14, 2025";
        case RoviroModelChoice::trained: break;
    }
    return TrainedModelHook::summary().title;
}

std::string_view resourcePrefix(RoviroModelChoice choice) {
    switch (choice) {
        case RoviroModelChoice::standard: return "RoviroModel";
        case RoviroModelChoice::expanded: return "RoviroExpandedModel";
        case RoviroModelChoice::experimental: return "RoviroExperimentalModel";
        case RoviroModelChoice::guttural: return "RoviroGutturalModel";
        case RoviroModelChoice::trained: return "RoviroTrainedModel";
    }
    return {};
}

std::optional<std::chrono::system_clock::time_point> trainedDate(RoviroModelChoice choice) {
    switch (choice) {
        case RoviroModelChoice::standard: return text::localMidnight(2026, 3, 1);
        case RoviroModelChoice::expanded: return text::localMidnight(2026, 9, 22);
        case RoviroModelChoice::experimental:
        case RoviroModelChoice::guttural: return text::localMidnight(2025, 8, 14);
        case RoviroModelChoice::trained: break;
    }
    return std::nullopt;
}

std::vector<std::string> labels(RoviroModelChoice choice) {
    if (choice == RoviroModelChoice::trained) return TrainedModelHook::summary().labels;
    return shippedLabels(choice);
}

std::set<std::string> nothingLabels(RoviroModelChoice choice) {
    if (choice == RoviroModelChoice::trained) return {"silence", "background"};
    return {"silence"};
}

std::vector<RoviroSound> blockers(RoviroModelChoice choice) {
    if (choice == RoviroModelChoice::trained) return TrainedModelHook::summary().blockers;
    return shippedSounds().at(choice);
}

std::vector<RoviroSound> sounds(RoviroModelChoice choice) { return blockers(choice); }

std::vector<RoviroSound> soundsNamed(std::span<const std::string> labels) {
    std::vector<RoviroSound> result;
    for (const auto& sound : RoviroSound::builtIn()) {
        if (std::find(labels.begin(), labels.end(), sound.rawValue()) != labels.end()) result.push_back(sound);
    }
    for (const auto& label : labels) {
        RoviroSound sound(label);
        if (!sound.isBuiltIn()) result.push_back(std::move(sound));
    }
    return result;
}

}  // namespace ModelChoice
}  // namespace burlix
