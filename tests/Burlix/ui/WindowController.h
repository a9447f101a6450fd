#pragma once
// A controller from `BurlixController::make` for the main window's tests: the real pop policy,
// bridge and runaway alert, quiet collaborators elsewhere, in-memory defaults, and a native
// worker that notes what the window's live-work switch hands it.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BurlixCore/telemetry/CPULedger.h"
#include "BurlixCore/telemetry/CPULedgerPublications.h"
#include "Burlix/controller/BurlixController.h"
#include "Burlix/popgate/PopEventBridge.h"
#include "Burlix/popgate/PopRunawayAlert.h"
#include "Platform/Clock.h"
#include "Platform/Paths.h"
#include "tests/Burlix/controller/QuietCollaborators.h"
#include "tests/support/TestSupport.h"

namespace burlix::test {

struct JudgingNative final : NativeProcessing {
    std::vector<bool> judgesEveryWindow;
    void update(const RoviroRecognizerSettings&) override {}
    void setSpeechFramesPower(std::optional<float>) override {}
    void setPartnerLookback(const PartnerLookbackSettings&) override {}
    void setPowerScale(float) override {}
    void setRoomRelativeDip(bool) override {}
    void setJudgesEveryWindow(bool judges) override { judgesEveryWindow.push_back(judges); }
};

struct WindowController {
    CPULedger ledger{0.0};
    CPULedgerPublications publications{ledger};
    UserDefaults defaults;
    UserDefaults standard;
    PopEventBridge bridge;
    PopRunawayAlert alert{Paths::temporaryDirectory() / "burlix-window-home"};
    JudgingNative live;
    NoNativeProcessing shadow;
    AllowedPermissions permissions;
    QuietParts quiet;
    QuietEvents noEvents;
    std::shared_ptr<BurlixController> controller;

    // `desktop`: where the runaway alert turns when its tool is missing (as it is here);
    // `captureWorker`: the clip pipeline's stand-in, a quiet one when none is given.
    explicit WindowController(RunawayDesktopNotice desktop = {}, TemplateProcessing* captureWorker = nullptr)
        : alert(Paths::temporaryDirectory() / "burlix-window-home", PopRunawayAlert::defaultLauncher(), std::move(desktop)) {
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
        c.events = &noEvents;
        quiet.standIn(c);
        if (captureWorker != nullptr) c.captureWorker = captureWorker;
        c.uptime = [] { return Clock::system().uptime(); };
        c.defaultInputDeviceName = [] { return std::optional<std::string>("Microphone"); };
        c.revealInFileManager = [](const std::vector<std::filesystem::path>&) {};
        c.recordingsFolder = Paths::temporaryDirectory() / "burlix-window-clips";
        controller = BurlixController::make(c);
    }
};

}  // namespace burlix::test
