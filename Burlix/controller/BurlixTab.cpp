#include "Burlix/controller/BurlixTab.h"

#include <algorithm>
#include <array>
#include <utility>

namespace burlix {

namespace {
constexpr std::string_view soundPrefix = "sound:";
constexpr std::array<std::string_view, 21> fixedTabs = {
    "Live sounds", "Verdicts", "Pop", "Hiss", "Cluck", "Roviro Hiss", "Hum", "Shush", "Horse call", "Rolling R",
    "Gulp", "Guttural", "Blow through lips", "F through teeth", "Zzh", "Bell", "Bell 2", "Harmonica", "Speech",
    "Background", "Settings",
};

// The fixed tabs that show one built-in sound; built on first use, after the sounds exist.
const std::vector<std::pair<std::string_view, RoviroSound>>& builtInSounds() {
    static const std::vector<std::pair<std::string_view, RoviroSound>> table{
        {"Pop", RoviroSound::pop},
        {"Cluck", RoviroSound::cluck},
        {"Roviro Hiss", RoviroSound::hiss},
        {"Hum", RoviroSound::hum},
        {"Shush", RoviroSound::shush},
        {"Horse call", RoviroSound::horseCall},
        {"Rolling R", RoviroSound::rollingR},
        {"Gulp", RoviroSound::gulp},
        {"Guttural", RoviroSound::guttural},
        {"Blow through lips", RoviroSound::blowingAirThroughLips},
        {"F through teeth", RoviroSound::fBlowingThroughTeeth},
        {"Zzh", RoviroSound::zzh},
        {"Bell", RoviroSound::bell},
        {"Bell 2", RoviroSound::bell2},
        {"Harmonica", RoviroSound::harmonica},
        {"Speech", RoviroSound::speech},
        {"Background", RoviroSound::background},
    };
    return table;
}

}  // namespace

std::optional<BurlixTab> BurlixTab::fromRawValue(std::string_view text) {
    const bool fixed = std::find(fixedTabs.begin(), fixedTabs.end(), text) != fixedTabs.end();
    const bool perSound = text.starts_with(soundPrefix) && text.size() > soundPrefix.size();
    if (!fixed && !perSound) return std::nullopt;
    return BurlixTab(std::string(text));
}

std::span<const std::string_view> BurlixTab::fixedRawValues() { return fixedTabs; }

const std::vector<BurlixTab>& BurlixTab::allCases() {
    static const std::vector<BurlixTab> tabs = [] {
        std::vector<BurlixTab> list;
        for (std::string_view name : fixedTabs) list.push_back(BurlixTab(std::string(name)));
        return list;
    }();
    return tabs;
}

BurlixTab BurlixTab::fromSound(const RoviroSound& sound) {
    for (const auto& [name, mapped] : builtInSounds()) {
        if (mapped == sound) return BurlixTab(std::string(name));
    }
    return BurlixTab(std::string(soundPrefix) + sound.rawValue());
}

std::vector<BurlixTab> BurlixTab::blockerTabs(RoviroModelChoice model) {
    std::vector<BurlixTab> tabs;
    for (const RoviroSound& sound : ModelChoice::sounds(model)) {
        if (sound.isBlockerOnly()) tabs.push_back(fromSound(sound));
    }
    return tabs;
}

std::optional<RoviroSound> BurlixTab::sound() const {
    for (const auto& [name, mapped] : builtInSounds()) {
        if (name == rawValue_) return mapped;
    }
    if (rawValue_.starts_with(soundPrefix)) return RoviroSound(rawValue_.substr(soundPrefix.size()));
    return std::nullopt;
}

}  // namespace burlix
