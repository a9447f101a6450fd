// The quit on a fake clock: the main actor, the journal's queues and the blocking steps all run
// on one ManualExecutor, the controller's jobs and the stores' counts are scripted.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <stop_token>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/actions/ActionQueues.h"
#include "Burlix/app/ApplicationShell.h"
#include "Burlix/app/BurlixAppDelegate.h"
#include "Burlix/app/BurlixControlServer.h"
#include "Burlix/app/ClipMaintenanceCommands.h"
#include "Burlix/app/ControlServiceCommands.h"
#include "Burlix/app/MissedCall.h"
#include "Burlix/app/MissedCallCommands.h"
#include "Burlix/clips/ClipMetadataSync.h"
#include "Burlix/persistence/JournalRecovery.h"
#include "Burlix/review/CaptureTicket.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/Base64.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "Platform/XAttr.h"
#include "tests/support/InstalledClipLocks.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace burlix_app_delegate_quit_tests {
namespace {

namespace fs = std::filesystem;

// The platform side of the tests: the real termination protocol, with the alert kept for the
// test to answer.
class RecordingShell : public ApplicationShell {
public:
    RecordingShell() : ApplicationShell([this] { ++loopsEnded; }) {}

    void replyToApplicationShouldTerminate(bool terminate) override {
        replies.push_back(terminate);
        ApplicationShell::replyToApplicationShouldTerminate(terminate);
    }
    void showAlert(const std::string& message, const std::vector<std::string>& buttons,
                   std::function<void(int)> respond) override {
        alerts.push_back(message);
        alertButtons = buttons;
        answerAlert = std::move(respond);
    }

    int loopsEnded = 0;
    std::vector<bool> replies;
    std::vector<std::string> alerts;
    std::vector<std::string> alertButtons;
    std::function<void(int)> answerAlert;
};

class QuitTest : public ::testing::Test {
protected:
    void SetUp() override {
        MainActor::install(executor);
        PersistenceFlush::setBackgroundTarget(executor);
        JournalRecovery::isQuitting = false;
    }
    void TearDown() override {
        delegate.reset();
        journal.reset();
        PersistenceFlush::setBackgroundTarget(nullptr);
        MainActor::install(nullptr);
    }

    // The delegate with scripted stores: the controller's shutdown hands back one
    // "capture-staging" job (finishing `stagingSeconds` later) and one other; the extension
    // staging answers its checkpoint `extensionsSeconds` later with `extensionsLeft`.
    void makeDelegate() { makeDelegate(shell); }
    void makeDelegate(ApplicationShell& application) {
        journal = std::make_unique<PersistenceJournal>(temp.path() / "Journal", PersistenceJournal::sharedMaximumBytes,
                                                       false, executor->fakeClock(), executor);
        BurlixAppDelegate::Services services;
        services.journal = [this]() -> PersistenceJournal& { return *journal; };
        services.markSessionQuitting = [this] { ++sessionQuitting; };
        services.shutdownController = [this] {
            ++shutdowns;
            // As the controller's jobs: the work starts once, and every run awaits its end.
            struct Staging {
                bool started = false;
                std::optional<bool> result;
                std::vector<PersistenceFlush::Completion> waiting;
            };
            auto staging = std::make_shared<Staging>();
            std::vector<PersistenceFlush::Job> jobs;
            jobs.push_back({"capture-staging", [this, staging](PersistenceFlush::Completion done) {
                                if (staging->result) return done(*staging->result);
                                staging->waiting.push_back(std::move(done));
                                if (std::exchange(staging->started, true)) return;
                                steps.push_back("capture-staging");
                                MainActor::asyncAfter(stagingSeconds, [this, staging] {
                                    steps.push_back("capture-staging done");
                                    staging->result = true;
                                    for (auto& waiter : staging->waiting) waiter(true);
                                });
                            }});
            jobs.push_back({"audio-close", [](PersistenceFlush::Completion done) { done(true); }});
            return jobs;
        };
        services.captureSpoolCheckpoint = [this] {
            steps.push_back("spool checkpoint");
            return spoolLeft;
        };
        services.captureSpoolStatus = [this] { return json::Value{{"unjournaled", spoolStatusLeft.value_or(spoolLeft)}}; };
        services.extensionsCheckpoint = [this](std::function<void(std::int64_t)> done) {
            steps.push_back("extensions checkpoint");
            MainActor::asyncAfter(extensionsSeconds, [this, done] { done(extensionsLeft); });
        };
        services.extensionsStatus = [this] { return json::Value{{"unjournaled", extensionsLeft}}; };
        services.comparisonsCheckpoint = [this](std::function<void()> done) {
            steps.push_back("comparisons checkpoint");
            done();
        };
        services.comparisonsAdmitting = [] { return std::int64_t{0}; };
        services.stopControlServer = [this] {
            steps.push_back("control server stopped");
            if (onControlServerStopped) onControlServerStopped();
        };
        delegate = std::make_unique<BurlixAppDelegate>(application, std::move(services));
        application.attach(*delegate);
    }

