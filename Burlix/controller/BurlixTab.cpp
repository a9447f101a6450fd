#include "Burlix/controller/BurlixTab.h"

#include <algorithm>
#include <array>

namespace burlix {

namespace {
constexpr std::string_view soundPrefix = "sound:";
constexpr std::array<std::string_view, 21> fixedTabs = {
    "Live sounds", "Verdicts", "Pop", "Hiss", "Cluck", "Roviro Hiss", "Hum", "Shush", "Horse call", "Rolling R",
    "Gulp", "Guttural", "Blow through lips", "F through teeth", "Zzh", "Bell", "Bell 2", "Harmonica", "Speech",
    "Background", "Settings",
};
}  // namespace

std::optional<BurlixTab> BurlixTab::fromRawValue(std::string_view text) {
    const bool fixed = std::find(fixedTabs.begin(), fixedTabs.end(), text) != fixedTabs.end();
    const bool perSound = text.starts_with(soundPrefix) && text.size() > soundPrefix.size();
    if (!fixed && !perSound) return std::nullopt;
    return BurlixTab(std::string(text));
}

std::span<const std::string_view> BurlixTab::fixedRawValues() { return fixedTabs; }

}  // namespace burlix
