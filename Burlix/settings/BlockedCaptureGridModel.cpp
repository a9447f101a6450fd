#include "Burlix/settings/BlockedCaptureGridModel.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "Burlix/controller/BurlixController.h"

namespace burlix::BlockedCaptureGridModel {

std::string help() {
    return fmt::format("At most one clip per sound and blocker every {} s and {} an hour. Never transcribed.", spacingSeconds,
                       perHour);
}

std::vector<RoviroSound> sounds(RoviroModelChoice model, std::span<const RoviroSound> compoundSounds) {
    std::vector<RoviroSound> listed = ModelChoice::sounds(model);
    listed.insert(listed.end(), compoundSounds.begin(), compoundSounds.end());
    std::erase_if(listed, [](const RoviroSound& sound) { return sound.isBlockerOnly(); });
    return listed;
}

std::string countText(const RoviroSound& sound, const BlockedClipCounts::Counts& counts) {
    const auto found = counts.find(sound);
    const BlockedClipCounts::Count count = found == counts.end() ? BlockedClipCounts::Count{} : found->second;
    return fmt::format("{}: {} blocked clips today, {} in all", sound.title(), count.today, count.total);
}

std::string checkboxHover(const RoviroSound& sound, BlockedCaptureCategory category, const BlockedClipCounts::Counts& counts) {
    std::string title(BlockedCapture::title(category));
    std::ranges::transform(title, title.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return countText(sound, counts) + " \u00B7 saving those blocked by " + title;
}

Cell cell(const BurlixController& controller, const RoviroSound& sound, BlockedCaptureCategory category) {
    if (auto reason = controller.blockedCaptureUnavailableReason(sound, category)) return {std::move(reason), false};
    return {std::nullopt, controller.settingsFor(sound).blockedCaptureCategories(sound).contains(category)};
}

void setCaptured(BurlixController& controller, const RoviroSound& sound, BlockedCaptureCategory category, bool on) {
    RoviroSoundSettings settings = controller.settingsFor(sound);
    BlockedCaptureCategorySet set = settings.blockedCaptureCategories(sound);
    if (on) {
        set.insert(category);
    } else {
        set.erase(category);
    }
    settings.blockedCaptures = set;
    controller.setRoviroSoundSettings(settings, sound, false);
}

}  // namespace burlix::BlockedCaptureGridModel