    std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
    test::TempDir temp{"quit"};
    std::unique_ptr<PersistenceJournal> journal;
    RecordingShell shell;
    std::unique_ptr<BurlixAppDelegate> delegate;
    std::vector<std::string> steps;
    int shutdowns = 0;
    int sessionQuitting = 0;
    double stagingSeconds = 0.1;
    double extensionsSeconds = 0.1;
    std::int64_t spoolLeft = 0;
    std::optional<std::int64_t> spoolStatusLeft;  // the spool's status count, when it differs
    std::int64_t extensionsLeft = 0;
    std::function<void()> onControlServerStopped;
};

TEST_F(QuitTest, NothingPendingEndsTheProcessOnceTheJobsHaveRun) {
    makeDelegate();
    shell.terminate();
    EXPECT_TRUE(JournalRecovery::isQuitting);
    EXPECT_TRUE(delegate->requestedQuit());
    EXPECT_TRUE(shell.replies.empty()) << "answered later";
    executor->advance(0.5);
    EXPECT_EQ(shell.replies, std::vector<bool>{true});
    EXPECT_EQ(shell.loopsEnded, 1);
    // The spool is checkpointed only after capture staging has finished; the control server
    // stops before the process ends.
    EXPECT_EQ(steps, (std::vector<std::string>{"capture-staging", "capture-staging done", "spool checkpoint",
                                               "extensions checkpoint", "comparisons checkpoint",
                                               "control server stopped"}));
    // The will-terminate notice shuts down again (answered with the first jobs) and marks the
    // session once more.
    EXPECT_EQ(shutdowns, 2);
    EXPECT_EQ(sessionQuitting, 2);
    EXPECT_TRUE(shell.alerts.empty());
}

// A quit in the middle of work off the main actor (a control command's pass over every clip, a
// restore of tags, the horse-call listing, a sound action's exchange, a maintenance of the
// recovery copies) waits for that work and asks the passes to stop at their next clip: none of it
// runs on into the exit, where what it reads is destroyed.
TEST_F(QuitTest, TheQuitWaitsForTheControlCommandsWorkAndStopsItsPasses) {
    test::InstalledClipLocks locks;
    const fs::path day = CaptureLayout::defaultClipsRoot() / "2026-12-12";
    fs::create_directories(day);
    test::requireUserXattrs(day);
    const fs::path clip = day / "pop 1.flac";
    const fs::path snapshot = temp.path() / "snapshot.json";
    test::writeFile(snapshot, json::Value{{"clips", {{{"path", "2026-12-12/pop 1.flac"},
                                                      {"xattrs", {{"note", base64::encode(std::string("kept"))}}}}}}}
                                  .dump());

    // Holds the work until the quit has begun (the control server's stop), or a pass until it is
    // asked to stop. The limits only keep a broken quit from hanging the test.
    struct Gate {
        std::mutex mutex;
        std::condition_variable_any changed;
        bool open = false;
        std::latch entered{1};
        std::atomic<bool> stopped = false;
        void hold() {
            entered.count_down();
            std::unique_lock lock(mutex);
            changed.wait_for(lock, std::chrono::seconds(60), [this] { return open; });
        }
        void release() {
            {
                std::lock_guard lock(mutex);
                open = true;
            }
            changed.notify_all();
        }
        ControlServiceCommands::FolderPassResult pass(std::stop_token stop) {
            entered.count_down();
            std::unique_lock lock(mutex);
            changed.wait_for(lock, stop, std::chrono::seconds(60), [] { return false; });
            stopped = stop.stop_requested();
            return {};
        }
    };
    using Replied = std::function<void()>;
    const auto ask = [](const char* line, Replied replied) {
        BurlixControlServer::handle(line, nullptr,
                                    BurlixControlServer::Completion([replied](std::optional<json::Value>) { replied(); }));
    };
    struct Case {
        const char* name;
        bool pass;  // stops at its next clip
        std::function<void(Gate&, Replied)> start;
    };
    const std::vector<Case> cases{
        {"comments", true,
         [&](Gate& gate, Replied replied) {
             ControlServiceCommands::services.comments = [&gate](const fs::path&, std::stop_token stop) {
                 return gate.pass(std::move(stop));
             };
             ask(R"({"cmd":"comments"})", std::move(replied));
         }},
        {"views", true,
         [&](Gate& gate, Replied replied) {
             ControlServiceCommands::services.views = [&gate](const fs::path&, std::stop_token stop) {
                 return gate.pass(std::move(stop));
             };
             ask(R"({"cmd":"views"})", std::move(replied));
         }},
        {"restoring tags", false,
         [&](Gate& gate, Replied replied) {
             test::writeFile(clip, "fLaC");
             ClipMetadataSync::createAttribute = [&gate](const fs::path& file, const std::string& name,
                                                         std::string_view bytes) {
                 gate.hold();
                 return XAttr::set(file, name, bytes) ? 0 : EIO;
             };
             ClipMaintenanceCommands::restoreTags(json::Value{{"snapshot", snapshot.string()}, {"apply", true}},
                                                  [replied](json::Value) { replied(); });
         }},
        {"listing horse calls", false,
         [&](Gate& gate, Replied replied) {
             MissedCall::HorseCallServices services;
             services.listing = [&gate](auto, auto) {
                 gate.hold();
                 return std::vector<fs::path>{};
             };
             services.clock = &Clock::system();
             const auto now = std::chrono::system_clock::now();
             MissedCallCommands::listHorseCalls(now - std::chrono::seconds(5), now,
                                                [replied](std::vector<std::string>) { replied(); }, services);
         }},
        {"a sound action's exchange", false,
         [&](Gate& gate, Replied replied) {
             ActionQueues::run([&gate, replied] {
                 gate.hold();
                 replied();
             });
         }},
        {"maintaining the recovery copies", false,
         [&](Gate& gate, Replied replied) {
             DetectionHistory::CaptureTicket::maintenanceThreads().run([&gate, replied] {
                 gate.hold();
                 replied();
             });
         }},
    };
    const auto savedServices = ControlServiceCommands::services;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JournalRecovery::isQuitting = false;
        JournalRecovery::isReady = true;
        auto gate = std::make_unique<Gate>();
        bool replied = false;
        c.start(*gate, [&replied] { replied = true; });
        gate->entered.wait();
        RecordingShell application;
        onControlServerStopped = [&gate] { gate->release(); };
        makeDelegate(application);
        application.terminate();
        executor->advance(0.5);
        ASSERT_EQ(application.loopsEnded, 1);
        EXPECT_TRUE(replied) << "the work had ended and posted its reply when the quit was done";
        if (c.pass) {
            EXPECT_TRUE(gate->stopped) << "the pass was asked to stop";
        }
        delegate.reset();
    }
    EXPECT_EQ(XAttr::get(clip, "note").value_or(""), "kept") << "the restore ran to its end";
    ClipMetadataSync::createAttribute = nullptr;
    ControlServiceCommands::services = savedServices;
    onControlServerStopped = nullptr;
}

