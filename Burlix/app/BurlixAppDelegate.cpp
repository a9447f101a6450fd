// The launch: services in order, then the journal gate and the recovery step.
#include "Burlix/app/BurlixAppDelegate.h"
#include "Burlix/clips/ClipTranscriber.h"
#include "Burlix/controller/LatestModelFollower.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Burlix/app/AppUpdater.h"
#include "Burlix/app/ApplicationSession.h"
#include "Burlix/app/BurlixControlServer.h"
#include "Burlix/app/CPULedgerSampling.h"
#include "BurlixCore/telemetry/CPULedger.h"
#include "Burlix/persistence/SidecarStore.h"
#include "Burlix/persistence/JournalRecovery.h"
#include "Burlix/app/MainThreadWatch.h"
#include "Burlix/app/MissedCall.h"
#include "Burlix/app/MissedCallHotKey.h"
#include "Burlix/app/MaintenanceJobs.h"
#include "Burlix/app/RuntimeLaunch.h"
#include "Burlix/app/SessionControlledController.h"
#include "Burlix/audio/SystemOutputEcho.h"
#include "Burlix/guards/QuickLookPlaybackGuard.h"
#include "Burlix/clips/CaptureReplay.h"
#include "Burlix/clips/CaptureSpool.h"
#include "Burlix/clips/ClipFolderMigration.h"
#include "Burlix/clips/ClipJournal.h"
#include "Burlix/clips/ClipMetadataRecovery.h"
#include "Burlix/clips/ClipMoveRecovery.h"
#include "Burlix/clips/ClipMetadataSync.h"
#include "Burlix/clips/ClipMetadataWatcher.h"
#include "Burlix/clips/OrangeRetirement.h"
#include "Burlix/clips/ClipTagHistory.h"
#include "Burlix/clips/SpeechDropoutJournal.h"
#include "Burlix/app/NativePopComparisonJournal.h"
#include "Burlix/clips/ClipRetentionMaintenance.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/clips/HorseSingleExtended.h"
#include "Burlix/clips/HorseSingleExtensionStaging.h"
#include "Burlix/clips/HorseSingleSpeech.h"
#include "Burlix/review/CaptureTicket.h"
#include "Burlix/controller/BurlixPreferences.h"
#include "Burlix/controller/BurlixSession.h"
#include "Burlix/controller/PartnerShadowTally.h"
#include "Burlix/guards/RoviroSpeechFeed.h"
#include "Burlix/app/ControlServiceCommands.h"
#include "Burlix/app/ControlStatusProviders.h"
#include "Burlix/app/TriggerLogFeed.h"
#include "Burlix/clips/CaptureSaveHolds.h"
#include "Burlix/models/ModelUsage.h"
#include "Burlix/models/ModelUsageJournal.h"
#include "Burlix/models/ShadowDayJournal.h"
#include "BurlixCore/clips/AudioHash.h"
#include "BurlixCore/library/TrainedRoviroModel.h"
#include "Burlix/models/ShadowDisagreementJournal.h"
#include "Burlix/models/ShadowDoubleClips.h"
#include "Burlix/clips/ClipComments.h"
#include "Burlix/clips/ClipFolderViews.h"
#include "Burlix/persistence/HistoryPersistence.h"
#include "Burlix/models/ScoreboardStore.h"
#include "Burlix/review/CatchUpStackPersistence.h"
#include "Burlix/review/DetectionHistory.h"
#include "Burlix/review/FalsePositiveLog.h"
#include "Burlix/review/RecoveredReviewOffers.h"
#include "Burlix/review/VerdictLog.h"
#include "Burlix/settings/ControlPrefs.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "Platform/UserDefaults.h"
#include "BurlixCore/telemetry/TriggerLog.h"

