#include "Burlix/controller/BurlixSession.h"

#include <algorithm>
#include <fstream>
#include <future>
#include <iterator>
#include <utility>

#include "BurlixCore/telemetry/CPULedgerPublications.h"
#include "Burlix/persistence/JournalRecovery.h"
#include "Burlix/app/NativePopComparisonJournal.h"
#include "Burlix/clips/CaptureSpool.h"
#include "Burlix/clips/HorseSingleExtended.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/settings/SettingsImport.h"
#include "Platform/Dispatch.h"

namespace burlix {

namespace {

std::expected<SettingsSnapshot::Preferences, std::string> readSnapshot(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::unexpected("The file “" + path.filename().string() + "” couldn’t be opened.");
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    auto decoded = SettingsSnapshot::decode(bytes);
    if (!decoded) return std::unexpected(decoded.error().description());
    return std::move(*decoded);
}

BurlixSession::ImportServices withDefaults(BurlixSession::ImportServices services) {
    if (!services.journalReady) services.journalReady = [] { return JournalRecovery::isReady.load(); };
    if (!services.read) services.read = readSnapshot;
    if (!services.pendingWork) {
        services.pendingWork = [] {
            // Extension requests and pop comparisons are counted before the journal, which they
            // hand their requests to. Runs off the main actor, which the extensions' count visits.
            std::promise<std::int64_t> extensions;
            auto extensionCount = extensions.get_future();
            HorseSingleExtended::checkpoint([&extensions](std::int64_t count) { extensions.set_value(count); });
            return std::max<std::int64_t>(CaptureSpool::checkpoint(), 0) +
                   std::max<std::int64_t>(extensionCount.get(), 0) +
                   std::max<std::int64_t>(NativePopComparisonJournal::Recorder::shared().checkpointSynchronously(), 0) +
                   std::max<std::int64_t>(PersistenceJournal::shared().checkpointSynchronously(), 0);
        };
    }
    if (!services.restore) {
        services.restore = [](const SettingsSnapshot::Preferences& preferences, UserDefaults& defaults,
                              std::optional<std::filesystem::path> backupDirectory)
            -> std::expected<std::filesystem::path, std::string> {
            auto restored = SettingsImport::restoreNow(preferences, defaults, std::move(backupDirectory));
            if (!restored) return std::unexpected(restored.error().description());
            return *restored;
        };
    }
    if (!services.applyClipMetadata) services.applyClipMetadata = [] {};
    if (!services.syncMissedCallHotKey) services.syncMissedCallHotKey = [] {};
    return services;
}

}  // namespace

std::string BurlixSession::description(ImportRefusal refusal) {
    switch (refusal) {
        case ImportRefusal::busy:
            return "Burlix is importing settings, recovering saved changes, or quitting.";
        case ImportRefusal::persistenceUnfinished:
            return "Settings were not imported because pending clip data is still saving. Listening will resume when "
                   "saving finishes.";
    }
    return {};
}

const std::vector<std::string>& BurlixSession::criticalJobNames() {
    static const std::vector<std::string> names{"capture-staging", "audio-close", "mic-close"};
    return names;
}

BurlixSession::BurlixSession(UserDefaults& defaults, Assemble assemble, ImportServices services,
                             double flushTimeoutSeconds, std::function<void()> playbackSettingsChanged)
    : controller(nullptr, "BurlixSession.controller", CPULedgerPublications::shared()),
      defaults_(defaults),
      assemble_(std::move(assemble)),
      services_(withDefaults(std::move(services))),
      flushTimeout_(flushTimeoutSeconds),
      playbackSettingsChanged_(std::move(playbackSettingsChanged)),
      importRecoveryID_(Uuid::random()) {
    Assembly assembly = assemble_(defaults_);
    parts_ = std::move(assembly.parts);
    controller.initialize(std::move(assembly.controller));
}

void BurlixSession::start() {
    if (isStarted_ || isPausedForPersistence_ || isQuitting_) return;
    isStarted_ = true;
    (*controller)->start();
    // Catch rates follow the live model for as long as this controller is the session's.
    if (!catchRateKeeper_ || keptController_.lock() != *controller) {
        keptController_ = *controller;
        catchRateKeeper_ = std::make_unique<RoviroCatchRateKeeper>(*controller);
    }
}

std::vector<PersistenceFlush::Job> BurlixSession::shutdown() {
    isQuitting_ = true;
    isStarted_ = false;
    return (*controller)->shutdown(false);
}

void BurlixSession::importSettings(const std::filesystem::path& snapshot,
                                   std::optional<std::filesystem::path> backupDirectory,
                                   std::function<void(ImportResult)> done) {
    if (isImporting_ || isQuitting_ || isPausedForPersistence_ || !services_.journalReady()) {
        done(std::unexpected(description(ImportRefusal::busy)));
        return;
    }
    isImporting_ = true;
    auto self = self_;
    // Every exit below ends the import, successful or not.
    auto finish = [self, done](ImportResult result) {
        if (*self != nullptr) (*self)->isImporting_ = false;
        done(std::move(result));
    };
    PersistenceFlush::background<std::expected<SettingsSnapshot::Preferences, std::string>>(
        [read = services_.read, snapshot] { return read(snapshot); },
        [self, finish, backupDirectory](std::expected<SettingsSnapshot::Preferences, std::string> preferences) mutable {
            BurlixSession* session = *self;
            if (session == nullptr) return finish(std::unexpected(description(ImportRefusal::busy)));
            if (!preferences) return finish(std::unexpected(preferences.error()));
            if (session->isQuitting_) return finish(std::unexpected(description(ImportRefusal::busy)));

            session->importRecoveryID_ = Uuid::random();
            const Uuid recoveryID = session->importRecoveryID_;
            const bool wasStarted = session->isStarted_;
            session->isPausedForPersistence_ = true;
            std::shared_ptr<BurlixController> stopped = *session->controller;
            std::vector<PersistenceFlush::Job> jobs = stopped->shutdown(false);

            PersistenceFlush::wait(jobs, session->flushTimeout_, [self, finish, jobs, stopped, recoveryID, wasStarted,
                                                                  preferences = std::move(*preferences),
                                                                  backupDirectory](const PersistenceFlush::Result& flushed) mutable {
                BurlixSession* flushedBy = *self;
                if (flushedBy == nullptr || flushedBy->isQuitting_) {
                    return finish(std::unexpected(description(ImportRefusal::busy)));
                }
                bool criticalUnfinished = false;
                for (const std::string& name : flushed.unfinished) {
                    const auto& critical = criticalJobNames();
                    criticalUnfinished |= std::find(critical.begin(), critical.end(), name) != critical.end();
                }
                PersistenceFlush::background<std::int64_t>(
                    [pending = flushedBy->services_.pendingWork] { return pending(); },
                    [self, finish, jobs, stopped, recoveryID, wasStarted, flushed, criticalUnfinished,
                     preferences = std::move(preferences), backupDirectory](std::int64_t pending) mutable {
                        BurlixSession* checked = *self;
                        if (checked == nullptr) return finish(std::unexpected(description(ImportRefusal::busy)));
                        if (pending == 0 && !criticalUnfinished) {
                            checked->restoreAfterImport(preferences, std::move(backupDirectory), wasStarted,
                                                        std::move(finish));
                            return;
                        }
                        flushed.log("Settings import");
                        // Listening comes back by itself once every job has run, unless a newer
                        // import took over or the application quits meanwhile.
                        awaitJobsThenResume(std::make_shared<DeferredResume>(
                                                DeferredResume{self, jobs, stopped, recoveryID, wasStarted}),
                                            0);
                        finish(std::unexpected(description(ImportRefusal::persistenceUnfinished)));
                    });
            });
        });
}

void BurlixSession::awaitJobsThenResume(std::shared_ptr<DeferredResume> resume, std::size_t index) {
    if (index < resume->jobs.size()) {
        // Each job's answer holds the resume, so it lives exactly as long as a job is awaited.
        resume->jobs[index].run([resume, index](bool) {
            MainActor::async([resume, index] { awaitJobsThenResume(resume, index + 1); });
        });
        return;
    }
    BurlixSession* session = *resume->session;
    if (session == nullptr || session->importRecoveryID_ != resume->recoveryID || session->isQuitting_) return;
    resume->controller->resumeAfterCancelledQuit();
    session->resumeListening(resume->wasStarted);
}

void BurlixSession::restoreAfterImport(const SettingsSnapshot::Preferences& preferences,
                                       std::optional<std::filesystem::path> backupDirectory, bool wasStarted,
                                       std::function<void(ImportResult)> done) {
    auto self = self_;
    PersistenceFlush::background<std::expected<std::filesystem::path, std::string>>(
        [restore = services_.restore, preferences, &defaults = defaults_, backupDirectory]() mutable {
            return restore(preferences, defaults, std::move(backupDirectory));
        },
        [self, wasStarted, done](std::expected<std::filesystem::path, std::string> restored) {
            BurlixSession* session = *self;
            if (session == nullptr) return done(std::unexpected(description(ImportRefusal::busy)));
            if (!restored) {
                // The old controller keeps running with the old preferences.
                (*session->controller)->resumeAfterCancelledQuit();
                session->resumeListening(wasStarted);
                return done(std::unexpected(restored.error()));
            }
            session->finishImport(wasStarted);
            done(*restored);
        });
}

void BurlixSession::resumeListening(bool wasStarted) {
    isPausedForPersistence_ = false;
    isStarted_ = false;
    if (wasStarted) start();
    services_.applyClipMetadata();
}

void BurlixSession::finishImport(bool wasStarted) {
    isPausedForPersistence_ = false;
    isStarted_ = false;
    Assembly assembly = assemble_(defaults_);
    // The old collaborators stay until nothing holds the old controller any more.
    std::erase_if(retired_, [](const auto& entry) { return entry.first.expired(); });
    retired_.emplace_back(*controller, std::move(parts_));
    parts_ = std::move(assembly.parts);
    controller.set(std::move(assembly.controller));
    std::erase_if(retired_, [](const auto& entry) { return entry.first.expired(); });
    if (playbackSettingsChanged_) playbackSettingsChanged_();
    if (wasStarted) start();
    services_.applyClipMetadata();
    services_.syncMissedCallHotKey();
}

}  // namespace burlix