TEST_F(QuitTest, UnsavedWorkCancelsTheQuitAndOffersRetryAndForceQuit) {
    struct Case {
        const char* name;
        double extensionsSeconds;
        std::int64_t spoolLeft;
        std::int64_t extensionsLeft;
        std::string alert;  // none: the quit ends
    };
    const std::vector<Case> cases{
        // One that is still running when the settling time is over forbids quitting, though it
        // has counted nothing.
        {"admission past the settling", 3.3, 0, 0, "Can't save 1 changes"},
        {"captures and extensions unjournaled", 0.1, 2, 3, "Can't save 5 changes"},
        // The admission job still runs at the 1 s deadline (a busy machine): it is waited for
        // while the quit settles, and a job that ends in that time with nothing left lets it end
        // (last: the shell's loop ends with it).
        {"admission over 1 s that settles", 1.5, 0, 0, ""},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        extensionsSeconds = testCase.extensionsSeconds;
        spoolLeft = testCase.spoolLeft;
        extensionsLeft = testCase.extensionsLeft;
        makeDelegate();
        shell.alerts.clear();
        shell.replies.clear();
        shell.terminate();
        // Counts that stay are waited for 2 s after the flush before the quit gives up.
        executor->advance(3.5);
        if (testCase.alert.empty()) {
            EXPECT_EQ(shell.replies, std::vector<bool>{true});
            EXPECT_TRUE(shell.alerts.empty());
            EXPECT_EQ(shell.loopsEnded, 1);
            continue;
        }
        EXPECT_EQ(shell.replies, std::vector<bool>{false});
        EXPECT_EQ(shell.alerts, std::vector<std::string>{testCase.alert});
        EXPECT_EQ(shell.alertButtons, (std::vector<std::string>{"Retry", "Force Quit"}));
        EXPECT_EQ(shell.loopsEnded, 0);
        EXPECT_FALSE(delegate->isFlushing()) << "the flush is reset for the next try";
        EXPECT_TRUE(JournalRecovery::isQuitting) << "quitting is never undone";
    }
}

