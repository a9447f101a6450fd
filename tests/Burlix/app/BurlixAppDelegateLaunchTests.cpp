// The launch with a real journal on disk: every handler is registered before anything replays,
// records of the trim kind are retired, and the journal is declared ready only at the end.
#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Burlix/app/ApplicationShell.h"
#include "Burlix/app/BurlixAppDelegate.h"
#include "Burlix/persistence/JournalRecovery.h"
#include "Burlix/persistence/PersistenceFlush.h"
#include "Burlix/persistence/HistoryPersistence.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "Platform/Uuid.h"
#include "tests/support/ExecutorPump.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace burlix_app_delegate_launch_tests {
namespace {

class LaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        MainActor::install(pump);
        JournalRecovery::isReady = false;
        JournalRecovery::isQuitting = false;
        JournalRecovery::unavailable = 1;
    }
    void TearDown() override {
        PersistenceFlush::setBackgroundTarget(nullptr);
        MainActor::install(nullptr);
    }

    void note(std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
    std::vector<std::string> noted() {
        std::lock_guard lock(mutex);
        return events;
    }

    // The main actor runs only when pumped, on a fake clock that never moves: the watchdog and
    // the recovery jobs' deadline never fall due, so the launch shows its normal course.
    std::shared_ptr<test::ExecutorPump> pump = std::make_shared<test::ExecutorPump>();
    test::TempDir temp{"launch"};
    std::mutex mutex;
    std::vector<std::string> events;
};

TEST_F(LaunchTest, HandlersAreAllInPlaceBeforeTheReplayAndTheJournalIsReadyLast) {
    const auto folder = temp.path() / "Journal";
    {
        // Left by an earlier run: a trim record and a record of a kind registered at launch.
        PersistenceJournal earlier(folder, PersistenceJournal::sharedMaximumBytes, false);
        ASSERT_TRUE(earlier.submitDurably("clip-trim", "{}", Uuid::random()));
        ASSERT_TRUE(earlier.submitDurably("verdict-history", "v", Uuid::random()));
        ASSERT_TRUE(earlier.submitDurably("not-built-yet", "x", Uuid::random()));
    }
    PersistenceJournal journal(folder, PersistenceJournal::sharedMaximumBytes, true);

    BurlixAppDelegate::Services services;
    services.journal = [&journal]() -> PersistenceJournal& { return journal; };
    services.startControlServer = [this] { note("control"); };
    services.startProtectiveServices = [this] { note("protection"); };
    services.startListening = [this] { note("listening"); };
    services.startUpdater = [this] { note("updater"); };
    services.registrations = BurlixAppDelegate::standardRegistrationOrder();
    for (auto& registration : services.registrations) {
        if (registration.name != "verdict-history") continue;
        registration.run = [this](PersistenceJournal& target) {
            note("register verdict-history");
            target.registerHandler("verdict-history", [this](const Uuid&, std::string_view payload) {
                note("apply verdict-history " + std::string(payload));
                return true;
            });
        };
    }
    services.captureSpoolStartRetrying = [this] { note("spool retrying"); };
    services.captureSpoolReplay = [this](std::function<void()> done) {
        note("spool replay");
        done();
    };
    services.reloadScoreboards = [this] { note("scoreboards"); };
    services.publishStalePending = [this](const std::filesystem::path& clips) {
        note("stale pending " + clips.filename().string());
    };

    services.bindMaintenanceJobs = [this] { note("bind jobs"); };

    ApplicationShell shell([] {});
    BurlixAppDelegate delegate(shell, std::move(services));
    // A window page made before the launch (the Clips page's transcription rows) must find the jobs bound.
    EXPECT_EQ(noted(), std::vector<std::string>{"bind jobs"});
    delegate.applicationDidFinishLaunching();
    EXPECT_EQ(noted(), (std::vector<std::string>{"bind jobs", "control"})) << "only the control server starts before recovery";
    EXPECT_EQ(JournalRecovery::unavailable, 0);
    pump->pumpUntil([] { return JournalRecovery::isReady.load(); });

    EXPECT_EQ(noted(), (std::vector<std::string>{"bind jobs", "control", "protection", "listening", "updater",
                                                 "register verdict-history", "spool retrying", "spool replay",
                                                 "apply verdict-history v", "scoreboards",
                                                 "stale pending Roviro Clips"}));
    journal.drain();
    const auto status = journal.status();
    EXPECT_EQ(status.pending.count("clip-trim"), 0u) << "retired without any change";
    EXPECT_EQ(status.pending.count("verdict-history"), 0u);
    // Kinds whose owners are not built yet keep their records: not every kind registered, so
    // nothing without a handler is set aside.
    EXPECT_EQ(status.pending.at("not-built-yet"), 1);
}

