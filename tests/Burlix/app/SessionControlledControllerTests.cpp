// The socket's missed-call replies through the session's view of a controller whose capture
// worker holds the save for room (a full disk): the reply comes at once, with the folder the
// save will write and what it waits for, and the save's end, later, replies nothing more.
#include "Burlix/app/SessionControlledController.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/app/MissedCallLocator.h"
#include "Burlix/clips/PopAudioPipeline.h"
#include "Burlix/controller/BurlixController.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "tests/Burlix/controller/QuietController.h"
#include "tests/Burlix/controller/ScriptedMissedCallWorker.h"

namespace burlix {
namespace session_controlled_controller_tests {
namespace {

namespace fs = std::filesystem;

class SessionMissedCalls : public ::testing::Test, protected test::QuietController {
protected:
    void SetUp() override {
        MainActor::install(main);
        worker.clock = clock;
        worker.token = Uuid::random();
        worker.saved = SavedPop{};
        worker.saved->audioURL = folder / MissedCallLocator::fullClipName;
        worker.saved->metadataURL = CaptureLayout::metadataURL(worker.saved->audioURL);
        // Every save waits for room until the test ends it.
        worker.hold = {"disk-full", worker.saved->audioURL};
        auto c = quietCollaborators([this] { return clock->uptime(); });
        c.captureWorker = &worker;
        controller = BurlixController::make(c);
        auto& services = controller->missedCalls;
        services.clock = clock.get();
        services.opensFolder = [] { return false; };
        services.tagMissed = [](const fs::path&) {};
        services.writeCandidates = [this](const SavedPop&) { return std::optional(MissedCallLocator::Explained{{}, folder}); };
        services.heardHorseCalls = [](Clock::Date, Clock::Date, double) { return std::vector<fs::path>{}; };
        services.explain = [](std::function<void()> work) { work(); };
    }
    void TearDown() override {
        controller.reset();
        main->runUntilIdle();
        MainActor::install(nullptr);
    }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>(clock);
    test::ScriptedMissedCallWorker worker;
    std::shared_ptr<BurlixController> controller;
    const fs::path folder = fs::path("/clips/2026-12-13/Missed/21.40.00 missed");
};

TEST_F(SessionMissedCalls, AHeldSaveIsRepliedAtOnceAndItsEndRepliesNothingMore) {
    const nlohmann::json held = {
        {"folder", folder.string()},
        {"candidates", nlohmann::json::array()},
        {"hotKey", true},
        {"hotKeyRegistered", false},
        {"held", true},
        {"heldReason", "disk-full"},
        {"message", "not saved yet: the disk is full; the save waits for room, then writes the clip and its candidates"}};
    SessionControlledController view(controller);
    const std::function<void(ControlledController::MissedCallSaved)> commands[] = {
        [&view](ControlledController::MissedCallSaved done) { view.recordMissedCall(std::move(done)); },
        [&view](ControlledController::MissedCallSaved done) { view.commitMissedCall(Uuid::random(), std::move(done)); },
    };
    for (const auto& command : commands) {
        std::vector<nlohmann::json> replies;
        command([&replies](std::optional<json::Value> reply) { replies.push_back(reply ? *reply : nlohmann::json()); });
        main->runUntilIdle();
        EXPECT_EQ(replies, std::vector<nlohmann::json>{held});

        ASSERT_TRUE(worker.endHeld);
        std::exchange(worker.endHeld, nullptr)();
        main->runUntilIdle();
        EXPECT_EQ(replies.size(), 1u) << "one reply per request";
    }
}

}  // namespace
}  // namespace session_controlled_controller_tests
}  // namespace burlix
