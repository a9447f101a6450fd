#pragma once
// Doubles for the controller's collaborators that a test has no interest in: each is told
// everything and reports nothing (the two hiss-view switches and the stack's shown flag read
// back what was set). Fixtures hand them in explicitly, beside the doubles they do look at.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Burlix/controller/ControllerPorts.h"

namespace burlix::test {

// No news: no catalogue change, no slot recovery, no scoreboard load, no feed subscriber.
struct QuietEvents final : ControllerEvents {
    ControllerSubscription observeCatalog(std::function<void()>) override { return {}; }
    ControllerSubscription observeSlotRecovery(std::function<void(const std::optional<std::filesystem::path>&)>) override {
        return {};
    }
    std::filesystem::path trainedDirectory() const override { return {}; }
    ControllerSubscription observeScoreboardsDidLoad(std::function<void()>) override { return {}; }
    void setSpeechFeedSubscribersChanged(std::function<void(bool)>) override {}
    bool speechFeedHasSubscribers() const override { return false; }
};

// The guard's settings sink, the template worker, a hiss emitter, the hiss light and the stack.
struct QuietParts final : ContextGuardSettingsSink,
                          TemplateProcessing,
                          HissScrollEmitting,
                          HissLightSwitch,
                          CatchUpStackSwitch {
    bool shown = false;
    void setSettings(const RoviroGuardSettings&) override {}
    void start(std::function<void(const QuennivarSpeechObservation&)>, std::function<void(const std::string&)>) override {}
    void stop() override {}
    void update(const PopDetectorSettings&) override {}
    void updateHiss(const HissDetectorSettings&) override {}
    void setNativeDetectionEnabled(bool) override {}
    void setHissDetectionEnabled(bool) override {}
    void prepareMissedCall(double, std::chrono::system_clock::time_point,
                           std::function<void(std::optional<Uuid>)> done) override {
        done(std::nullopt);
    }
    void commitMissedCall(const Uuid&, MissedCallCommitDone done, MissedCallCommitHeld) override { done(nullptr, {}, 0); }
    void discardMissedCall(const Uuid&, std::function<void(bool)> done) override { done(false); }
    void reset() override {}
    void handle(bool, float, bool, const HissScrollSettings&) override {}
    void setFailureHandler(std::function<void()>) override {}
    void setEnabled(bool) override {}
    void hide() override {}
    void update(float) override {}
    bool isShown() const override { return shown; }
    void setShown(bool value) override { shown = value; }
    void presentIfNeeded() override {}
    void hidePanel() override {}

    // Stands in for each of the controller's collaborators `c` it can be: the guard's sink, the
    // template worker, both hiss emitters, the hiss light and the stack.
    template <typename Collaborators>
    void standIn(Collaborators& c) {
        c.roviroContextGuard = this;
        c.captureWorker = this;
        c.hissScrollEmitter = this;
        c.previewHissScrollEmitter = this;
        c.hissLight = this;
        c.catchUpStack = this;
    }
};

// The pop road's switches, bridge and alert, the native worker, permissions that are all granted,
// and publication counters that count into one sink.
struct NoPolicy final : PopSourceSwitches {
    void setNativeEnabled(bool) override {}
    void setRoviroEnabled(bool) override {}
    void setEmergencyStopped(bool) override {}
};
struct NoBridge final : PopBridgeControls {
    void resetRunawayProtection() override {}
    void resetSequence() override {}
    void updateSequenceSettings(const RoviroSoundSettings&, double) override {}
    void setRunawayHandler(RunawayHandler) override {}
};
struct NoAlert final : RunawayAlertDisplay {
    void show(const std::string&) override {}
};
struct NoNativeProcessing final : NativeProcessing {
    void update(const RoviroRecognizerSettings&) override {}
    void setSpeechFramesPower(std::optional<float>) override {}
    void setPartnerLookback(const PartnerLookbackSettings&) override {}
    void setPowerScale(float) override {}
    void setRoomRelativeDip(bool) override {}
    void setJudgesEveryWindow(bool) override {}
};
struct AllowedPermissions final : ControllerPermissions {
    Microphone microphone() override { return Microphone::authorized; }
    void requestMicrophone(std::function<void(bool)> answer) override { answer(true); }
    bool isTrusted(bool) override { return true; }
};
struct NoCounters final : PublicationCounters {
    std::atomic<std::uint64_t> sink{0};
    PublicationCounter counter(std::string_view) override {
        return PublicationCounter{&sink, [](void* target) noexcept { static_cast<std::atomic<std::uint64_t>*>(target)->fetch_add(1); }};
    }
};

}  // namespace burlix::test