// Once every kind's owner and every history store's owner has registered, an intent whose kind
// has no handler can never apply: it is set aside. While one history slot is empty, it waits.
TEST_F(LaunchTest, EveryKindRegisteredLetsTheJournalSetAsideKindsWithoutAHandler) {
    struct Case {
        const char* name;
        bool everySlot;
        bool setAside;
    };
    for (const Case& c : {Case{"every slot filled", true, true}, Case{"one history slot empty", false, false}}) {
        SCOPED_TRACE(c.name);
        pump = std::make_shared<test::ExecutorPump>();
        MainActor::install(pump);
        JournalRecovery::isReady = false;
        test::TempDir folder("launch-every-kind");
        {
            PersistenceJournal earlier(folder.path() / "Journal", PersistenceJournal::sharedMaximumBytes, false);
            ASSERT_TRUE(earlier.submitDurably("no-such-kind", "x", Uuid::random()));
        }
        PersistenceJournal journal(folder.path() / "Journal", PersistenceJournal::sharedMaximumBytes, true);
        HistoryPersistence::Services& slots = HistoryPersistence::services();
        slots = {};
        const auto apply = [](const Uuid&, std::string_view, const std::filesystem::path&) { return true; };
        const auto applyWithReceipts = [](const Uuid&, std::string_view, const std::filesystem::path&,
                                          const std::filesystem::path&) { return true; };
        slots.applyDetectionRecord = slots.applyTicketAction = slots.applyTicketCard = apply;
        slots.applyModelUsageLive = slots.applyModelUsageCounts = apply;
        slots.preloadModelUsage = slots.reloadShadowDays = [] {};
        slots.applyShadowDayEvent = slots.applyShadowDayAttachment = applyWithReceipts;
        if (c.everySlot) slots.applyShadowDayRefresh = applyWithReceipts;
        slots.registerSpeechDropoutHandlers = [](PersistenceJournal&, const std::filesystem::path&,
                                                 const std::filesystem::path&) {};

        BurlixAppDelegate::Services services;
        services.journal = [&journal]() -> PersistenceJournal& { return journal; };
        services.registrations = BurlixAppDelegate::standardRegistrationOrder();
        for (auto& registration : services.registrations) registration.run = [](PersistenceJournal&) {};
        ApplicationShell shell([] {});
        BurlixAppDelegate delegate(shell, std::move(services));
        delegate.applicationDidFinishLaunching();
        pump->pumpUntil([] { return JournalRecovery::isReady.load(); });
        journal.drain();
        EXPECT_EQ(journal.status().rejected, c.setAside ? 1 : 0);
        EXPECT_EQ(journal.status().pending.count("no-such-kind"), c.setAside ? 0u : 1u);
        slots = {};
    }
}

// Every kind has its handler, so the launch may set aside what no handler will ever apply.
TEST(LaunchRegistrations, TheApplicationRegistersEveryKindInTheFixedOrder) {
    std::vector<std::pair<std::string, bool>> kinds;
    for (const auto& registration : BurlixAppDelegate::Services::standard().registrations) {
        kinds.emplace_back(registration.name, static_cast<bool>(registration.run));
    }
    const std::vector<std::pair<std::string, bool>> expected{
        {"clip-journal", true},          {"history", true},
        {"false-positives", true},       {"verdict-history", true},
        {"review-stack", true},          {"review-offer", true},
        {"partner-history", true},       {"shadow-disagreement", true},
        {"native-pop-comparison", true}, {"shadow-double-filing", true},
        {"clip-extension", true},
    };
    EXPECT_EQ(kinds, expected);
}

