#pragma once
// Doubles for the controller's collaborators that a test has no interest in: each is told
// everything and reports nothing (the two hiss-view switches and the stack's shown flag read
// back what was set). Fixtures hand them in explicitly, beside the doubles they do look at.
#include <filesystem>
#include <functional>
#include <optional>

#include "Burlix/controller/ControllerPorts.h"

namespace burlix::test {

struct QuietTelemetry final : HissTelemetryView {
    bool visible = false, visualization = false;
    bool isViewVisible() const override { return visible; }
    void setViewVisible(bool value) override { visible = value; }
    bool isVisualizationEnabled() const override { return visualization; }
    void setVisualizationEnabled(bool value) override { visualization = value; }
    bool hasLatestFrame() const override { return false; }
    void clear() override {}
    void publish(bool) override {}
    void ingest(const HissDetectorFrame&) override {}
};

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
    void update(const PopDetectorSettings&) override {}
    void updateHiss(const HissDetectorSettings&) override {}
    void setNativeDetectionEnabled(bool) override {}
    void setHissDetectionEnabled(bool) override {}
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
};

}  // namespace burlix::test
