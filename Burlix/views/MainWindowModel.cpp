#include "Burlix/views/MainWindowModel.h"

#include <algorithm>

#include "Platform/UserDefaults.h"

namespace burlix::MainWindowModel {

namespace {

BurlixTab tabNamed(std::string_view text) { return *BurlixTab::fromRawValue(text); }

SidebarRow fixedRow(std::string_view tab, std::string identifier) {
    return SidebarRow{tabNamed(tab), std::string(tab), std::nullopt, std::move(identifier), std::nullopt};
}

}  // namespace

std::vector<RoviroSound> modelSounds(RoviroModelChoice model, std::span<const RoviroSound> compoundSounds) {
    std::vector<RoviroSound> list = ModelChoice::sounds(model);
    list.insert(list.end(), compoundSounds.begin(), compoundSounds.end());
    return list;
}

Sidebar sidebar(RoviroModelChoice model, std::span<const RoviroSound> compoundSounds) {
    Sidebar bar{
        .sounds = {},
        .korvathHiss = SidebarRow{tabNamed("Hiss"), "Korvath Hiss", std::nullopt, "korvathHissCategory", korvathHissHelp},
        .blockers = {},
        .fixed = {fixedRow("Live sounds", "liveSoundsCategory"), fixedRow("Verdicts", "verdictsCategory"),
                  fixedRow("Settings", "settingsCategory")},
    };
    for (const RoviroSound& sound : modelSounds(model, compoundSounds)) {
        if (sound.isBlockerOnly()) continue;
        bar.sounds.push_back(
            SidebarRow{BurlixTab::fromSound(sound), sound.title(), std::nullopt, "roviroCategory_" + sound.rawValue(), std::nullopt});
    }
    for (const BurlixTab& tab : BurlixTab::blockerTabs(model)) {
        const RoviroSound sound = *tab.sound();
        bar.blockers.push_back(SidebarRow{tab, sound.title(),
                                          std::string(sound == RoviroSound::speech ? "waveform" : "speaker.wave.2"),
                                          "roviroCategory_" + sound.rawValue(), std::nullopt});
    }
    return bar;
}

Page page(const BurlixTab& tab) {
    const std::string& name = tab.rawValue();
    if (name == "Settings") return Page::settings;
    if (name == "Verdicts") return Page::verdicts;
    if (name == "Live sounds") return Page::liveSounds;
    if (name == "Pop") return Page::pop;
    if (name == "Hiss") return Page::korvathHiss;
    const auto sound = tab.sound();
    if (!sound) return Page::none;
    return sound->isBlockerOnly() ? Page::blocker : Page::sound;
}

bool scrolls(Page shown) { return shown != Page::liveSounds; }

BurlixTab storedTab(const UserDefaults& defaults) {
    const auto text = defaults.string(selectedTabKey);
    if (text) {
        if (auto tab = BurlixTab::fromRawValue(*text)) return *tab;
    }
    return tabNamed(defaultTab);
}

BurlixTab checkedTab(const BurlixTab& selected, std::span<const RoviroSound> sounds) {
    const auto sound = selected.sound();
    if (!sound || std::ranges::find(sounds, *sound) != sounds.end()) return selected;
    return tabNamed(defaultTab);
}

}  // namespace burlix::MainWindowModel
