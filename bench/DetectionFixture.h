#pragma once
// A headless controller for the detection benchmarks: collaborators that do nothing (no bridge,
// no workers, every permission granted, a performer that only counts), in-memory defaults, the
// main actor on a manual executor over a fake clock, and the cluck enabled with the Enter action.
// A benchmark hands in the detection services it measures (the card stack, the journal of
// records) and, when it measures what a detection leaves behind, the capture tickets the intake
// opens for every detection in the program; the others stay empty.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/controller/BurlixControllerIntake.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/Paths.h"
#include "Platform/UserDefaults.h"
#include "tests/Burlix/controller/QuietCollaborators.h"

namespace burlix::bench {

using test::AllowedPermissions;
using test::NoAlert;
using test::NoBridge;
using test::NoCounters;
using test::NoNativeProcessing;
using test::NoPolicy;

struct NoOpPerformer final : ActionPerformer {
    std::int64_t performed = 0;
    RoviroSoundAction actionFor(const RoviroSound&, const RoviroSoundSettings& settings, double) override { return settings.action; }
    void forget(const RoviroSound&) override {}
    bool perform(RoviroSoundAction, double, double, std::function<bool()>, std::function<void(ActionOutcome)>) override {
        ++performed;
        return true;
    }
};

struct DetectionFixture {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>(clock);
    UserDefaults defaults;
    UserDefaults standard;
    NoBridge bridge;
    NoAlert alert;
    NoNativeProcessing shadow;
    NoNativeProcessing native;
    AllowedPermissions permissions;
    NoCounters counters;
    NoOpPerformer performer;
    test::QuietParts quiet;
    test::QuietParts preview;
    test::QuietEvents events;
    std::shared_ptr<BurlixController> controller;

    // Installs the main actor; `build` makes the controller.
    DetectionFixture() { MainActor::install(main); }
    ~DetectionFixture() {
        controller.reset();
        main->runUntilIdle();
        MainActor::install(nullptr);
    }
    DetectionFixture(const DetectionFixture&) = delete;
    DetectionFixture& operator=(const DetectionFixture&) = delete;

    // The controller with `detection` (whose performer becomes the fixture's own).
    void build(DetectionServices detection = {}) {
        BurlixController::Collaborators c;
        c.defaults = &defaults;
        c.standardDefaults = &standard;
        c.eventBridge = &bridge;
        c.popSourcePolicy = std::make_shared<NoPolicy>();
        c.runawayAlert = &alert;
        c.roviroContextGuard = &quiet;
        c.captureWorker = &quiet;
        c.shadowWorker = &shadow;
        c.nativeRoviroWorker = &native;
        c.hissScrollEmitter = &quiet;
        c.previewHissScrollEmitter = &preview;
        c.hissLight = &quiet;
        c.catchUpStack = &quiet;
        c.permissions = &permissions;
        c.counters = &counters;
        c.uptime = [clock = clock] { return clock->uptime(); };
        detection.performer = &performer;
        c.detection = detection;
        c.events = &events;
        c.revealInFileManager = [](const std::vector<std::filesystem::path>&) {};
        c.recordingsFolder = Paths::temporaryDirectory() / "burlix-bench-clips";
        controller = BurlixController::make(std::move(c));
        controller->statusClock = [clock = clock] { return clock->now(); };
        controller->roviroModel.initialize(RoviroModelChoice::expanded);
        RoviroSoundSettings settings;
        settings.enabled = true;
        settings.action = RoviroSoundAction::enter;
        settings.confidence = 0.5f;
        settings.power = 10;
        settings.blockedBy = RoviroSoundSet{};
        controller->roviroSoundSettings.set({{RoviroSound::cluck, settings}});
    }

    // The intake's capture tickets; none: detections come without a ticket.
    std::shared_ptr<IntakeTickets> tickets;

    // One cluck the recogniser heard at `uptime`. With `tickets`, it comes as the native intake
    // hands it over, its ticket opened and registered first; the ticket is returned for the
    // benchmark to end its capture (no clip pipeline runs here). Without: none.
    std::shared_ptr<IntakeTicket> hearCluck(double uptime) {
        std::shared_ptr<IntakeTicket> ticket;
        if (tickets) {
            ticket = tickets->open(CaptureNameAdmission::modelOutput(Intake::modelWord(RoviroModelChoice::expanded)), std::nullopt);
            ticket->disposition(false, "detection processing");
            controller->registerCapture(ticket, RoviroSound::cluck, uptime);
        }
        controller->handleRoviroSound(RoviroSound::cluck, 0.9f, 100, uptime, RoviroModelChoice::expanded, {});
        return ticket;
    }
};

}  // namespace burlix::bench