TEST_F(LaunchTest, RuntimeServicesNoteTheLiveModelAndPassOverTheClipFolderLater) {
    struct Case {
        RoviroModelChoice choice;
        std::string noted;
    };
    for (const Case& testCase : {Case{RoviroModelChoice::trained, "trained mine launch"},
                                 Case{RoviroModelChoice::standard, "standard - launch"}}) {
        SCOPED_TRACE(testCase.noted);
        pump = std::make_shared<test::ExecutorPump>();
        MainActor::install(pump);
        JournalRecovery::isReady = false;
        events.clear();
        test::TempDir folder("launch-model");
        PersistenceJournal journal(folder.path() / "Journal", PersistenceJournal::sharedMaximumBytes, true);
        BurlixAppDelegate::Services services;
        services.journal = [&journal]() -> PersistenceJournal& { return journal; };
        services.liveModelChoice = [&testCase] { return std::optional<RoviroModelChoice>(testCase.choice); };
        services.trainedModelName = [] { return std::optional<std::string>("mine"); };
        services.noteLiveModel = [this](RoviroModelChoice choice, std::optional<std::string> name, std::string_view event,
                                        Clock::Date) {
            note(std::string(rawValue(choice)) + " " + name.value_or("-") + " " + std::string(event));
        };
        services.applyClipComments = [this](const std::filesystem::path& clips) {
            note("comments " + clips.filename().string());
            return std::pair<std::int64_t, bool>{3, true};
        };
        auto passDone = std::make_shared<std::latch>(1);
        services.applyClipFolderViews = [this, passDone](const std::filesystem::path&) {
            note("views");
            passDone->count_down();
            return std::pair<std::int64_t, bool>{0, false};
        };
        Log::Capture capture;
        ApplicationShell shell([] {});
        BurlixAppDelegate delegate(shell, std::move(services));
        delegate.applicationDidFinishLaunching();
        pump->pumpUntil([this] { return JournalRecovery::isReady.load() && noted().size() == 1; });
        EXPECT_EQ(noted(), std::vector<std::string>{testCase.noted});

        // The folder pass comes 5 s later, off the main actor; only the failure is logged.
        pump->manual().advance(4.9);
        EXPECT_EQ(noted().size(), 1u);
        pump->manual().advance(0.1);
        passDone->wait();
        EXPECT_EQ(noted(), (std::vector<std::string>{testCase.noted, "comments Roviro Clips", "views"}));
        EXPECT_EQ(capture.lines(), std::vector<std::string>{"[Burlix] Finder comments: wrote 3; failed"});
    }
}

TEST_F(LaunchTest, AQuitBeforeTheJournalAnswersLeavesTheJournalNotReady) {
    // The recovery step still waits on the journal in the background after the quit, as it would
    // on the program's journal, which lives as long as the process: so does this one.
    static PersistenceJournal& journal =
        *new PersistenceJournal(temp.path() / "Journal", PersistenceJournal::sharedMaximumBytes, true);
    BurlixAppDelegate::Services services;
    services.journal = []() -> PersistenceJournal& { return journal; };
    services.startListening = [this] { note("listening"); };
    services.reloadScoreboards = [this] { note("scoreboards"); };
    ApplicationShell shell([this] { note("ended"); });
    BurlixAppDelegate delegate(shell, std::move(services));
    shell.attach(delegate);
    delegate.applicationDidFinishLaunching();
    shell.terminate();
    pump->pumpUntil([this] { return !noted().empty(); });
    EXPECT_EQ(noted(), std::vector<std::string>{"ended"});
    EXPECT_FALSE(JournalRecovery::isReady);
}

TEST_F(LaunchTest, TheSpoolReplayHoldsTheLaunchBackUntilItEndsOrTheJobsDeadlinePasses) {
    struct Case {
        const char* name;
        bool replayEnds;  // else it never answers and only the deadline lets the launch go on
    };
    for (const Case& testCase : {Case{"the replay ends", true}, Case{"the replay never ends", false}}) {
        SCOPED_TRACE(testCase.name);
        pump = std::make_shared<test::ExecutorPump>();
        MainActor::install(pump);
        JournalRecovery::isReady = false;
        events.clear();
        test::TempDir folder("launch-spool");
        {
            PersistenceJournal earlier(folder.path() / "Journal", PersistenceJournal::sharedMaximumBytes, false);
            ASSERT_TRUE(earlier.submitDurably("verdict-history", "v", Uuid::random()));
        }
        PersistenceJournal journal(folder.path() / "Journal", PersistenceJournal::sharedMaximumBytes, true);

        auto replayDone = std::make_shared<std::function<void()>>();
        BurlixAppDelegate::Services services;
        services.journal = [&journal]() -> PersistenceJournal& { return journal; };
        services.registrations = BurlixAppDelegate::standardRegistrationOrder();
        for (auto& registration : services.registrations) {
            if (registration.name != "verdict-history") continue;
            registration.run = [this](PersistenceJournal& target) {
                target.registerHandler("verdict-history", [this](const Uuid&, std::string_view) {
                    note("journal replayed");
                    return true;
                });
            };
        }
        services.captureSpoolReplay = [replayDone](std::function<void()> done) { *replayDone = std::move(done); };
        services.reloadScoreboards = [this] { note("scoreboards"); };
        {
            ApplicationShell shell([] {});
            BurlixAppDelegate delegate(shell, std::move(services));
            delegate.applicationDidFinishLaunching();
            pump->pumpUntil([&] { return *replayDone && !noted().empty(); });
            journal.drain();
            pump->manual().runUntilIdle();
            EXPECT_EQ(noted(), std::vector<std::string>{"journal replayed"});
            EXPECT_FALSE(JournalRecovery::isReady) << "the journal's records are in, the spool's replay is not";

            if (testCase.replayEnds) {
                // The spool answers on its own queue.
                std::thread spoolQueue(*replayDone);
                spoolQueue.join();
            } else {
                pump->manual().advance(BurlixAppDelegate::recoveryJobsTimeoutSeconds / 2);
                EXPECT_FALSE(JournalRecovery::isReady);
                pump->manual().advance(BurlixAppDelegate::recoveryJobsTimeoutSeconds / 2);
            }
            pump->pumpUntil([] { return JournalRecovery::isReady.load(); });
            EXPECT_EQ(noted(), (std::vector<std::string>{"journal replayed", "scoreboards"}));
        }
        pump->manual().runUntilIdle();
    }
}

