#pragma once
// A controller's set-up for the tests that look at something else (a page, a road): in-memory
// defaults and a quiet double of every collaborator (QuietCollaborators.h). A fixture derives
// from it, takes `quietCollaborators`, changes the collaborators it does look at, and makes the
// controller.
#include <filesystem>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "Burlix/controller/BurlixController.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/UserDefaults.h"
#include "tests/Burlix/controller/QuietCollaborators.h"

namespace burlix::test {

struct QuietController {
    UserDefaults defaults;
    UserDefaults standard;
    NoBridge bridge;
    NoAlert alert;
    QuietParts quiet;
    NoNativeProcessing shadowWorker;
    NoNativeProcessing nativeWorker;
    AllowedPermissions permissions;
    NoCounters counters;
    QuietEvents events;

    // Every collaborator quiet, the uptime read from `uptime`, nothing revealed, the clips in
    // their default root.
    BurlixController::Collaborators quietCollaborators(std::function<double()> uptime) {
        BurlixController::Collaborators c;
        c.defaults = &defaults;
        c.standardDefaults = &standard;
        c.eventBridge = &bridge;
        c.popSourcePolicy = std::make_shared<NoPolicy>();
        c.runawayAlert = &alert;
        quiet.standIn(c);
        c.shadowWorker = &shadowWorker;
        c.nativeRoviroWorker = &nativeWorker;
        c.permissions = &permissions;
        c.counters = &counters;
        c.events = &events;
        c.uptime = std::move(uptime);
        c.revealInFileManager = [](const std::vector<std::filesystem::path>&) {};
        c.recordingsFolder = CaptureLayout::defaultClipsRoot();
        return c;
    }
};

}  // namespace burlix::test