namespace burlix {

struct BurlixAppDelegate::Alive {};

namespace {

void run(const std::function<void()>& step) {
    if (step) step();
}

// Runs `work` off the main actor when there is any, then `resume` on the main actor.
void offMainThen(std::function<void()> work, DispatchWork resume) {
    if (!work) {
        MainActor::async(std::move(resume));
        return;
    }
    PersistenceFlush::offMain([work = std::move(work)] { work(); }, std::move(resume));
}

// The application's one session, made on the main actor the first time the launch needs it.
BurlixSession* madeSession = nullptr;

BurlixSession& session() {
    if (madeSession == nullptr) {
        madeSession =
            makeApplicationSession(UserDefaults::standard(), BurlixSession::programAssembly(),
                                   BurlixAppDelegate::Services::standard())
                .release();
    }
    return *madeSession;
}

// Whether every history store's owner has filled its entries: until then the kinds of an empty
// one have no handler yet, and their intents must wait rather than be set aside.
bool everyHistorySlotFilled(const HistoryPersistence::Services& slots) {
    return slots.applyDetectionRecord && slots.applyTicketAction && slots.applyTicketCard && slots.preloadModelUsage &&
           slots.applyModelUsageLive && slots.applyModelUsageCounts && slots.registerSpeechDropoutHandlers &&
           slots.reloadShadowDays && slots.applyShadowDayEvent && slots.applyShadowDayAttachment &&
           slots.applyShadowDayRefresh;
}

}  // namespace

std::unique_ptr<BurlixSession> makeApplicationSession(UserDefaults& defaults, BurlixSession::Assemble assemble,
                                                      const BurlixAppDelegate::Services& services,
                                                      BurlixSession::ImportServices importServices) {
    importServices.applyClipMetadata = services.applyClipMetadataWatcher;
    importServices.syncMissedCallHotKey = services.syncMissedCallHotKey;
    return std::make_unique<BurlixSession>(defaults, std::move(assemble), std::move(importServices), 1.0,
                                           services.playbackSettingsChanged);
}

std::vector<BurlixAppDelegate::JournalRegistration> BurlixAppDelegate::standardRegistrationOrder() {
    return {
        {"clip-journal", {}},
        {"history", {}},
        {"false-positives", {}},
        {"verdict-history", {}},
        {"review-stack", {}},
        {"review-offer", {}},
        {"partner-history", {}},
        {"shadow-disagreement", {}},
        {"native-pop-comparison", {}},
        {"shadow-double-filing", {}},
        {"clip-extension", {}},
    };
}

BurlixSession& BurlixAppDelegate::applicationSession() { return session(); }

std::filesystem::path BurlixAppDelegate::clipsFolder() { return TestRun::home() / "Documents/Roviro Clips"; }

BurlixAppDelegate::Services BurlixAppDelegate::Services::standard() {
    Services services;
    services.journal = []() -> PersistenceJournal& { return PersistenceJournal::shared(); };
    services.startTriggerLog = [] { TriggerLog::shared().start(); };
    services.resendVerdictsOnce = [] { TriggerLogFeed::resendVerdictsOnce(TriggerLog::shared()); };
    services.startCPULedger = [] { startCPULedgerSampling(CPULedger::shared()); };
    services.publishStalePending = [](const std::filesystem::path& clips) { ClipTranscriber::publishStalePending(clips); };
    services.startMainThreadWatch = [] { MainThreadWatch::shared().start(); };
    services.bindMaintenanceJobs = [] { MaintenanceJobs::install(); };
    services.startControlServer = [] {
        // Requests that read the controller see the session's current one; there is none
        // before the session has made its first.
        BurlixControlServer::currentController = []() -> ControlledController* {
            return madeSession != nullptr ? SessionControlledController::current(*madeSession) : nullptr;
        };
        // A model made live through the socket by hand may end newest-model following.
        LatestModelFollower::sessionController = BurlixControlServer::currentController;
        BurlixControlServer::liveModelChosenByHand = [] { LatestModelFollower::shared().liveModelChosenByHand(); };
        ControlStatusProviders::outputEcho = [] { return SystemOutputEcho::shared().statusJSON(); };
        ControlStatusProviders::metadataRecovery = [] { return ClipMetadataRecovery::status(); };
        ControlStatusProviders::moves = [] { return ClipMoveRecovery::statusJSON(); };
        ControlStatusProviders::clipWatcher = [] { return ClipMetadataWatcher::shared().status(); };
        ControlStatusProviders::captures = [] { return CaptureSaveHolds::capturesJSON(); };
        ControlStatusProviders::comparisons = [] { return NativePopComparisonJournal::Recorder::shared().status(); };
        ControlStatusProviders::extensions = [] { return HorseSingleExtensionStaging::shared().status(); };
        ControlServiceCommands::services.playbackGuard = [](const json::Value& request, std::string_view command) {
            return ControlServiceCommands::playbackGuard(request, command, QuickLookPlaybackGuard::shared());
        };
        ControlServiceCommands::services.comments = [](const std::filesystem::path& clips, std::stop_token stop) {
            const ClipComments::Result result = ClipComments::apply(clips, ClipComments::Services::standard(), std::move(stop));
            return ControlServiceCommands::FolderPassResult{result.written, result.error};
        };
        ControlServiceCommands::services.views = [](const std::filesystem::path& clips, std::stop_token stop) {
            const ClipFolderViews::Result result = ClipFolderViews::apply(clips, std::move(stop));
            return ControlServiceCommands::FolderPassResult{result.written, result.error};
        };
        BurlixControlServer::shared().start();
    };
    services.stopControlServer = [] {
        // The socket file must be gone before the process ends, and no connection may go on
        // into the exit, where the controller and the statics its requests reach are destroyed.
        BurlixControlServer::shared().stop();
        BurlixControlServer::shared().flush();
        BurlixControlServer::shared().endConnections();
    };
    services.startUpdater = [] { AppUpdater::shared().start(); };
    // The catalogue is refreshed at once and then every interval; following acts when it is on.
    services.startModelFollower = [] {
        LatestModelFollower::sessionController = []() -> ControlledController* {
            return madeSession != nullptr ? SessionControlledController::current(*madeSession) : nullptr;
        };
        LatestModelFollower::shared().start();
    };
    // The playback guard mutes listening while a watched player plays to a guarded output; its
    // settings reach it from the echo guard's page as they change.
    services.startProtectiveServices = [] {
        SystemOutputEcho::playbackSettingsChanged = [] { QuickLookPlaybackGuard::shared().settingsChanged(); };
        QuickLookPlaybackGuard::shared().start();
    };
    services.playbackSettingsChanged = [] { QuickLookPlaybackGuard::shared().settingsChanged(); };
    // The recovery copies are judged at once, then hourly.
    services.startClipRetention = [] { ClipRetentionMaintenance::shared().start(); };
    // Clips changed while Burlix was not running are replayed from the stored event id.
    services.applyClipMetadataWatcher = [] { ClipMetadataWatcher::shared().apply(); };
    // Super+E follows its stored switch at launch and after a settings import; from launch on the
    // settings toggle and the control socket's preference switch it too. A press reaches the
    // session's current controller; before the session has one it does nothing.
    services.syncMissedCallHotKey = [] {
        MissedCallHotKey& hotKey = MissedCallHotKey::shared();
        ControlPrefs::owners().setMissedCallHotKeyEnabled = [](bool on) { MissedCallHotKey::shared().setEnabled(on); };
        hotKey.setPressHandler([] {
            if (recordMissedCallFromWindow) return recordMissedCallFromWindow();
            if (madeSession == nullptr) return;
            if (const auto& controller = *madeSession->controller) controller->recordMissedCall();
        });
        MissedCall::hotKeyRegistered = [] { return MissedCallHotKey::shared().isRegistered(); };
        hotKey.setEnabled(MissedCall::isHotKeyEnabled());
    };
    // Stray "Orange" tags leave the clips by themselves: 20 s after launch, then every 5 min.
    services.startOrangeRetirement = [] { OrangeRetirement::startSweeping(); };
    services.startSpeechFeed = [] { RoviroSpeechFeed::shared().start(); };
    services.stopSpeechFeed = [] { RoviroSpeechFeed::shared().stop(); };
    services.startListening = [] { session().start(); };
    // The session's shutdown marks it quitting and hands back its controller's jobs (the same
    // ones on every later call). A session that never started listening has nothing to stop.
    // A running maintenance job stops and its thread is joined before the journal closes.
    services.shutdownController = []() -> std::vector<PersistenceFlush::Job> {
        std::vector<PersistenceFlush::Job> jobs;
        if (madeSession != nullptr) jobs = madeSession->shutdown();
        jobs.push_back(MaintenanceJobs::quitJob());
        return jobs;
    };
    services.liveModelChoice = []() -> std::optional<RoviroModelChoice> {
        if (madeSession == nullptr || *madeSession->controller == nullptr) return std::nullopt;
        return *(*madeSession->controller)->roviroModel;
    };
    services.trainedModelName = [] { return TrainedRoviroModel::name(); };
    services.noteLiveModel = [](RoviroModelChoice choice, std::optional<std::string> name, std::string_view event,
                                Clock::Date at) { ModelUsage::shared().noteLive(choice, name, event, at); };
    services.registrations = standardRegistrationOrder();
    for (auto& registration : services.registrations) {
        if (registration.name == "clip-journal") {
            // The clip kinds are the first registered: sidecar patches, rewrites, tag history.
            registration.run = [](PersistenceJournal& journal) {
                // The tag history writes through the clip journal, and the journal's handlers
                // reach the sync switch and the tag history.
                ClipTagHistory::recordInJournal = [&journal](const std::vector<std::string>& tags,
                                                             const std::filesystem::path& clip,
                                                             ClipTagHistory::Source source) {
                    return ClipJournal::record(tags, clip, ClipTagHistory::rawValue(source), journal);
                };
                ClipTagHistory::requestInJournal = [&journal](const std::filesystem::path& clip, std::string_view kind,
                                                              std::string_view source) {
                    return ClipJournal::request(clip, kind, source, journal);
                };
                ClipJournal::metadataSyncEnabled = [] { return ClipMetadataSync::isEnabled(); };
                ClipJournal::observeDurably = [](const std::filesystem::path& clip, std::string_view source) {
                    const auto parsed = fromRawValue<ClipTagHistory::Source>(source);
                    return parsed && ClipTagHistory::observeDurably(clip, *parsed);
                };
                ClipMetadataSync::requestInJournal = [&journal](const std::filesystem::path& clip) {
                    return ClipJournal::request(clip, ClipJournal::metadataRewriteKind, "scan", journal);
                };
                ClipMetadataSync::install();
                // Lone horse calls are judged for speech with the saved live model and sound
                // settings, by the extensions' replay and by the maintenance backfill.
                HorseSingleSpeech::savedChoices.liveModel = [](const UserDefaults& defaults) {
                    return BurlixPreferences::roviroModel(defaults);
                };
                HorseSingleSpeech::savedChoices.soundSettings = [](const UserDefaults& defaults) {
                    return BurlixPreferences::roviroSoundSettings(defaults);
                };
                ClipJournal::registerJournalHandlers(journal);
            };
        } else if (registration.name == "history") {
            // The detection history and the shadow day logs install their handlers into the
            // history services first.
            registration.run = [](PersistenceJournal& journal) {
                DetectionHistory::registerJournalHandlers();
                ShadowDay::installJournalServices(journal);
                ModelUsageJournal::installJournalServices(journal);
                SpeechDropoutJournal::installJournalServices();
                HistoryPersistence::registerJournalHandlers(HistoryPersistence::ScoreboardStore::shared(),
                                                            HistoryPersistence::services());
            };
        } else if (registration.name == "false-positives") {
            // "finder-tags" comes first of this group's kinds; capture tickets add their tags
            // through it and make room among the recovery copies with its maintenance.
            registration.run = [](PersistenceJournal& journal) {
                FinderTags::registerJournalHandlers(journal);
                DetectionHistory::CaptureTicket::replayAdd = [&journal](const Uuid& id, const std::string& name, std::int64_t color,
                                                      const std::filesystem::path& clip)
                    -> std::expected<bool, DetectionHistory::CaptureTicket::TagAddError> {
                    auto added = FinderTags::replayAdd(id, name, color, clip, journal);
                    if (added) return *added;
                    DetectionHistory::CaptureTicket::TagAddError error;
                    error.capacity = FinderTags::isRecoveryCapacity(added.error());
                    if (added.error().domain == ClipFileError::Domain::posix) {
                        error.posix = PosixError::fromErrno(static_cast<int>(added.error().code));
                    }
                    return std::unexpected(error);
                };
                DetectionHistory::CaptureTicket::maintainRecoveryCopies = [] { ClipMetadataRecovery::maintain(); };
                // Verdicts from the catch-up stack and the verdict list reach their clips.
                journal.registerHandler(PendingVerdictsStore::journalKind, [&journal](const Uuid& id, std::string_view payload) {
                    return FalsePositiveLog::applyJournalVerdict(id, payload, &journal);
                });
                // Facts about a detection known before its clip was saved.
                journal.registerHandler(FalsePositiveLog::metadataJournalKind, FalsePositiveLog::journalMetadataApplier(journal));
            };
        } else if (registration.name == "verdict-history") {
            registration.run = [](PersistenceJournal& journal) {
                journal.registerHandler(VerdictLog::journalKind, [&journal](const Uuid& id, std::string_view payload) {
                    return VerdictLog::applyJournalRecord(id, payload, &journal);
                });
            };
        } else if (registration.name == "review-stack") {
            registration.run = [](PersistenceJournal& journal) {
                ReviewStackPlaces places = ReviewStackPlaces::standard();
                places.journal = &journal;
                journal.registerHandler(CatchUpStackPersistence::journalKind, [places](const Uuid& id, std::string_view payload) {
                    return CatchUpStackPersistence::applyJournalStack(id, payload, places);
                });
            };
        } else if (registration.name == "partner-history") {
            registration.run = [](PersistenceJournal& journal) { PartnerShadowTally::registerJournalHandlers(journal); };
        } else if (registration.name == "shadow-disagreement") {
            registration.run = [](PersistenceJournal& journal) { ShadowDisagreementJournal::registerJournalHandler(journal); };
        } else if (registration.name == "clip-extension") {
            // The staging journals into the shared journal, which is the one the launch recovers.
            registration.run = [](PersistenceJournal&) { HorseSingleExtensionStaging::shared().registerJournalHandlers(); };
        } else if (registration.name == "native-pop-comparison") {
            registration.run = [](PersistenceJournal& journal) { NativePopComparisonJournal::registerJournalHandlers(journal); };
        } else if (registration.name == "shadow-double-filing") {
            registration.run = [](PersistenceJournal& journal) { ShadowDoubleClips::registerJournalHandler(journal); };
        } else if (registration.name == "review-offer") {
            registration.run = [](PersistenceJournal& journal) {
                ReviewStackPlaces places = ReviewStackPlaces::standard();
                places.journal = &journal;
                journal.registerHandler(RecoveredReviewOffers::journalKind, [places](const Uuid& id, std::string_view payload) {
                    return RecoveredReviewOffers::applyJournalOffer(id, payload, places);
                });
            };
        }
    }
    services.startClipFolderMigration = [] { ClipFolderMigration::shared().start(); };
    services.captureSpoolReplay = [](std::function<void()> done) { CaptureReplay::replay(std::move(done)); };
    services.captureSpoolStartRetrying = [] { CaptureReplay::startRetrying(); };
    services.reloadScoreboards = [] { HistoryPersistence::ScoreboardStore::shared().reloadScoreboards(); };
    services.captureSpoolCheckpoint = [] { return CaptureSpool::checkpoint(); };
    services.captureSpoolStatus = [] { return CaptureSpool::status().toJSON(); };
    services.extensionsStatus = [] { return ControlStatusProviders::extensionsStatus(); };
    // Lone calls whose audio is still awaited, or staged and not yet journaled, count as unsaved.
    services.extensionsCheckpoint = [](std::function<void(std::int64_t)> done) {
        HorseSingleExtended::checkpoint(std::move(done));
    };
    // Pop comparisons still being admitted count as unsaved at quit.
    services.comparisonsCheckpoint = [](std::function<void()> done) {
        NativePopComparisonJournal::Recorder::shared().checkpoint([done = std::move(done)](std::int64_t) { done(); });
    };
    services.comparisonsAdmitting = [] { return NativePopComparisonJournal::Recorder::shared().admitting(); };
    services.applyClipComments = [](const std::filesystem::path& clips) {
        const auto result = ClipComments::apply(clips);
        return std::pair<std::int64_t, bool>(result.written, result.error.has_value());
    };
    services.applyClipFolderViews = [](const std::filesystem::path& clips) {
        const auto result = ClipFolderViews::apply(clips);
        return std::pair<std::int64_t, bool>(result.written, result.error.has_value());
    };
    return services;
}

BurlixAppDelegate::BurlixAppDelegate(Application& application, Services services)
    : application_(application), services_(std::move(services)), alive_(std::make_shared<Alive>()) {
    if (!services_.journal) services_.journal = []() -> PersistenceJournal& { return PersistenceJournal::shared(); };
    run(services_.bindMaintenanceJobs);
}

// --- launch ---------------------------------------------------------------------------------

void BurlixAppDelegate::applicationDidFinishLaunching() {
    run(services_.startTriggerLog);
    run(services_.resendVerdictsOnce);
    run(services_.startCPULedger);
    run(services_.startMainThreadWatch);
    run(services_.startClipRetention);
    JournalRecovery::unavailable.store(0);
    run(services_.startClipFolderMigration);

    const std::weak_ptr<Alive> alive = alive_;
    RuntimeLaunch::Steps steps;
    steps.listening = [this, alive] {
        if (!alive.expired()) run(services_.startListening);
    };
    steps.protection = [this, alive] {
        if (!alive.expired()) startProtectiveServices();
    };
    steps.maintenance = [this, alive] {
        if (!alive.expired()) startRuntimeServices();
    };
    steps.essentialRecovery = [this, alive](std::function<void(bool)> done) {
        if (alive.expired()) return;
        essentialRecovery(std::move(done));
    };
    steps.shouldContinue = [this, alive] { return !alive.expired() && !requestedQuit_; };
    steps.recovery = [this, alive](std::function<void()> done) {
        if (alive.expired()) return;
        recovery(std::move(done));
    };
    RuntimeLaunch::start(services_.startControlServer, std::move(steps), launchTimeoutSeconds,
                         launchRetryDelaySeconds);
}

void BurlixAppDelegate::onOwnThreadThen(DispatchWork work, DispatchWork resume) {
    journalWork_.run([work = std::move(work), resume = std::move(resume), main = MainActor::executor()]() mutable {
        work();
        main->post(std::move(resume));
    });
}

void BurlixAppDelegate::essentialRecovery(std::function<void(bool)> done) {
    // Loading and checkpointing block; they must never run on the main actor.
    auto usable = std::make_shared<bool>(false);
    onOwnThreadThen(
        [usable, journal = &journal()] {
            journal->waitForInitialLoad();
            *usable = journal->checkpointSynchronously() == 0;
        },
        [usable, done = std::move(done)] { done(*usable); });
}

void BurlixAppDelegate::startProtectiveServices() { run(services_.startProtectiveServices); }

void BurlixAppDelegate::startRuntimeServices() {
    run(services_.startSpeechFeed);
    run(services_.startModelFollower);
    run(services_.startUpdater);

    if (services_.liveModelChoice && services_.noteLiveModel) {
        if (const auto choice = services_.liveModelChoice()) {
            const Clock::Date now = Clock::system().now();
            auto name = std::make_shared<std::optional<std::string>>();
            std::function<void()> readName;
            if (*choice == RoviroModelChoice::trained && services_.trainedModelName) {
                readName = [name, read = services_.trainedModelName] { *name = read(); };
            }
            const std::weak_ptr<Alive> alive = alive_;
            offMainThen(std::move(readName), [this, alive, choice = *choice, name, now] {
                if (alive.expired() || requestedQuit_) return;
                services_.noteLiveModel(choice, *name, "launch", now);
            });
        }
    }

    run(services_.startOrangeRetirement);
    run(services_.applyClipMetadataWatcher);
    run(services_.syncMissedCallHotKey);

    if (services_.applyClipComments || services_.applyClipFolderViews) {
        MainActor::asyncAfter(folderPassDelaySeconds, [comments = services_.applyClipComments,
                                                       views = services_.applyClipFolderViews] {
            PersistenceFlush::offMain(
                [comments, views] {
                    const auto clips = clipsFolder();
                    // What a kill in the middle of a clip's hash or of a sidecar's write left in
                    // a folder that no clip may be saved into or changed again.
                    AudioHash::removeEarlierScratchUnder(clips);
                    (void)SidecarStore::removeLeftTemporaries(clips);
                    if (comments) {
                        const auto [written, failed] = comments(clips);
                        if (failed) Log::line(fmt::format("Finder comments: wrote {}; failed", written));
                    }
                    if (views) {
                        const auto [set, failed] = views(clips);
                        if (set > 0 || failed) Log::line(fmt::format("Folder views: set {}; failed={}", set, failed ? 1 : 0));
                    }
                },
                [] {});
        });
    }
}

// --- recovery -------------------------------------------------------------------------------

void BurlixAppDelegate::registerJournalHandlers() {
    PersistenceJournal& target = journal();
    bool everyKind = true;
    for (const auto& registration : services_.registrations) {
        if (registration.run) {
            registration.run(target);
        } else {
            everyKind = false;
        }
    }
    // Trims of copies are done by the command line on the copy; the record only tells a later
    // launch that one ran, so there is nothing left to apply.
    target.registerHandler("clip-trim", [](const Uuid&, std::string_view) { return true; });
    // Only once every owner has registered (the history stores' owners included) may an intent
    // without a handler be set aside; before, the intents of kinds not yet built wait in the
    // journal instead of being lost.
    if (everyKind && everyHistorySlotFilled(HistoryPersistence::services())) target.markHandlersRegistered();
}

void BurlixAppDelegate::recovery(std::function<void()> done) {
    const std::weak_ptr<Alive> alive = alive_;
    onOwnThreadThen([this] { registerJournalHandlers(); }, [this, alive, done = std::move(done)]() mutable {
        if (alive.expired() || requestedQuit_) return;
        journal().startRetrying();
        run(services_.captureSpoolStartRetrying);

        std::vector<PersistenceFlush::Job> jobs;
        // Done when the spool's replay has run, not when it was asked for: the launch waits for
        // it within the jobs' deadline.
        jobs.push_back({"capture-recovery", [replay = services_.captureSpoolReplay](PersistenceFlush::Completion finished) {
                            if (!replay) return finished(true);
                            replay([finished] { finished(true); });
                        }});
        // The drain may outlive the jobs' deadline, and with it the launch.
        jobs.push_back({"journal-recovery", [this, alive](PersistenceFlush::Completion finished) {
                            if (alive.expired()) return;
                            PersistenceJournal* journal = &this->journal();
                            journal->replay();
                            journalWork_.run([journal, finished] {
                                journal->drain();
                                finished(true);
                            });
                        }});
        PersistenceFlush::wait(std::move(jobs), recoveryJobsTimeoutSeconds,
                               [this, alive, done = std::move(done)](const PersistenceFlush::Result&) mutable {
                                   if (alive.expired()) return;
                                   offMainThen(services_.reloadScoreboards, [this, alive, done = std::move(done)]() mutable {
                                       if (alive.expired()) return;
                                       std::function<void()> stale;
                                       if (services_.publishStalePending) {
                                           stale = [publish = services_.publishStalePending] { publish(clipsFolder()); };
                                       }
                                       offMainThen(std::move(stale), [this, alive, done = std::move(done)] {
                                           if (alive.expired()) return;
                                           if (!requestedQuit_) JournalRecovery::isReady.store(true);
                                           done();
                                       });
                                   });
                               });
    });
}

}  // namespace burlix
