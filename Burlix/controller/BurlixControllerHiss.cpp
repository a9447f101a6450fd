// The template hiss as the controller acts on it: the counted hiss sequence, the cursor cue of
// a starting scroll, the bridge from hiss frames to the scroll emitter and the telemetry, and
// the scroll preview of the hiss page.
#include <memory>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/popgate/SoundSequence.h"

namespace burlix {

namespace {

// The cursor cue style key of hiss scrolling.
// The preview scrolls at this speed level for this long (seconds).
constexpr float previewSpeedLevel = 0.35f;
constexpr double previewSeconds = 0.25;

}  // namespace

void BurlixController::resetKorvathHissSequence() {
    resetHissSequenceAsOfNow();
    hissExtendBanked = 0;
    // A reset sequence no longer extends dictation: the light goes out.
    collaborators_.hissLight->update(0);
}

bool BurlixController::korvathHissSequenceComplete(std::optional<HissTransition> transition, double detectedAt) {
    const RoviroSoundSettings settings = settingsFor(RoviroSound::hiss);
    if (settings.requiredCalls <= 1) return true;
    if (transition == HissTransition::started) {
        SoundSequence sequence;
        sequence.starts = hissSequence_.calls;
        sequence.lastStart = hissSequence_.lastStart;
        sequence.blockedUntil = hissSequence_.blockedUntil;
        const SoundSequence::Result result = sequence.accept(detectedAt, settings, settings.restartCooldownSeconds);
        hissSequence_.calls = sequence.starts;
        hissSequence_.lastStart = sequence.lastStart;
        hissSequence_.blockedUntil = sequence.blockedUntil;
        hissSequence_.isActive = result.kind == SoundSequence::Result::Kind::complete;
    } else if (transition == HissTransition::stopped) {
        hissSequence_.isActive = false;
    }
    return hissSequence_.isActive;
}

void BurlixController::handleKorvathHissCursor(std::optional<HissTransition> transition, bool scrollEnabled) {
    if (transition != HissTransition::started || !scrollEnabled) return;
    showCursorVisual(cursorCue(CursorCueTarget::korvathHissScroll()));
}

namespace {

// Each call reaches the controller while it exists; the emitters are the controller's
// collaborators, which outlive it.
class ControllerHiss final : public Intake::HissFrameHandling {
public:
    ControllerHiss(std::weak_ptr<BurlixController> controller, HissScrollEmitting& emitter)
        : controller_(std::move(controller)), emitter_(emitter) {}

    void resetSequence() override {
        if (auto c = controller_.lock()) c->resetKorvathHissSequence();
    }
    bool sequenceComplete(std::optional<HissTransition> transition, double at) override {
        auto c = controller_.lock();
        return c && c->korvathHissSequenceComplete(transition, at);
    }
    void cursor(std::optional<HissTransition> transition, bool scrollEnabled) override {
        if (auto c = controller_.lock()) c->handleKorvathHissCursor(transition, scrollEnabled);
    }
    void extend(const HissDetectorFrame& frame, bool sequenceComplete) override {
        if (auto c = controller_.lock()) c->handleKorvathHissExtend(frame, sequenceComplete);
    }
    void resetScroll() override { emitter_.reset(); }
    void scroll(bool isActive, float speedLevel, bool enabled) override {
        auto c = controller_.lock();
        if (!c) return;
        emitter_.handle(isActive, speedLevel, enabled, *c->hissScrollSettings);
    }
    void telemetry(const HissDetectorFrame& frame) override {
        if (auto c = controller_.lock()) c->hissTelemetry.ingest(frame);
    }

private:
    std::weak_ptr<BurlixController> controller_;
    HissScrollEmitting& emitter_;
};

}  // namespace

std::shared_ptr<Intake::HissFrameHandling> BurlixController::hissFrameHandling() {
    return std::make_shared<ControllerHiss>(weak_from_this(), *collaborators_.hissScrollEmitter);
}

void BurlixController::previewHissScroll() {
    if (!collaborators_.permissions->isTrusted(false)) {
        (void)collaborators_.permissions->isTrusted(true);
        status.set(std::string(ControllerPermissions::cannotScroll));
        return;
    }
    if (hissScrollPreviewTask) {
        MainActor::executor()->cancel(*hissScrollPreviewTask);
        hissScrollPreviewTask.reset();
    }
    collaborators_.previewHissScrollEmitter->handle(true, previewSpeedLevel, true, *hissScrollSettings);
    hissScrollPreviewTask = MainActor::asyncAfter(previewSeconds, [weak = weak_from_this()] {
        auto c = weak.lock();
        if (!c) return;
        c->hissScrollPreviewTask.reset();
        c->collaborators_.previewHissScrollEmitter->handle(false, 0, true, *c->hissScrollSettings);
    });
}

}  // namespace burlix
