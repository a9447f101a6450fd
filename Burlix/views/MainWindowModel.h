#pragma once
// MainWindowModel: what the main window shows, without Qt: the sidebar's rows for a model, the
// kind of page each tab shows, the stored selection as a tab, and the check that moves a
// selection whose sound the model no longer has back to "Pop".
//
// Pure; any thread (the window calls it on the main thread).
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Burlix/controller/BurlixTab.h"
#include "BurlixCore/sound/RoviroModelChoice.h"
#include "BurlixCore/sound/RoviroSound.h"

namespace burlix {

class UserDefaults;

namespace MainWindowModel {

// The user-defaults key of the selected tab, and the tab a missing or unusable value reads as.
inline constexpr const char* selectedTabKey = "selectedBurlixTab";
inline constexpr const char* defaultTab = "Pop";

// One sidebar row. `systemImage` names the row's symbol ("waveform", "speaker.wave.2") where it
// has one; `identifier` is its object and accessible name; `help` its tooltip where it has one.
struct SidebarRow {
    BurlixTab tab;
    std::string title;
    std::optional<std::string> systemImage;
    std::string identifier;
    std::optional<std::string> help;
    bool operator==(const SidebarRow&) const = default;
};

// The sidebar top to bottom: the model's sounds that act, the Korvath hiss row, the blocker rows
// under a "Blockers" header (no header when there are none), then below the divider "Live
// sounds", "Verdicts" and "Settings".
struct Sidebar {
    std::vector<SidebarRow> sounds;
    SidebarRow korvathHiss;
    std::vector<SidebarRow> blockers;
    std::vector<SidebarRow> fixed;
};

inline constexpr const char* korvathHissHelp = "This hiss recognizer works independently of the Roviro model.";
inline constexpr const char* blockersHelp = "Model labels that never act: they only block other sounds.";

// The model's sound list: its own sounds followed by its compound sounds.
std::vector<RoviroSound> modelSounds(RoviroModelChoice model, std::span<const RoviroSound> compoundSounds);
Sidebar sidebar(RoviroModelChoice model, std::span<const RoviroSound> compoundSounds);

// The page a tab shows, first match wins: the four page tabs by name, a blocker-only sound's
// page, any other sound's page; a tab without a sound ("Verdicts" aside) shows nothing.
enum class Page { settings, verdicts, liveSounds, pop, korvathHiss, blocker, sound, none };
Page page(const BurlixTab& tab);
// Every page but the live monitor scrolls as a whole; the live monitor takes the column's size
// and scrolls its lanes in an area of their own.
bool scrolls(Page page);

// The stored selection: the tab its text names; "Pop" when the key is missing, holds another
// type, or names no tab.
BurlixTab storedTab(const UserDefaults& defaults);

// The selection check: the tab itself when it has no sound or its sound is in `sounds` (the
// model's sound list), else "Pop". "Pop" itself always stays.
BurlixTab checkedTab(const BurlixTab& selected, std::span<const RoviroSound> sounds);

}  // namespace MainWindowModel
}  // namespace burlix