TEST_F(QuitTest, ASecondQuitWhileFlushingStartsNoSecondShutdown) {
    makeDelegate();
    shell.terminate();
    shell.terminate();
    EXPECT_EQ(delegate->applicationShouldTerminate(), BurlixAppDelegate::TerminateReply::later);
    executor->advance(0.5);
    EXPECT_EQ(shutdowns, 2);  // the quit's and the will-terminate notice's
    EXPECT_EQ(shell.replies, std::vector<bool>{true});
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "spool checkpoint"), 1);
}

TEST_F(QuitTest, RetryRunsANewFlushAndForceQuitEndsWithoutOne) {
    spoolLeft = 1;
    makeDelegate();
    shell.terminate();
    executor->advance(3.5);
    ASSERT_TRUE(shell.answerAlert);

    // Retry while data is still unsaved: a new flush (with its own capture staging), and the
    // alert again.
    shell.answerAlert(1000);
    executor->advance(3.5);
    EXPECT_EQ(shell.alerts.size(), 2u);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "capture-staging"), 2);
    const auto checkpoints = std::count(steps.begin(), steps.end(), "spool checkpoint");

    // Any other response (a sheet ended by the quit itself) leaves the application up.
    shell.answerAlert(0);
    executor->advance(2);
    EXPECT_EQ(shell.loopsEnded, 0);

    // Force Quit: terminated at once, what was unsaved is lost.
    shell.answerAlert(1001);
    executor->advance(0.01);
    EXPECT_TRUE(delegate->mayTerminate());
    EXPECT_EQ(shell.loopsEnded, 1);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "spool checkpoint"), checkpoints) << "no flush after Force Quit";
    EXPECT_EQ(steps.back(), "control server stopped");
}

TEST_F(QuitTest, WithoutADisplayTheFailureIsALogLineAndTheNextQuitRetries) {
    spoolLeft = 1;
    ApplicationShell headless([this] { ++shell.loopsEnded; });
    makeDelegate(headless);
    Log::Capture capture;
    headless.terminate();
    executor->advance(3.5);
    // The flush's reply names the job that found something unsaved, then the quit gives up.
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"[Burlix] Quit persistence unfinished= failed=journal-admission",
                                                         "[Burlix] Can't save 1 changes (no display: quit again to retry)"}));
    spoolLeft = 0;
    headless.terminate();
    executor->advance(2);
    EXPECT_TRUE(headless.hasTerminated());
    EXPECT_EQ(shell.loopsEnded, 1);
}