// A delegate may go (tests make several) while the launch's work on the journal is still under
// way off the main actor: waiting for the journal's load, registering the handlers, draining the
// replay that outlived the jobs' deadline. The journal it was given goes right after it, so none
// of that work may still be running or waiting to start once the delegate is gone. The generic
// background threads are held back on an executor run only at the end, so that whatever the
// delegate left to them starts after both are gone.
TEST_F(LaunchTest, NoWorkOfAGoneDelegateReachesItsJournal) {
    struct Case {
        const char* name;
        // Runs the launch to the point where the delegate is destroyed.
        std::function<void(std::shared_ptr<std::function<void()>> replayDone)> reachStage;
    };
    auto background = std::make_shared<ManualExecutor>();
    // Runs the held-back work on a thread that is not the main actor's, as the real threads would.
    const auto runHeldBack = [&background] { std::thread([&background] { background->runUntilIdle(); }).join(); };
    // Pumps the main actor, and the held-back work whenever the main actor is idle, until `done`.
    const auto settle = [&](const std::function<bool()>& done) {
        for (;;) {
            pump->pumpUntil([&] { return done() || background->pendingCount() > 0; });
            if (done()) return;
            runHeldBack();
        }
    };
    const std::vector<Case> cases{
        {"the journal's load is awaited", [this](auto) { pump->manual().runUntilIdle(); }},
        {"the handlers are being registered", [&](auto) { settle([this] { return !noted().empty(); }); }},
        {"the replay's drain outlives the deadline",
         [&](std::shared_ptr<std::function<void()>> replayDone) {
             settle([&] { return static_cast<bool>(*replayDone); });
             pump->manual().advance(BurlixAppDelegate::recoveryJobsTimeoutSeconds);
             pump->pumpUntil([] { return JournalRecovery::isReady.load(); });
         }},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        pump = std::make_shared<test::ExecutorPump>();
        MainActor::install(pump);
        PersistenceFlush::setBackgroundTarget(background);
        JournalRecovery::isReady = false;
        events.clear();
        test::TempDir folder("launch-gone");
        {
            PersistenceJournal earlier(folder.path() / "Journal", PersistenceJournal::sharedMaximumBytes, false);
            ASSERT_TRUE(earlier.submitDurably("verdict-history", "v", Uuid::random()));
        }
        auto journal = std::make_unique<PersistenceJournal>(folder.path() / "Journal",
                                                            PersistenceJournal::sharedMaximumBytes, true);
        auto replayDone = std::make_shared<std::function<void()>>();
        BurlixAppDelegate::Services services;
        services.journal = [&journal]() -> PersistenceJournal& { return *journal; };
        services.startListening = [this] { note("listening"); };
        services.captureSpoolReplay = [replayDone](std::function<void()> done) { *replayDone = std::move(done); };
        services.registrations = BurlixAppDelegate::standardRegistrationOrder();
        ApplicationShell shell([] {});
        auto delegate = std::make_unique<BurlixAppDelegate>(shell, std::move(services));
        delegate->applicationDidFinishLaunching();
        testCase.reachStage(replayDone);
        const std::vector<std::string> before = noted();

        delegate.reset();
        journal.reset();
        runHeldBack();
        // What the gone delegate left on the main actor, the watchdog's turn included, starts nothing.
        pump->manual().advance(BurlixAppDelegate::launchTimeoutSeconds);
        EXPECT_EQ(noted(), before);
        PersistenceFlush::setBackgroundTarget(nullptr);
    }
}

}  // namespace
}  // namespace burlix_app_delegate_launch_tests
}  // namespace burlix
