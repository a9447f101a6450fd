// The quit: a termination is answered only once everything in memory has reached the journal.
#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Burlix/app/BurlixAppDelegate.h"
#include "Burlix/app/BurlixControlServer.h"
#include "Burlix/persistence/JournalRecovery.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"

namespace burlix {

namespace {

// The platform's return values of an alert's first and second buttons.
constexpr int firstButton = 1000;
constexpr int secondButton = 1001;

}  // namespace

BurlixAppDelegate::TerminateReply BurlixAppDelegate::applicationShouldTerminate() {
    if (mayTerminate_) return TerminateReply::now;
    // A quit is under way: its flush gives the answer.
    if (isFlushing()) return TerminateReply::later;

    requestedQuit_ = true;
    JournalRecovery::isQuitting.store(true);
    if (services_.markSessionQuitting) services_.markSessionQuitting();

    std::vector<PersistenceFlush::Job> jobs;
    if (services_.shutdownController) jobs = services_.shutdownController();
    std::optional<PersistenceFlush::Job> captureStaging;
    for (const auto& job : jobs) {
        if (job.name == "capture-staging") {
            captureStaging = job;
            break;
        }
    }
    jobs.push_back(journalAdmissionJob(std::move(captureStaging)));

    const std::weak_ptr<Alive> alive = alive_;
    persistenceQuit_.request(std::move(jobs), [this, alive](const PersistenceFlush::Result& result) {
        // A slow quit says which jobs it still waits on.
        result.log("Quit");
        if (!alive.expired()) replyToFlush(result);
    });
    return TerminateReply::later;
}

PersistenceFlush::Job BurlixAppDelegate::journalAdmissionJob(std::optional<PersistenceFlush::Job> captureStaging) {
    // The steps run one after another on the main actor; each blocking or asynchronous step
    // hands its count back there. The sum of the counts decides the job's result.
    struct Admission {
        std::int64_t unsaved = 0;
        PersistenceFlush::Completion done;
    };
    const Services& services = services_;
    PersistenceJournal* journal = &this->journal();
    // The sum is kept for the quit's reply: the stores' status counts do not see every admission
    // still under way, the checkpoints do.
    const std::weak_ptr<Alive> alive = alive_;
    auto counted = [this, alive](std::int64_t unsaved) {
        if (!alive.expired()) admissionUnsaved_ = unsaved;
    };
    auto steps = [captureStaging = std::move(captureStaging), spool = services.captureSpoolCheckpoint,
                  extensions = services.extensionsCheckpoint, comparisons = services.comparisonsCheckpoint,
                  admitting = services.comparisonsAdmitting, journal, alive, counted](PersistenceFlush::Completion done) {
        auto admission = std::make_shared<Admission>();
        admission->done = std::move(done);
        auto onMain = [](std::function<void()> next) { MainActor::async([next = std::move(next)] { next(); }); };

        // d: the journal's own count, last. The journal is the delegate's to use only while the
        // delegate lives; once it is gone the flush's deadline ends the job.
        auto journalStep = [admission, journal, alive, onMain, counted] {
            if (alive.expired()) return;
            journal->checkpoint([admission, onMain, counted](std::int64_t count) {
                onMain([admission, count, counted] {
                    admission->unsaved += count;
                    counted(admission->unsaved);
                    admission->done(admission->unsaved == 0);
                });
            });
        };
        // c: the comparisons being admitted, once their checkpoint has run.
        auto comparisonsStep = [admission, comparisons, admitting, journalStep, onMain] {
            auto afterCheckpoint = [admission, admitting, journalStep] {
                if (admitting) admission->unsaved += admitting();
                journalStep();
            };
            if (!comparisons) {
                afterCheckpoint();
                return;
            }
            comparisons([afterCheckpoint, onMain] { onMain(afterCheckpoint); });
        };
        // b: extension requests not yet journaled.
        auto extensionsStep = [admission, extensions, comparisonsStep, onMain] {
            if (!extensions) {
                comparisonsStep();
                return;
            }
            extensions([admission, comparisonsStep, onMain](std::int64_t count) {
                onMain([admission, comparisonsStep, count] {
                    admission->unsaved += count;
                    comparisonsStep();
                });
            });
        };
        // a: spooled captures not yet journaled, once capture staging has finished.
        auto spoolStep = [admission, spool, extensionsStep] {
            if (!spool) {
                extensionsStep();
                return;
            }
            auto count = std::make_shared<std::int64_t>(0);
            PersistenceFlush::offMain([spool, count] { *count = spool(); },
                                      [admission, count, extensionsStep] {
                                          admission->unsaved += *count;
                                          extensionsStep();
                                      });
        };
        if (captureStaging && captureStaging->run) {
            captureStaging->run([spoolStep, onMain](bool) { onMain(spoolStep); });
        } else {
            spoolStep();
        }
    };
    return PersistenceFlush::Job{std::string(JournalQuitSafety::criticalJobName), std::move(steps)};
}

std::int64_t BurlixAppDelegate::unsavedNow(const PersistenceFlush::Result& result) {
    const json::Value journalStatus = journal().status().toJSON();
    const json::Value captures = services_.captureSpoolStatus ? services_.captureSpoolStatus() : json::Value::object();
    const json::Value extensions = services_.extensionsStatus ? services_.extensionsStatus() : json::Value::object();
    const std::int64_t admitting = services_.comparisonsAdmitting ? services_.comparisonsAdmitting() : 0;
    const json::Value comparisons{{"unjournaled", admitting}};
    return JournalQuitSafety::unsavedCount(result, journalStatus, captures, extensions, comparisons);
}

void BurlixAppDelegate::replyToFlush(const PersistenceFlush::Result& result) {
    // The admission job fails when it counted something unsaved. The stores' status counts alone
    // cannot say that it has settled since (an admission on its way counts in the checkpoint, not
    // in every status): the job runs again while the quit settles, and the quit ends only once it
    // has found nothing left. A job still running at the deadline (a busy machine) is waited for
    // the same way: the run asked again queues behind it, so its answer comes after the first
    // one's work is done, and only a job that settles nothing within the settling time cancels
    // the quit.
    PersistenceFlush::Result settling = result;
    const std::string critical(JournalQuitSafety::criticalJobName);
    const bool admissionUnsettled = std::ranges::find(settling.failed, critical) != settling.failed.end() ||
                                 std::ranges::find(settling.unfinished, critical) != settling.unfinished.end();
    std::erase(settling.failed, critical);
    std::erase(settling.unfinished, critical);
    admissionLeft_ = admissionUnsettled ? std::max<std::int64_t>(admissionUnsaved_, 1) : 0;
    admissionRunning_ = false;
    ++settleRound_;
    settling_ = true;
    settleQuit(std::move(settling), 0);
}

void BurlixAppDelegate::checkAdmissionAgain() {
    if (admissionLeft_ == 0 || admissionRunning_) return;
    admissionRunning_ = true;
    const std::weak_ptr<Alive> alive = alive_;
    const PersistenceFlush::Job again = journalAdmissionJob(std::nullopt);
    again.run([this, alive, round = settleRound_](bool nothingLeft) {
        // A run of an earlier quit's settling says nothing about this one.
        if (alive.expired() || round != settleRound_) return;
        admissionRunning_ = false;
        admissionLeft_ = nothingLeft ? 0 : std::max<std::int64_t>(admissionUnsaved_, 1);
    });
}

void BurlixAppDelegate::settleQuit(PersistenceFlush::Result result, double waited) {
    const std::int64_t unsaved = std::max(unsavedNow(result), admissionLeft_);
    if (unsaved == 0) {
        settling_ = false;
        mayTerminate_ = true;
        application_.replyToApplicationShouldTerminate(true);
        return;
    }
    if (waited >= quitSettleSeconds) {
        settling_ = false;
        application_.replyToApplicationShouldTerminate(false);
        persistenceQuit_.resetAfterCancelledQuit();
        showSaveFailure(unsaved);
        return;
    }
    checkAdmissionAgain();
    const std::weak_ptr<Alive> alive = alive_;
    MainActor::asyncAfter(quitSettleIntervalSeconds, [this, alive, result = std::move(result), waited]() mutable {
        if (!alive.expired()) settleQuit(std::move(result), waited + quitSettleIntervalSeconds);
    });
}

void BurlixAppDelegate::showSaveFailure(std::int64_t unsaved) {
    const std::weak_ptr<Alive> alive = alive_;
    application_.showAlert(fmt::format("Can't save {} changes", unsaved), {"Retry", "Force Quit"},
                           [this, alive](int response) {
                               if (alive.expired()) return;
                               if (response == secondButton) {
                                   mayTerminate_ = true;
                               } else if (response != firstButton) {
                                   return;
                               }
                               BurlixControlServer::scheduleQuit({}, [this, alive] {
                                   if (!alive.expired()) application_.terminate();
                               });
                           });
}

void BurlixAppDelegate::applicationWillTerminate() {
    if (services_.stopControlServer) services_.stopControlServer();
    if (services_.stopSpeechFeed) services_.stopSpeechFeed();
    if (services_.markSessionQuitting) services_.markSessionQuitting();
    // A shutdown already under way answers with its first jobs; they are not run again.
    if (services_.shutdownController) (void)services_.shutdownController();
}

}  // namespace burlix
