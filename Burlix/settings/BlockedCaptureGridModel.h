#pragma once
// BlockedCaptureGridModel: the Clips page's "Record blocked" grid without Qt: a line per command
// sound of the live model, a cell per blocked-capture category (a checkbox, or a dash with the
// controller's reason why such a clip cannot happen), and the hover line's texts.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Burlix/clips/BlockedClipCounts.h"
#include "BurlixCore/recognizer/BlockedCaptureCategory.h"
#include "BurlixCore/sound/RoviroModelChoice.h"
#include "BurlixCore/sound/RoviroSound.h"

namespace burlix {
class BurlixController;
}

namespace burlix::BlockedCaptureGridModel {

inline constexpr int spacingSeconds = 10;
inline constexpr int perHour = 30;

// "At most one clip per sound and blocker every 10 s and 30 an hour. Never transcribed."
std::string help();

// The live model's sounds, then its compound sounds, leaving out those that only block others.
std::vector<RoviroSound> sounds(RoviroModelChoice model, std::span<const RoviroSound> compoundSounds);

// "Pop: 3 blocked clips today, 12 in all" (0 and 0 for a sound without an entry).
std::string countText(const RoviroSound& sound, const BlockedClipCounts::Counts& counts);
// The count text, then " · saving those blocked by " and the category's title in lower case.
std::string checkboxHover(const RoviroSound& sound, BlockedCaptureCategory category, const BlockedClipCounts::Counts& counts);

// One cell: a reason (drawn as a dash) or a checkbox with its state.
struct Cell {
    std::optional<std::string> reason;
    bool checked = false;
    friend bool operator==(const Cell&, const Cell&) = default;
};
Cell cell(const BurlixController& controller, const RoviroSound& sound, BlockedCaptureCategory category);

// Ticks or clears a checkbox: the sound's effective set with the category added or removed is
// stored as its explicit set, through the controller's setter (no catch rate applied).
void setCaptured(BurlixController& controller, const RoviroSound& sound, BlockedCaptureCategory category, bool on);

}  // namespace burlix::BlockedCaptureGridModel
