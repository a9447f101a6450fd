// A pop of the native recogniser killed on its way to the click: a fresh process runs the real
// intake (tickets on a real journal, the real event bridge, the template worker's spool) and is
// killed at a chosen point; the next start replays the spool, then the journal. Whatever the pop
// left must find its clip, or be nothing: no state of it may wait for ever or be set aside.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Burlix/clips/CaptureReplay.h"
#include "Burlix/clips/ClipFileLock.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/clips/PopProcessingWorker.h"
#include "Burlix/controller/BurlixControllerIntake.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/review/CaptureTicket.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "tests/Burlix/clips/PopAudioPipelineSaveSupport.h"
#include "tests/support/HelperProcess.h"

namespace burlix {
namespace native_pop_kill_tests {
namespace {

namespace fs = std::filesystem;
using test::HelperProcess;
using DetectionHistory::CaptureTicket;

// Where the helper is killed: while the bridge decides (the suppression hook), as the click is
// posted, and once the intake has handed the pop to the main actor.
const std::vector<std::string> killPoints = {"deciding", "clicking", "clicked"};

struct Numbers final : DetectionNumbers {
    std::int64_t taken = 0;
    std::int64_t take() override { return ++taken; }
    void noteHandled(std::int64_t) override {}
};

// The helper: arguments are the clips root, the journal folder and the kill point. It hears two
// seconds of a quiet room, then the recogniser reports a pop a quarter of a second before the end.
const bool registered = HelperProcess::add("native-pop-kill", [](const std::vector<std::string>& arguments) -> int {
    const fs::path root = arguments.at(0);
    const std::string& point = arguments.at(2);
    // The wall clock of the day: the pop's states and its clip are both dated by it.
    auto clock = std::make_shared<FakeClock>(1000, 1000, Clock::system().now());
    auto main = std::make_shared<ManualExecutor>(clock);
    MainActor::install(main);
    PersistenceJournal journal(arguments.at(1), PersistenceJournal::sharedMaximumBytes, false);
    const auto stopHere = [&](const std::string& reached) {
        if (reached != point) return;
        // Everything the pop journaled so far is on the disk when the kill comes.
        std::promise<std::int64_t> unwritten;
        journal.checkpoint([&unwritten](std::int64_t count) { unwritten.set_value(count); });
        if (unwritten.get_future().get() != 0) std::_Exit(3);
        HelperProcess::signalParentAndWait();
    };

    auto queue = std::make_shared<ManualExecutor>(clock);
    PopProcessingWorker::Environment environment;
    environment.queueTarget = queue;
    environment.saveExecutor = std::make_shared<ManualExecutor>(clock);
    environment.clock = clock.get();
    environment.isEcho = [](const std::string&, double) { return false; };
    auto worker = PopProcessingWorker::make(std::move(environment));
    PopProcessingWorker::Configuration configuration;
    configuration.inputSampleRate = 44'100;
    configuration.nativeDetectionEnabled = configuration.hissDetectionEnabled = false;
    configuration.recordingsRoot = root;
    worker->configure(std::move(configuration));
    for (int buffer = 1; buffer <= 200; ++buffer) {
        clock->advanceTo(1000 + buffer / 100.0);
        worker->process(std::vector<float>(441, 0.001f), 1000 + buffer / 100.0);
    }
    queue->runUntilIdle();

    auto bridge = std::make_shared<PopEventBridge>(
        0.125, 0.05, std::make_shared<PopRunawayProtection>(PopRunawayProtection::Configuration{5, 5.0}),
        [&] {
            stopHere("clicking");
            return true;
        },
        *clock);
    bridge->setSuppressionHook([&](PopEventSource, double) -> std::optional<PopSuppression> {
        stopHere("deciding");
        return std::nullopt;
    });

    Intake::NativeDetectionWiring wiring;
    wiring.popSourcePolicy = std::make_shared<PopSourcePolicy>();
    wiring.timingTracker = std::make_shared<RecognizerTimingTracker>(0.125, 0.05);
    wiring.eventBridge = bridge;
    wiring.worker = Intake::workerRequests(worker);
    wiring.barrier = std::make_shared<Numbers>();
    wiring.tickets = Intake::captureTickets(&journal);
    wiring.clock = clock.get();
    RoviroDetection pop;
    pop.label = "pop";
    pop.confidence = 0.97f;
    pop.power = 400;
    Intake::makeNativeDetectionIntake(std::move(wiring))(pop, 1001.75, RoviroModelChoice::standard);
    stopHere("clicked");
    return 4;  // the kill point was never reached
});

std::vector<fs::path> clipsUnder(const fs::path& root) {
    std::vector<fs::path> clips;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (it->path().filename().native().starts_with(".")) {
            if (it->is_directory()) it.disable_recursion_pending();
        } else if (it->path().extension() == ".flac") {
            clips.push_back(it->path());
        }
    }
    return clips;
}

TEST(NativePopKill, APopKilledOnItsWayToTheClickLeavesItsClipOrNothingAndNoStateSetAside) {
    ASSERT_TRUE(registered);
    // The replay queue is made once in a process, on the first environment's executor.
    auto executor = std::make_shared<ManualExecutor>();
    ClipFileLock::folderLock = FinderTags::withClipFileLock;
    for (const std::string& point : killPoints) {
        SCOPED_TRACE(point);
        const fs::path root = TestRun::home() / ("clips-" + point);
        const fs::path journalFolder = TestRun::home() / ("journal-" + point);
        const fs::path states = TestRun::home() / ("states-" + point);
        {
            HelperProcess helper("native-pop-kill", {root.string(), journalFolder.string(), point});
            ASSERT_TRUE(helper.started());
            ASSERT_TRUE(helper.waitForSignal()) << "the helper ended with status " << helper.wait();
            ASSERT_TRUE(helper.kill());
        }

        // The next start, begun after the kill: the spool's replay, then the journal's.
        test::SaveFixture f(root);
        JournalClipReference::setFolderOverride(root);
        CaptureReplay::setEnvironment({executor, root, [&f] { return f.context().services; }, Clock::system().now()});
        CaptureReplay::replay();
        executor->runUntilIdle();
        // The pop's capture reached the spool right before its click: from then on it is a clip.
        EXPECT_EQ(clipsUnder(root).size(), point == "deciding" ? 0u : 1u);

        Log::Capture log;
        {
            PersistenceJournal journal(journalFolder, PersistenceJournal::sharedMaximumBytes, false);
            journal.registerHandler(CaptureTicket::cardKind, [&](const Uuid& id, std::string_view data) {
                return CaptureTicket::applyJournalCard(id, data, states, &journal);
            });
            journal.registerHandler(CaptureTicket::actionKind, [&](const Uuid& id, std::string_view data) {
                return CaptureTicket::applyJournalAction(id, data, states, &journal);
            });
            journal.markHandlersRegistered();
            journal.replay();
            journal.drain();
            EXPECT_EQ(journal.status().count, 0) << "every state found the clip; none waits for ever";
            EXPECT_EQ(journal.status().rejected, 0) << "none is set aside";
        }
        for (const std::string& line : log.lines()) EXPECT_EQ(line.find("journal-intent-rejected"), std::string::npos) << line;
        JournalClipReference::setFolderOverride(std::nullopt);
    }
    ClipFileLock::folderLock = {};
}

}  // namespace
}  // namespace native_pop_kill_tests
}  // namespace burlix
