#pragma once
// BlockedCaptureCategory: the kind of thing that blocked a capture which passed its own
// thresholds. Each sound's settings choose which kinds of blocked capture are filed as clips.
// Stored as the raw values "speech", "background", "other" and "typing".
#include <optional>
#include <set>
#include <span>
#include <string_view>

#include "BurlixCore/support/RawValue.h"
#include "BurlixCore/sound/RoviroSound.h"

namespace burlix {

enum class BlockedCaptureCategory { speech, background, otherSound, typing };

std::string_view rawValue(BlockedCaptureCategory category);
template <>
std::span<const BlockedCaptureCategory> allCases<BlockedCaptureCategory>();
template <>
std::optional<BlockedCaptureCategory> fromRawValue<BlockedCaptureCategory>(std::string_view text);

namespace BlockedCapture {
// "Speech", "Background", "Other sound", "Typing".
std::string_view title(BlockedCaptureCategory category);
// The category of a blocking sound: speech, background, or otherSound for every other sound.
// No sound gives `typing`, which only guards report.
BlockedCaptureCategory category(const RoviroSound& blocker);
}  // namespace BlockedCapture

// Sets of categories iterate in case order.
using BlockedCaptureCategorySet = std::set<BlockedCaptureCategory>;

}  // namespace burlix