// Once the display went away nobody can answer "Can't save N changes": the quit tries again by
// itself a few times, as Retry would, and then ends as Force Quit does; the process's status says
// the display went away either way.
TEST_F(QuitTest, WhenTheDisplayWentAwayTheQuitAnswersItsOwnAlert) {
    struct Case {
        std::string name;
        std::int64_t unsaved;
        int roundsUnsaved;  // quits that find it unsaved
        std::vector<std::string> lines;
    };
    const std::string retrying = "[Burlix] Can't save 1 changes (display gone: trying again)";
    const std::string unfinished = "[Burlix] Quit persistence unfinished= failed=journal-admission";
    const std::vector<Case> cases{
        {"nothing unsaved", 0, 0, {"[Burlix] Display gone: quitting"}},
        {"saved by the second try", 1, 1, {"[Burlix] Display gone: quitting", unfinished, retrying}},
        {"never saved", 1, 99,
         {"[Burlix] Display gone: quitting", unfinished, retrying, unfinished, retrying, unfinished, retrying, unfinished,
          "[Burlix] Can't save 1 changes (display gone: quitting without them)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        spoolLeft = c.unsaved;
        int loopsEnded = 0;
        steps.clear();
        ApplicationShell gone([&] { ++loopsEnded; });
        makeDelegate(gone);
        Log::Capture capture;
        gone.leaveWithoutDisplay();
        gone.leaveWithoutDisplay();
        // Each quit starts with its capture staging; the one after the last unsaved finds it saved.
        for (int tick = 0; tick < 800 && !gone.hasTerminated(); ++tick) {
            if (std::count(steps.begin(), steps.end(), "capture-staging") > c.roundsUnsaved) spoolLeft = 0;
            executor->advance(0.05);
        }
        EXPECT_TRUE(gone.hasTerminated());
        EXPECT_EQ(loopsEnded, 1);
        EXPECT_EQ(gone.exitStatus(), ApplicationShell::displayGoneStatus);
        EXPECT_EQ(capture.lines(), c.lines);
        delegate.reset();
        journal.reset();
        JournalRecovery::isQuitting = false;
    }
}

// A thread other than the main one that met the display's break cannot go on: it gives the quit a
// grace to end the process, then ends it itself. The quit's every round may find changes unsaved,
// and may wait out the flush's deadline too (a capture staging that never finishes in time): its
// last round, the Force Quit, must still come well within that grace, and within the time the
// shell says the quit takes.
TEST_F(QuitTest, TheDisplayGoneQuitEndsWithinTheGraceOfAThreadThatMetTheBreak) {
    struct Case {
        std::string name;
        double stagingSeconds;
    };
    for (const Case& c : {Case{"each flush answers at once", 0.1}, Case{"each flush waits out its deadline", 1000}}) {
        SCOPED_TRACE(c.name);
        spoolLeft = 1;
        stagingSeconds = c.stagingSeconds;
        ApplicationShell gone([] {});
        makeDelegate(gone);
        Log::Capture capture;
        const double start = executor->fakeClock().uptime();
        gone.leaveWithoutDisplay();
        while (!gone.hasTerminated() && executor->fakeClock().uptime() - start < 60) executor->advance(0.01);
        const double quit = executor->fakeClock().uptime() - start;
        ASSERT_TRUE(gone.hasTerminated());
        EXPECT_EQ(capture.lines().back(), "[Burlix] Can't save 1 changes (display gone: quitting without them)");
        EXPECT_LE(quit, ApplicationShell::displayGoneQuitSeconds);
        EXPECT_LT(quit + 5, ApplicationShell::displayGoneGraceSeconds) << "the grace leaves room for a busy main thread";
        delegate.reset();
        journal.reset();
        JournalRecovery::isQuitting = false;
    }
}

// Admissions that the stores' status does not count (still on their way) but the admission job's
// checkpoints do: the quit checks again while it settles, and ends once they are admitted, or
// refuses with their count when they never are.
TEST_F(QuitTest, AdmissionsOnlyTheCheckpointsSeeAreWaitedForOrRefused) {
    struct Case {
        const char* name;
        double admittedAfter;  // seconds after the quit
        bool ends;
    };
    const std::vector<Case> cases{
        {"admitted during the quit", 1.0, true},
        {"never admitted", 60, false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        RecordingShell application;
        spoolLeft = 2;
        spoolStatusLeft = 0;
        makeDelegate(application);
        MainActor::asyncAfter(testCase.admittedAfter, [this] { spoolLeft = 0; });
        application.terminate();
        executor->advance(0.5);
        EXPECT_TRUE(application.replies.empty()) << "answered while admissions are left";
        executor->advance(3);
        if (testCase.ends) {
            EXPECT_EQ(application.replies, std::vector<bool>{true});
            EXPECT_TRUE(application.alerts.empty());
        } else {
            EXPECT_EQ(application.replies, std::vector<bool>{false});
            EXPECT_EQ(application.alerts, std::vector<std::string>{"Can't save 2 changes"});
        }
        delegate.reset();
        journal.reset();
        std::filesystem::remove_all(temp.path() / "Journal");
    }
}

// A quit a few seconds after a pop: the pop's detection state waits in its 5 s backoff for the
// clip, and the capture may still be on its way to the spool. The state is written and never
// counts; the quit waits (at most 2 s) for the capture instead of alerting at once.
TEST_F(QuitTest, AQuitWhileAPopsStateWaitsForItsClipEndsWithoutAnAlertOnceTheCaptureIsWritten) {
    struct Case {
        const char* name;
        double captureWrittenAfter;  // seconds after the quit; the spool counts the capture until then
        bool ends;
    };
    const std::vector<Case> cases{
        {"the capture is already in the spool", 0, true},
        {"the capture is written during the quit", 1.5, true},
        {"the capture is never written", 60, false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        RecordingShell application;
        spoolLeft = testCase.captureWrittenAfter > 0 ? 1 : 0;
        makeDelegate(application);
        journal->registerHandler("card-state", [](const Uuid&, std::string_view) { return false; });
        journal->submit("card-state", "{}");
        executor->advance(0.1);
        ASSERT_EQ(journal->status().backoffCount, 1) << "in its 5 s backoff";
        MainActor::asyncAfter(testCase.captureWrittenAfter, [this] { spoolLeft = 0; });

        application.terminate();
        executor->advance(3.5);
        if (testCase.ends) {
            EXPECT_EQ(application.replies, std::vector<bool>{true});
            EXPECT_TRUE(application.alerts.empty());
            EXPECT_EQ(application.loopsEnded, 1);
        } else {
            EXPECT_EQ(application.replies, std::vector<bool>{false});
            EXPECT_EQ(application.alerts, std::vector<std::string>{"Can't save 1 changes"});
        }
        EXPECT_EQ(journal->status().count, 1) << "still waiting for its clip, and written";
        delegate.reset();
        journal.reset();
        std::filesystem::remove_all(temp.path() / "Journal");
    }
}

// The delegate and then its journal may go while the quit's admission steps are still on their
// way (capture staging has not finished): the steps left queued must not reach the journal.
TEST_F(QuitTest, AdmissionStepsLeftQueuedByAGoneDelegateLeaveItsJournalAlone) {
    stagingSeconds = 0.3;
    makeDelegate();
    shell.terminate();
    executor->advance(0.1);
    ASSERT_EQ(steps, std::vector<std::string>{"capture-staging"});
    delegate.reset();
    journal.reset();
    executor->advance(2.0);
    EXPECT_EQ(steps, (std::vector<std::string>{"capture-staging", "capture-staging done", "spool checkpoint",
                                               "extensions checkpoint", "comparisons checkpoint"}))
        << "the steps ran to the journal's one";
    EXPECT_TRUE(shell.replies.empty()) << "no reply from a gone delegate";
}

}  // namespace
}  // namespace burlix_app_delegate_quit_tests
}  // namespace burlix
