#pragma once
// BurlixSession: the one application session. It builds the one controller with all of its
// collaborators, starts listening once, stops it for quitting, and owns the settings import,
// which takes the whole controller down and puts a new one, built from the restored
// preferences, in its place.
//
// Main actor only. File reading, restoring and the pending-work checks run off it through the
// services handed in; every answer comes back on the main actor.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/controller/RoviroCatchRateKeeper.h"
#include "Burlix/controller/SettingsSnapshotPanels.h"
#include "Burlix/persistence/PersistenceFlush.h"
#include "Burlix/popgate/PopGatePorts.h"
#include "Burlix/settings/SettingsSnapshot.h"
#include "Platform/Published.h"
#include "Platform/UserDefaults.h"
#include "Platform/Uuid.h"

namespace burlix {

class CatchUpStackPanel;
class LidMicBadge;

// The program's on-screen parts that each controller of `BurlixSession::programAssembly` is
// handed. The windowed application sets them once at start-up, before the session is made;
// where one is null nothing is shown.
struct SessionScreen {
    HissLightSwitch* hissLight = nullptr;
    LidMicBadge* lidMicBadge = nullptr;
    std::function<void(const std::optional<RoviroSound>& sound, HeldSoundCueStyle style)> updateHeldVisual;
    // The cues at the pointer: the pop ripple and cursor cues.
    DetectionCues* cues = nullptr;
    // The catch-up stack's panel for each new stack: the one window shows the newest stack, and
    // the panel of a stack a settings import replaced goes quiet.
    std::function<std::unique_ptr<CatchUpStackPanel>()> makeCatchUpPanel;
    // The window's ways of telling the user of a runaway stop when the alert tool cannot (the
    // tray's message, the window raised); the session adds the desktop's notification service.
    RunawayDesktopNotice runawayNotice;
};

class BurlixSession {
public:
    static inline SessionScreen programScreen;

    // One controller and the collaborators it was built with, which must live as long as it.
    struct Assembly {
        std::shared_ptr<BurlixController> controller;
        std::shared_ptr<void> parts;
    };
    // Builds a controller with fresh collaborators (bridge, policy, alert, guard, workers) that
    // read `defaults`.
    using Assemble = std::function<Assembly(UserDefaults& defaults)>;
    // The running program's: the real bridge, policy, alert and workers, the system's sound
    // server, the event socket and the program's stores.
    static Assemble programAssembly();

    // Why an import was refused; `description` is the text the user reads.
    enum class ImportRefusal { busy, persistenceUnfinished };
    static std::string description(ImportRefusal refusal);

    // What the import needs from the rest of the program. Each has a working default.
    struct ImportServices {
        // Launch recovery has made the journal ready.
        std::function<bool()> journalReady;
        // Reads and decodes a snapshot (off the main actor).
        std::function<std::expected<SettingsSnapshot::Preferences, std::string>(const std::filesystem::path&)> read;
        // Spooled captures, horse-call extensions, native pop comparisons in progress and the
        // journal's unadmitted changes still outstanding (off the main actor).
        std::function<std::int64_t()> pendingWork;
        // Backs up and replaces the preferences (off the main actor); the backup's path.
        std::function<std::expected<std::filesystem::path, std::string>(const SettingsSnapshot::Preferences&,
                                                                         UserDefaults&,
                                                                         std::optional<std::filesystem::path>)>
            restore;
        // Runs after the preferences may have changed: the clip folder watcher applies them.
        std::function<void()> applyClipMetadata;
        // The missed-call hot key follows the restored preferences.
        std::function<void()> syncMissedCallHotKey;
    };

    using ImportResult = std::expected<std::filesystem::path, std::string>;

    // The shutdown jobs whose completion an import insists on.
    static const std::vector<std::string>& criticalJobNames();

    BurlixSession(UserDefaults& defaults, Assemble assemble, ImportServices services = {},
                  double flushTimeoutSeconds = 1.0, std::function<void()> playbackSettingsChanged = nullptr);
    BurlixSession(const BurlixSession&) = delete;
    BurlixSession& operator=(const BurlixSession&) = delete;

    // The current controller, replaced only by an import. Each assignment counts one publication
    // under "BurlixSession.controller".
    Published<std::shared_ptr<BurlixController>> controller;

    // Starts listening once: nothing while started, paused for an import or quitting.
    void start();
    // The terminate request: listening stops for good and the controller's shutdown jobs come
    // back for the quit flush to await.
    std::vector<PersistenceFlush::Job> shutdown();

    // Imports a snapshot: the controller is shut down, pending clip data is given the flush
    // timeout to land, the preferences are replaced (with a backup) and a new controller is built
    // and, if it was, listening again. `done` runs once on the main actor with the backup's path
    // or the text of the failure.
    void importSettings(const std::filesystem::path& snapshot, std::optional<std::filesystem::path> backupDirectory,
                        std::function<void(ImportResult)> done);

    // The File menu's commands (BurlixSessionSettingsCommands.cpp). Export writes the current
    // preferences to the file the user names; import runs `importSettings` on the file the user
    // opens, with the default backup folder. Each outcome but a cancelled panel ends in an
    // alert. `panels` must outlive the answers.
    void chooseSettingsToExport(SettingsSnapshotPanels& panels);
    void chooseSettingsToImport(SettingsSnapshotPanels& panels);

    bool isStarted() const { return isStarted_; }
    bool isImporting() const { return isImporting_; }
    bool isQuitting() const { return isQuitting_; }
    bool isPausedForPersistence() const { return isPausedForPersistence_; }

private:
    // What an import refused for unfinished work keeps until every shutdown job has run.
    struct DeferredResume {
        std::shared_ptr<BurlixSession*> session;
        std::vector<PersistenceFlush::Job> jobs;
        std::shared_ptr<BurlixController> controller;
        Uuid recoveryID;
        bool wasStarted = false;
    };
    static void awaitJobsThenResume(std::shared_ptr<DeferredResume> resume, std::size_t index);
    void restoreAfterImport(const SettingsSnapshot::Preferences& preferences,
                            std::optional<std::filesystem::path> backupDirectory, bool wasStarted,
                            std::function<void(ImportResult)> done);
    void resumeListening(bool wasStarted);
    void finishImport(bool wasStarted);

    UserDefaults& defaults_;
    Assemble assemble_;
    ImportServices services_;
    double flushTimeout_;
    std::function<void()> playbackSettingsChanged_;
    std::shared_ptr<void> parts_;  // the current controller's collaborators
    // Collaborators of replaced controllers that something may still hold.
    std::vector<std::pair<std::weak_ptr<BurlixController>, std::shared_ptr<void>>> retired_;
    bool isStarted_ = false;
    bool isImporting_ = false;
    bool isQuitting_ = false;
    bool isPausedForPersistence_ = false;
    // Catch rates: re-derived for the started controller whenever its live model changes.
    std::unique_ptr<RoviroCatchRateKeeper> catchRateKeeper_;
    std::weak_ptr<BurlixController> keptController_;
    Uuid importRecoveryID_;
    // Lets late answers of work started by this session see that it is gone.
    std::shared_ptr<BurlixSession*> self_ = std::make_shared<BurlixSession*>(this);

public:
    // The controller goes before the collaborators it was built with (nothing else may hold it
    // then).
    ~BurlixSession() {
        *self_ = nullptr;
        catchRateKeeper_.reset();
        controller.initialize(nullptr);
    }
};

}  // namespace burlix
