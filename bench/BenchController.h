#pragma once
// A headless controller for benchmarks: the real pop policy, bridge and alert, workers that do
// nothing, every permission granted, in-memory defaults. `events` (may be null) is the news the
// controller follows, for benchmarks of what it does with a model card.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "BurlixCore/telemetry/CPULedger.h"
#include "BurlixCore/telemetry/CPULedgerPublications.h"
#include "Burlix/controller/BurlixController.h"
#include "Burlix/popgate/PopEventBridge.h"
#include "Burlix/popgate/PopRunawayAlert.h"
#include "Platform/Clock.h"
#include "Platform/Paths.h"
#include "tests/Burlix/controller/QuietCollaborators.h"

namespace burlix::bench {

struct QuietWorker final : NativeProcessing {
    void update(const RoviroRecognizerSettings&) override {}
    void setSpeechFramesPower(std::optional<float>) override {}
    void setPartnerLookback(const PartnerLookbackSettings&) override {}
    void setPowerScale(float) override {}
    void setRoomRelativeDip(bool) override {}
    void setJudgesEveryWindow(bool) override {}
};

struct Trusted final : ControllerPermissions {
    Microphone microphone() override { return Microphone::authorized; }
    void requestMicrophone(std::function<void(bool)> answer) override { answer(true); }
    bool isTrusted(bool) override { return true; }
};

struct BenchController {
    CPULedger ledger{0.0};
    CPULedgerPublications publications{ledger};
    UserDefaults defaults;
    UserDefaults standard;
    PopEventBridge bridge;
    PopRunawayAlert alert{Paths::temporaryDirectory() / "burlix-bench-home"};
    QuietWorker live, shadow;
    Trusted permissions;
    test::QuietParts quiet;
    test::QuietEvents noEvents;
    std::shared_ptr<BurlixController> controller;

    // `cues`: where the controller's on-screen cues and notices go (none: nowhere).
    explicit BenchController(ControllerEvents* events = nullptr, DetectionCues* cues = nullptr) {
        BurlixController::Collaborators c;
        c.defaults = &defaults;
        c.standardDefaults = &standard;
        c.eventBridge = &bridge;
        c.popSourcePolicy = std::make_shared<PopSourcePolicy>();
        c.runawayAlert = &alert;
        c.nativeRoviroWorker = &live;
        c.shadowWorker = &shadow;
        c.permissions = &permissions;
        c.counters = &publications;
        c.events = events != nullptr ? events : &noEvents;
        quiet.standIn(c);
        c.uptime = [] { return Clock::system().uptime(); };
        c.defaultInputDeviceName = [] { return std::optional<std::string>("Microphone"); };
        c.revealInFileManager = [](const std::vector<std::filesystem::path>&) {};
        c.recordingsFolder = Paths::temporaryDirectory() / "burlix-bench-clips";
        c.detection.cues = cues;
        c.pointerLocation = [] { return std::optional<ScreenPoint>(ScreenPoint{500, 400}); };
        controller = BurlixController::make(c);
    }
};

}  // namespace burlix::bench
