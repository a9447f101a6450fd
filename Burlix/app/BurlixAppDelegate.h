#pragma once
// BurlixAppDelegate: the application's delegate. At launch it starts the process-wide services in
// a fixed order and gates everything that reads or writes durable state behind the journal's
// recovery (RuntimeLaunch); at quit it never lets the process end while the journal, the capture
// spool, the extension staging or the comparison journal still hold something in memory.
//
// Launch: trigger log, verdict resend, CPU ledger, main-thread watch, clip retention,
// `JournalRecovery::unavailable` = 0, clip folder migration, then RuntimeLaunch with the control
// server as its first step, 1 s watchdog and 5 s retry. Once the journal has loaded and
// checkpointed clean: protection, listening, the runtime services, and the recovery step (every
// journal handler registered before anything replays, the retry timers, the spool and journal
// replays for at most 0.75 s, the scoreboard reload, the stale transcriptions) before
// `JournalRecovery::isReady` is set.
//
// Quit: the first request marks the process quitting (never undone), shuts the controller down
// and runs its jobs plus "journal-admission" in a 1 s flush, answering "later"; the flush's reply
// lets the process end when nothing is unsaved. Changes still on their way (a capture being
// written to the spool, an intent being admitted) are waited for up to 2 s more; only what is
// still unsaved then cancels the quit and shows "Can't save N changes" with "Retry" and "Force
// Quit". Intents that wait in their backoff for a clip being saved are written: they never
// count, and are applied at their next attempt (in the next run, when the process ends first).
//
// The services of other parts of the program reach the delegate through `Services`: an entry
// left empty starts nothing (a journal kind whose registration is empty stays unregistered and
// its intents wait in the journal). `Services::standard()` fills what this program has.
//
// Threads: every member runs on the main actor. The launch's blocking work on the journal (the
// wait for its load, the handlers' registration, the replay's drain) runs on threads of the
// delegate's own, which its destruction waits for: the journal it was given must outlive the
// delegate, not the other way round. Main-actor work left queued finds the delegate gone and
// does nothing.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Burlix/persistence/PersistenceFlush.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "BurlixCore/sound/RoviroModelChoice.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/Json.h"

namespace burlix {

class BurlixSession;

class BurlixAppDelegate {
public:
    // What the delegate asks of the running application: the platform's application object (the
    // Qt application, or the headless run loop).
    class Application {
    public:
        virtual ~Application() = default;
        // Asks the application to terminate; it calls `applicationShouldTerminate` and acts on
        // the answer.
        virtual void terminate() = 0;
        // The late answer to a termination answered `later`: true ends the process (after
        // `applicationWillTerminate`), false keeps it running.
        virtual void replyToApplicationShouldTerminate(bool terminate) = 0;
        // Shows an alert with `message` and `buttons` (as a window-modal sheet on the first
        // visible window that can be main, else application-modal; headless, a log line). The
        // response, 1000 for the first button and 1001 for the second (anything else for an
        // alert ended otherwise), reaches `respond` on the main actor, at most once.
        virtual void showAlert(const std::string& message, const std::vector<std::string>& buttons,
                               std::function<void(int response)> respond) = 0;
    };

    enum class TerminateReply { now, cancel, later };

    // A blocking step's answer delivered asynchronously: `done` may be called from any thread.
    using CountStep = std::function<void(std::function<void(std::int64_t)> done)>;

    // One journal registration of the recovery step, in its fixed place.
    struct JournalRegistration {
        std::string name;
        // Registers the kind's handlers on the journal, synchronously; empty until its owner exists.
        std::function<void(PersistenceJournal& journal)> run;
    };

    struct Services {
        // --- the journal (the process's shared one unless a test gives another) ---
        std::function<PersistenceJournal&()> journal;

        // Binds the maintenance jobs and the Clips page's transcriber; run when the delegate is
        // made, before any window page or the control socket can ask for them.
        std::function<void()> bindMaintenanceJobs;

        // --- launch, in order ---
        std::function<void()> startTriggerLog;
        std::function<void()> resendVerdictsOnce;
        std::function<void()> startCPULedger;
        std::function<void()> startMainThreadWatch;
        std::function<void()> startClipRetention;
        std::function<void()> startClipFolderMigration;
        std::function<void()> startControlServer;
        // The session (BurlixSession): start listening; mark it quitting (which also clears its
        // started flag); shut its controller down, returning the controller's named jobs (the
        // same jobs again on a later call).
        std::function<void()> startListening;
        std::function<void()> markSessionQuitting;
        std::function<std::vector<PersistenceFlush::Job>()> shutdownController;
        // The playback guard and its not-listening badge.
        std::function<void()> startProtectiveServices;
        // The playback guard re-reads its settings (after a settings import replaced them).
        std::function<void()> playbackSettingsChanged;

        // --- runtime services, in order ---
        std::function<void()> startSpeechFeed;
        std::function<void()> startModelFollower;
        std::function<void()> startUpdater;
        // The live model choice of the session's controller; the trained model's name (blocking,
        // off the main actor); the usage event (choice, trained name, "launch", date).
        std::function<std::optional<RoviroModelChoice>()> liveModelChoice;
        std::function<std::optional<std::string>()> trainedModelName;
        std::function<void(RoviroModelChoice, std::optional<std::string>, std::string_view event, Clock::Date)>
            noteLiveModel;
        std::function<void()> startOrangeRetirement;
        std::function<void()> applyClipMetadataWatcher;
        // Registers or unregisters the missed-call hot key as its preference says.
        std::function<void()> syncMissedCallHotKey;
        // The folder pass 5 s after launch, off the main actor: comments written and whether one
        // failed; folder views set and whether one failed.
        std::function<std::pair<std::int64_t, bool>(const std::filesystem::path& clips)> applyClipComments;
        std::function<std::pair<std::int64_t, bool>(const std::filesystem::path& clips)> applyClipFolderViews;

