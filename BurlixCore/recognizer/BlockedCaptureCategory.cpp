#include "BurlixCore/recognizer/BlockedCaptureCategory.h"

#include <array>

namespace burlix {
namespace {

constexpr std::array<BlockedCaptureCategory, 4> kAllCategories{
    BlockedCaptureCategory::speech, BlockedCaptureCategory::background, BlockedCaptureCategory::otherSound,
    BlockedCaptureCategory::typing};

}  // namespace

std::string_view rawValue(BlockedCaptureCategory category) {
    switch (category) {
        case BlockedCaptureCategory::speech: return "speech";
        case BlockedCaptureCategory::background: return "background";
        case BlockedCaptureCategory::otherSound: return "other";
        case BlockedCaptureCategory::typing: return "typing";
    }
    return {};
}

template <>
std::span<const BlockedCaptureCategory> allCases<BlockedCaptureCategory>() {
    return kAllCategories;
}

template <>
std::optional<BlockedCaptureCategory> fromRawValue<BlockedCaptureCategory>(std::string_view text) {
    return findRawValue<BlockedCaptureCategory>(text);
}

namespace BlockedCapture {

std::string_view title(BlockedCaptureCategory category) {
    switch (category) {
        case BlockedCaptureCategory::speech: return "Speech";
        case BlockedCaptureCategory::background: return "Background";
        case BlockedCaptureCategory::otherSound: return "Other sound";
        case BlockedCaptureCategory::typing: return "Typing";
    }
    return {};
}

BlockedCaptureCategory category(const RoviroSound& blocker) {
    if (blocker.rawValue() == "speech") return BlockedCaptureCategory::speech;
    if (blocker.rawValue() == "background") return BlockedCaptureCategory::background;
    return BlockedCaptureCategory::otherSound;
}

}  // namespace BlockedCapture
}  // namespace burlix
