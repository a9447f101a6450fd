// The held-sound cue: the style chosen for each held sound, its preview from the settings page,
// and the road to the cue near the pointer (the held-visual display handed in at construction).
#include <memory>
#include <string>

#include "Burlix/controller/BurlixController.h"
#include "Platform/Dispatch.h"

namespace burlix {

namespace {

constexpr std::string_view heldCueStylesKey = "heldSoundCueStyles";
// The preview waits a moment, then refreshes the cue every 50 ms for 2 s.
constexpr double previewDelaySeconds = 0.6;
constexpr double previewRefreshSeconds = 0.05;
constexpr int previewRefreshes = 40;

}  // namespace

void BurlixController::updateHeldVisual(const std::optional<RoviroSound>& sound, HeldSoundCueStyle style) {
    if (collaborators_.updateHeldVisual) collaborators_.updateHeldVisual(sound, style);
}

HeldSoundCueStyle BurlixController::heldSoundCue(const RoviroSound& sound) const {
    if (sound.isBlockerOnly()) return HeldSoundCueStyle::off;
    const auto& styles = *heldCueStyles;
    if (auto stored = styles.find(sound.rawValue()); stored != styles.end()) {
        if (auto style = fromRawValue<HeldSoundCueStyle>(stored->second)) return *style;
    }
    return defaultHeldSoundCueStyle(sound);
}

void BurlixController::setHeldSoundCue(HeldSoundCueStyle style, const RoviroSound& sound) {
    if (!sound.isContinuous() || style == heldSoundCue(sound)) return;
    cancelHeldPreview();
    updateHeldVisual(sound, HeldSoundCueStyle::off);
    auto styles = *heldCueStyles;
    styles.insert_or_assign(sound.rawValue(), std::string(burlix::rawValue(style)));
    UserDefaults::Dictionary stored;
    for (const auto& [name, raw] : styles) stored.emplace(name, UserDefaults::Value(raw));
    heldCueStyles.set(std::move(styles));
    (void)defaults().set(heldCueStylesKey, UserDefaults::Value(std::move(stored)));
}

void BurlixController::previewHeldSoundCue(const RoviroSound& sound) {
    stopHeldSoundCue();
    const HeldSoundCueStyle style = heldSoundCue(sound);
    if (!sound.isContinuous() || style == HeldSoundCueStyle::off) return;
    auto cancelled = std::make_shared<bool>(false);
    heldPreviewTask = cancelled;
    MainActor::asyncAfter(previewDelaySeconds, [weak = weak_from_this(), cancelled, sound, style] {
        if (auto controller = weak.lock()) controller->continueHeldPreview(cancelled, sound, style, 0);
    });
}

void BurlixController::stopHeldSoundCue() {
    cancelHeldPreview();
    updateHeldVisual(std::nullopt, HeldSoundCueStyle::off);
}

void BurlixController::cancelHeldPreview() {
    if (heldPreviewTask) *heldPreviewTask = true;
    heldPreviewTask.reset();
}

void BurlixController::continueHeldPreview(const std::shared_ptr<bool>& cancelled, const RoviroSound& sound,
                                           HeldSoundCueStyle style, int index) {
    // A cancelled preview ends without touching the cue: whoever cancelled it hides it.
    if (*cancelled) return;
    if (index == previewRefreshes) {
        updateHeldVisual(sound, HeldSoundCueStyle::off);
        if (heldPreviewTask == cancelled) heldPreviewTask.reset();
        return;
    }
    updateHeldVisual(sound, style);
    MainActor::asyncAfter(previewRefreshSeconds, [weak = weak_from_this(), cancelled, sound, style, index] {
        if (auto controller = weak.lock()) controller->continueHeldPreview(cancelled, sound, style, index + 1);
    });
}

}  // namespace burlix