        // --- recovery ---
        std::vector<JournalRegistration> registrations;
        std::function<void()> captureSpoolStartRetrying;
        // One replay of the capture spool; `done` runs once it has finished (any thread).
        std::function<void(std::function<void()> done)> captureSpoolReplay;
        std::function<void()> reloadScoreboards;                                      // blocking
        std::function<void(const std::filesystem::path& clips)> publishStalePending;  // blocking

        // --- quit ---
        std::function<std::int64_t()> captureSpoolCheckpoint;  // blocking
        std::function<json::Value()> captureSpoolStatus;
        CountStep extensionsCheckpoint;
        std::function<json::Value()> extensionsStatus;
        std::function<void(std::function<void()> done)> comparisonsCheckpoint;
        std::function<std::int64_t()> comparisonsAdmitting;
        std::function<void()> stopControlServer;
        // Ends the speech feed's subscriptions and removes its socket.
        std::function<void()> stopSpeechFeed;

        // What this program has: the shared journal, CPU ledger, main-thread watch, control
        // server, updater, history registrations, scoreboard reload and capture spool. The rest
        // (the session among them) stays empty until its owner exists.
        static Services standard();
    };

    // The journal kinds of the recovery step, in order, all empty ("clip-trim" is registered by
    // the delegate itself, after them).
    static std::vector<JournalRegistration> standardRegistrationOrder();
    // The application's one session (its controller built from the standard user defaults),
    // made on first use; main actor. The standard services start and shut down this one.
    static BurlixSession& applicationSession();
    // Live clip folder: TestRun's home + "Documents/Roviro Clips".
    static std::filesystem::path clipsFolder();
    // What a press of Super+E does while the program's window lives: the window's own Record
    // Missed Call, which also says in the window that the call was saved and where. Set by the
    // window for its life; without it a press records the call with the notice at the pointer.
    static inline std::function<void()> recordMissedCallFromWindow;

    static constexpr double launchTimeoutSeconds = 1.0;
    static constexpr double launchRetryDelaySeconds = 5.0;
    static constexpr double recoveryJobsTimeoutSeconds = 0.75;
    static constexpr double folderPassDelaySeconds = 5.0;
    // After the quit's flush: how long changes still on their way to the journal or the spool
    // (a capture being written, an intent being admitted) are waited for before the quit gives
    // up and shows what is unsaved, and how often their counts are read meanwhile.
    static constexpr double quitSettleSeconds = 2.0;
    static constexpr double quitSettleIntervalSeconds = 0.1;

    BurlixAppDelegate(Application& application, Services services);
    BurlixAppDelegate(const BurlixAppDelegate&) = delete;
    BurlixAppDelegate& operator=(const BurlixAppDelegate&) = delete;

    // Runs the launch sequence and returns; the recovery tasks run afterwards.
    void applicationDidFinishLaunching();
    TerminateReply applicationShouldTerminate();
    void applicationWillTerminate();

    bool requestedQuit() const { return requestedQuit_; }
    bool mayTerminate() const { return mayTerminate_; }
    bool isFlushing() const { return persistenceQuit_.isWaiting() || settling_; }

private:
    struct Alive;

    void startProtectiveServices();
    void startRuntimeServices();
    void essentialRecovery(std::function<void(bool)> done);
    void recovery(std::function<void()> done);
    void registerJournalHandlers();
    // Runs `work` on one of the delegate's own threads, then `resume` on the main actor.
    void onOwnThreadThen(DispatchWork work, DispatchWork resume);
    void replyToFlush(const PersistenceFlush::Result& result);
    // What quitting now would lose, by the stores' present counts and the flush's result.
    std::int64_t unsavedNow(const PersistenceFlush::Result& result);
    // Reads the counts again every `quitSettleIntervalSeconds` until nothing is unsaved (the
    // process ends) or `quitSettleSeconds` after the flush (the failure is shown).
    void settleQuit(PersistenceFlush::Result result, double waited);
    // While the settling quit still has admissions left: runs the admission job once more (never
    // two at once); its result updates `admissionLeft_`.
    void checkAdmissionAgain();
    void showSaveFailure(std::int64_t unsaved);
    PersistenceFlush::Job journalAdmissionJob(std::optional<PersistenceFlush::Job> captureStaging);
    PersistenceJournal& journal() const { return services_.journal(); }

    Application& application_;
    Services services_;
    PersistenceFlush persistenceQuit_{PersistenceFlush::quitTimeoutSeconds};
    bool mayTerminate_ = false;
    bool requestedQuit_ = false;
    bool settling_ = false;  // the flush has replied; unsaved counts are being waited for
    std::int64_t admissionUnsaved_ = 0;  // what the admission job's last run counted
    std::int64_t admissionLeft_ = 0;     // while settling: unsaved by the admission job (0: none)
    bool admissionRunning_ = false;      // while settling: a run of the admission job is under way
    std::uint64_t settleRound_ = 0;      // counts the flush replies, so that late runs are known
    // Lets tasks that outlive the delegate (tests make several) see that it is gone.
    std::shared_ptr<Alive> alive_;
    // The launch's work on the journal and on this object; declared last, so that its threads
    // are joined before anything they use is destroyed.
    BackgroundThreads journalWork_;
};

}  // namespace burlix
