#pragma once
// BurlixController: the application's one controller, the observable state that windows, menus,
// the settings pages and the control socket read and change. Every published property counts
// each assignment in the CPU ledger under "BurlixController.<name>" (all but
// `isHissExtendEnabled`) and then runs its own effect, whoever assigns it; the switch and
// setter operations compare with the current value first and do nothing when it is unchanged.
//
// Main actor only. The session owns the controller through a `shared_ptr`; every handler
// installed on a shared object (the event bridge's runaway handler, the hiss emitters' failure
// handlers, the defaults observer) holds it weakly and does nothing once it is gone. Build it
// with `make`, never on the stack.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Burlix/actions/CompoundActionRouter.h"
#include "Burlix/audio/CoreAudioInputCapture.h"
#include "Burlix/audio/HissScrollSettings.h"
#include "Burlix/audio/InputDeviceMonitors.h"
#include "Burlix/audio/KorvathHissDetector.h"
#include "Burlix/audio/LidMicWarning.h"
#include "Burlix/clips/MicSiblingSettings.h"
#include "Burlix/audio/RecognizerTimingTracker.h"
#include "Burlix/clips/CaptureThrottles.h"
#include "BurlixCore/recognizer/BlockedCaptureCategory.h"
#include "Burlix/audio/AudioBufferSize.h"
#include "Burlix/audio/AudioCallbackTelemetry.h"
#include "Burlix/controller/BlockerSpanLog.h"
#include "Burlix/controller/BurlixControllerIntake.h"
#include "Burlix/controller/BurlixPreferences.h"
#include "Burlix/controller/CluckHistory.h"
#include "Burlix/controller/ControllerPorts.h"
#include "Burlix/actions/CursorCueStyle.h"
#include "Burlix/controller/CursorCueTarget.h"
#include "Burlix/actions/DetectionKey.h"
#include "Burlix/controller/DetectionPorts.h"
#include "Burlix/controller/HeldSoundCueStyle.h"
#include "Burlix/controller/PartnerSequence.h"
#include "Burlix/controller/PartnerShadowTally.h"
#include "Burlix/controller/PopVisualizationSettings.h"
#include "Burlix/controller/HissTelemetryModel.h"
#include "Burlix/controller/RoviroLiveState.h"
#include "Burlix/controller/RoviroMiss.h"
#include "Burlix/controller/RoviroRecognitionSettingsSnapshot.h"
#include "Burlix/controller/SoundActionStatus.h"
#include "Burlix/popgate/SoundSequence.h"
#include "Burlix/controller/SpeechPowerMeterState.h"
#include "Burlix/audio/RecorderActivity.h"
#include "Burlix/guards/SpeechGate.h"
#include "Burlix/models/ShadowCaptureLedger.h"
#include "Burlix/models/ShadowComparator.h"
#include "Burlix/models/ShadowCompletionQueue.h"
#include "Burlix/models/ShadowHoldTracker.h"
#include "Burlix/controller/ShadowModelRef.h"
#include "Burlix/persistence/PersistenceFlush.h"
#include "Burlix/models/ShadowScoreboard.h"
#include "Burlix/models/ShadowScoreboardStore.h"
#include "Burlix/popgate/PopRunawaySettings.h"
#include "Burlix/audio/PlaybackGuard.h"
#include "Burlix/controller/LiveWorkSwitch.h"
#include "BurlixCore/library/ModelCard.h"
#include "BurlixCore/recognizer/CluckCandidate.h"
#include "BurlixCore/recognizer/CompoundDetector.h"
#include "BurlixCore/recognizer/PartnerLookback.h"
#include "BurlixCore/recognizer/PopDetectorSettings.h"
#include "BurlixCore/recognizer/PopEventSource.h"
#include "BurlixCore/recognizer/RoviroSoundActivity.h"
#include "BurlixCore/recognizer/RoviroSpeechGate.h"
#include "BurlixCore/sound/RoviroModelChoice.h"
#include "BurlixCore/sound/RoviroRecognizerSettings.h"
#include "BurlixCore/sound/RoviroSound.h"
#include "BurlixCore/sound/RoviroSoundSettings.h"
#include "BurlixCore/sound/ShadowCompositeConfiguration.h"
#include "Platform/Dispatch.h"
#include "Platform/Published.h"
#include "Platform/UserDefaults.h"

namespace burlix {

namespace MissedCallLocator {
struct Explained;
}
namespace MissedCall {
struct Notice;
}
struct ModelCard;
class ShadowDayLog;
class PersistenceJournal;

// Listening.
struct ListeningServices;
class SilentShadow;
class SilentShadowSet;
struct NativeRoviroWorkerStatus;

// The one-line status of the pop guards on the pop page. Each write publishes the text and
// counts it under "RoviroGuardStatus.text". Main actor.
class RoviroGuardStatus {
public:
    explicit RoviroGuardStatus(PublicationCounters& counters);
    Published<std::string> text;
};

class BurlixController : public std::enable_shared_from_this<BurlixController>, public LiveWork {
public:
    // When pops are offered as verdict cards.
    enum class PopCards { off, whenStill, always };
    static std::string_view rawValue(PopCards cards);
    static std::span<const PopCards> allPopCards();
    // Exactly "off", "whenStill" or "always"; any other text gives none.
    static std::optional<PopCards> popCardsFromRawValue(std::string_view text);

    // Call timer text.
    // A call time as the call timer shows it: under 1 s the nearest whole milliseconds
    // ("250 ms"), otherwise seconds with two decimals ("1.50 s"). Never fails: a count of
    // milliseconds beyond the 64-bit range saturates.
    static std::string callTimeText(double seconds);

    // What the controller is handed. `standardDefaults` is the process's standard store, from
    // which four values are read whatever `defaults` is (tests pass another in-memory store).
    struct Collaborators {
        UserDefaults* defaults = nullptr;
        UserDefaults* standardDefaults = nullptr;
        PopBridgeControls* eventBridge = nullptr;
        std::shared_ptr<PopSourceSwitches> popSourcePolicy;
        RunawayAlertDisplay* runawayAlert = nullptr;
        ContextGuardSettingsSink* roviroContextGuard = nullptr;
        TemplateProcessing* captureWorker = nullptr;
        NativeProcessing* shadowWorker = nullptr;
        NativeProcessing* nativeRoviroWorker = nullptr;
        HissScrollEmitting* hissScrollEmitter = nullptr;         // the live emitter
        HissScrollEmitting* previewHissScrollEmitter = nullptr;  // the preview emitter
        HissLightSwitch* hissLight = nullptr;
        CatchUpStackSwitch* catchUpStack = nullptr;
        ControllerPermissions* permissions = nullptr;
        PublicationCounters* counters = nullptr;  // the CPU ledger; its shared registry when null
        std::function<double()> uptime;           // seconds of system uptime
        // The name of the system's default input, or none when there is none.
        std::function<std::optional<std::string>()> defaultInputDeviceName;
        // The hiss view and the shared objects' news are required like the pointers above; only
        // the CPU ledger falls back to its shared registry when `counters` is null.
        ControllerEvents* events = nullptr;
        // Shows files or folders selected in the file manager, all in one request; returns at once.
        std::function<void(const std::vector<std::filesystem::path>&)> revealInFileManager;
        // Opens a folder in the file manager; returns at once. Empty: missed calls open nothing.
        std::function<void(const std::filesystem::path&)> openInFileManager;
        // The pointer's position in global screen coordinates (y down); none when it cannot be
        // read. Empty: notices stand where the screen puts them without a point.
        std::function<std::optional<ScreenPoint>()> pointerLocation;
        // The clip folder (the program's is "Roviro Clips" in the Documents folder); required.
        std::filesystem::path recordingsFolder;
        DetectionServices detection;  // Detection handling.
        // Listening: the microphone, the audio receivers, the bridge's socket and the stores
        // flushed at shutdown. Without them `start` and capture do nothing.
        ListeningServices* listening = nullptr;
        // The model usage ledger's note that a model became live: the choice, the trained
        // model's name, the event ("switch" here) and the date. Empty: nothing is noted.
        std::function<void(RoviroModelChoice, std::optional<std::string> trainedName, std::string_view event,
                           Clock::Date at)>
            noteLiveModel;
        // The held-sound cue near the pointer: shows or refreshes the cue of a sound in a style
        // for a short while; no sound, or the style off, hides it. Empty: no cue is drawn.
        std::function<void(const std::optional<RoviroSound>& sound, HeldSoundCueStyle style)> updateHeldVisual;
    };

    // Reads every stored setting, gives every property its first value and installs the
    // handlers (Construction). Every pointer the controller calls unasked must be set and outlive
    // the controller: without one the process ends with a line naming what is missing
    // (`missingRequiredCollaborators`). Detection services may be null in tests, and then do nothing.
    static std::shared_ptr<BurlixController> make(Collaborators collaborators);
    ~BurlixController();
    BurlixController(const BurlixController&) = delete;
    BurlixController& operator=(const BurlixController&) = delete;

    // --- published state, in declaration order (gaps: properties other work adds) ---
    Published<bool> isEnabled;
    Published<bool> isRoviroEnabled;
    Published<RoviroModelChoice> roviroModel;
    Published<RoviroSoundMap<RoviroSoundSettings>> roviroSoundSettings;
    Published<RoviroSoundMap<SoundActionStatus>> roviroSoundStatus;
    Published<std::map<std::string, CursorCueStyle>> cursorCueStyles;
    Published<std::map<std::string, std::string>> heldCueStyles;
    Published<bool> isPopRunawayStopped;
    Published<std::string> nativeRoviroStatus;
    Published<std::optional<float>> nativeRoviroConfidence;
    Published<RoviroGuardSettings> roviroGuardSettings;
    Published<bool> isHissEnabled;
    Published<bool> isHissScrollEnabled;
    Published<bool> isHissExtendEnabled;  // counts nothing
    Published<bool> isListening;
    Published<std::string> status;
    Published<std::int64_t> detectionCount;
    Published<std::int64_t> savedCount;
    Published<std::optional<float>> lastDistance;
    Published<std::optional<float>> lastPowerDBFS;
    Published<std::vector<PopVisualizationSignal>> recentSignals;
    Published<AudioBufferSize> audioBufferSize;
    Published<std::optional<std::int64_t>> actualAudioCallbackFrames;
    Published<std::optional<double>> audioInputSampleRate;
    Published<RecognizerTimingSummary> recognizerTimingSummary;
    Published<PopDetectorSettings> settings;
    Published<PopVisualizationSettings> visualizationSettings;
    Published<double> falsePositiveBadgeSeconds;
    Published<PopCards> popCards;
    Published<double> popCardStillSeconds;
    Published<PopRunawaySettings> runawaySettings;
    Published<RoviroRecognizerSettings> nativeRoviroSettings;
    Published<HissDetectorSettings> hissSettings;
    Published<HissScrollSettings> hissScrollSettings;
    Published<std::vector<std::string>> silentShadowKeys;
    Published<std::optional<std::string>> shadowModelKey;
    Published<bool> partnerLookbackLive;
    Published<PartnerLookbackSettings> partnerLookbackSettings;
    Published<ShadowScoreboard> shadowScoreboard;
    Published<std::optional<LidMicWarning::Warning>> lidMicWarning;
    Published<std::optional<RoviroSound>> roviroSoundPausedForTuning;
    Published<SpeechGate> speechGate;
    Published<bool> soundBlockersEnabled;
    Published<bool> showsSpeechLight;
    Published<bool> roviroGateEnabled;
    Published<bool> roviroGateFollowsSpeechLabel;
    Published<RoviroSpeechGateSettings> roviroGateSettings;
    Published<bool> roviroGateSubscribed;
    Published<std::optional<std::string>> inputDeviceUID;
    Published<std::string> currentInputName;
    Published<std::string> defaultInputName;
    Published<MicSiblingSettings> micSiblingSettings;
    Published<std::vector<std::string>> micSiblingNames;
    Published<std::optional<std::string>> micSiblingPrimaryUID;

    RoviroGuardStatus& guardStatus() { return guardStatus_; }
    // The live views' models, made with the controller and never replaced: the live sound
    // monitor and the speech power meter. The controller is their only writer.
    RoviroLiveState liveSounds;
    SpeechPowerMeterState speechPower;
    // The hiss page's telemetry: every hiss frame, published at the pace the page needs.
    HissTelemetryModel hissTelemetry;

    // --- status, runaway stop, permissions (main actor) ---
    void updateStatus();
    void startAudioCapture();
    void handlePopRunawayStop(PopEventSource source);
    void completePopRunawayRearm();
    void hissScrollFailed();
    void promptForNativeRoviroClickPermissionIfNeeded();
    void resetSoundSequences();
    // Brings the native worker's speech-frames power threshold in line with the settings;
    // sends only when the wanted value changed.
    void syncSpeechFramesPower();

    // --- switches and audio settings (main actor) ---
    void setRoviroEnabled(bool on);
    void setEnabled(bool on);
    void setHissEnabled(bool on);
    void setHissScrollEnabled(bool on);
    void setHissExtendEnabled(bool on);
    std::string roviroPopStatus() const;
    void setHissViewVisible(bool visible) override;
    void setAudioBufferSize(AudioBufferSize size);
    std::string actualAudioCallbackText() const;
    // Creates the clip folder when missing (a failure is ignored) and shows it selected in the
    // file manager.
    void revealRecordings();

    // --- construction's observers (main actor) ---
    // Follows the model catalogue and the trained model's recovery; once per controller (a
    // second call returns at once). Construction calls it, and so does a resumed quit.
    void observeModelCatalog();

    // --- what the controller owns ---
    const std::filesystem::path& recordingsURL() const { return recordingsURL_; }
    // The live recogniser settings as diagnostics read them (any thread).
    const std::shared_ptr<RoviroRecognitionSettingsSnapshot> roviroDiagnosticsSettings =
        std::make_shared<RoviroRecognitionSettingsSnapshot>(RoviroRecognizerSettings::defaults(RoviroModelChoice::standard));
    // The categories of held-back pops that still get a clip, as the capture side reads them.
    const std::shared_ptr<BlockedCaptureChoice> popBlockedCaptures = std::make_shared<BlockedCaptureChoice>();

    // --- state the listening and detection work sets (main actor) ---
    bool hasStarted = false;
    bool isShuttingDown = false;
    bool isNativeRoviroListening = false;
    bool isNativeRoviroUnavailable = false;
    bool isCapturing = false;  // an input capture is running
    std::optional<bool> roviroEnabledBeforeRunaway;

    // The template hiss sequence: calls pending, blocked until, last start (uptime seconds).
    struct HissSequence {
        std::vector<double> calls;
        double blockedUntil = -std::numeric_limits<double>::infinity();
        double lastStart = -std::numeric_limits<double>::infinity();
        bool isActive = false;
    };
    const HissSequence& korvathHissSequence() const { return hissSequence_; }

    // --- Detection handling (main actor) ---
    using DetectionKey = burlix::DetectionKey;
    // A counted sound's open call sequence.
    struct PendingSequence {
        std::vector<double> calls;   // uptimes of the calls so far, oldest first
        std::int64_t required = 1;   // requiredCalls clamped to 1…3 when it opened
        double window = 0.8;         // the call window (s) given with the first call
        float confidence = 0;        // of the newest call
        std::optional<std::string> note;
    };
    // The card of a held sound, kept until the sound is released.
    struct PendingHeldCard {
        double at = 0;
        float confidence = 0;
        std::optional<std::string> note;
    };
    // A horse call handed to the partner path.
    struct PartnerCall {
        float confidence = 0;
        float power = 0;
        RoviroModelChoice model = RoviroModelChoice::standard;
        RoviroSoundMap<double> blockerAges;
    };
    // A component action held back for a possible compound.
    struct DeferredCompoundAction {
        double deadline = 0;
        std::function<void(double releasedAt)> action;
    };

    // Decides whether a recognised sound (any but the pop) counts, and hands a counted one on.
    // `completion` runs exactly once, after the handling or the echo drop.
    void handleRoviroSound(const RoviroSound& sound, float confidence, float power, double detectedAt,
                           RoviroModelChoice model, const RoviroSoundMap<double>& blockerAges,
                           std::optional<double> compoundCompletionAt = std::nullopt, bool echoChecked = false,
                           std::function<void()> completion = {});
    void finishCountedRoviroSound(const RoviroSound& sound, float confidence, float power, double detectedAt,
                                  RoviroModelChoice model, const RoviroSoundMap<double>& blockerAges,
                                  SoundSequence::Result sequence, bool firstHandling,
                                  std::optional<double> sequenceSpan,
                                  std::optional<std::vector<double>> sequenceEventTimes,
                                  std::optional<double> completionAt, std::optional<std::string> sequenceNote);
    // Speech gates and detection-side settings.
    bool isRecognizing(const RoviroSound& sound) const;
    SpeechGate speechGateFor(const RoviroSound& sound) const;
    RoviroSoundSet effectiveBlockers(const RoviroSound& sound) const;
    // The per-sound settings handed to the native worker; stores the sequence clip sounds.
    RoviroSoundMap<RoviroSoundSettings> activeRoviroSoundSettings();
    double speechLightHoldSeconds() const;
    // Whether the live model must run for sounds, frames or harvesting, leaving the gate aside.
    bool needsNativeRoviroModelIgnoringGate() const;
    // The model speech gate's thresholds: its own, or the speech sound's when it follows them.
    RoviroSpeechGateSettings effectiveRoviroGateSettings() const;
    void updateLiveFramesWanted() override;
    // Hands one live frame of the native worker to the views that show it.
    void routeLiveFrame(const RoviroLiveFrame& frame, double at);
    void setRoviroGateSubscribed(bool subscribed);
    void registerCapture(std::shared_ptr<DetectionTicket> ticket, const RoviroSound& sound, double at);
    // The live recogniser's state for the missed-call tools.
    RoviroMiss::State roviroMissState() const;
    // Verdict offers.
    void offerVerdict(const RoviroSound& sound, SoundSequence::Result sequence, double detectedAt, float confidence,
                      double window, bool counting, std::optional<double> sequenceSpan,
                      std::optional<std::vector<double>> sequenceEventTimes, std::optional<std::string> sequenceNote);
    void offerFalsePositive(const std::string& sound, double detectedAt, std::optional<float> confidence,
                            std::optional<std::string> model, const std::string& confirm,
                            std::optional<std::string> note, std::optional<std::string> timing,
                            std::optional<std::string> progress, std::optional<std::int64_t> calls,
                            std::vector<double> sequenceCalls);
    void cardDisposition(const std::string& sound, double at, bool offered, const std::optional<std::string>& reason);
    void handleRoviroSoundActivity(const RoviroSoundActivity& activity, double detectedAt, RoviroModelChoice model);
    // The steps of sequences and lone calls.
    void recordSequence(const RoviroSound& sound, SoundSequence::Result sequence, double detectedAt, float confidence,
                        double window, std::optional<double> span, const std::optional<std::vector<double>>& eventTimes);
    void recordLone(const RoviroSound& sound);
    void offerIncompleteSequence(const RoviroSound& sound, const PendingSequence& pending);
    void finishLoneCall(const RoviroSound& sound, const Uuid& token, double first, bool caughtUp);
    void releaseSequenceClips(const RoviroSound& sound, const std::vector<double>& calls);
    void fileSequenceClip(SequenceFiling filing);
    // `done` (any thread) is true once the recogniser judged audio through `through` and every
    // detection sent so far was handled; false when either timed out.
    void waitUntilJudged(double through, double timeout, std::function<void(bool)> done);
    // The steps of one chosen action (Finishing).
    struct ActionRequest;
    void performChosenAction(const std::shared_ptr<ActionRequest>& request, std::optional<double> deferredAt);
    void decideSpeechVeto(const std::shared_ptr<ActionRequest>& request,
                          std::optional<std::vector<NativeJudging::SpeechFrame>> frames);
    void dispatchAction(const std::shared_ptr<ActionRequest>& request);
    void runAdmittedAction(const std::shared_ptr<ActionRequest>& request, bool recorded);
    // The card switches: one sound's cards, and all cards.
    void turnOffCards(const RoviroSound& sound);
    void turnOffAllCards();
    // What the stack's menu offers for a card of `sound` (a raw name): "Turn off <title> cards"
    // for a known sound that is not blocker-only, then always "Turn off all cards". The switches
    // hold the controller weakly.
    std::vector<CardSwitch> cardSwitches(const std::string& sound);
    // Records and on-screen hooks.
    void recordDetection(const std::string& sound, float confidence, float power, double detectedAt,
                         RoviroModelChoice model, const std::string& outcome, const std::optional<std::string>& reason,
                         bool history, const RoviroSoundMap<double>& blockerAges);
    void showCallTimer(const RoviroSound& sound, std::optional<double> span, std::optional<double> miss,
                       const RoviroSoundSettings& configuration);
    // The wall date of an uptime: now plus (t − current uptime).
    Clock::Date dateOf(double uptime) const;
    double currentUptime() const;
    // Replaces the sound's status line.
    void setSoundStatus(const RoviroSound& sound, std::string message, Clock::Date at);
    RecorderActivity& recorderActivity() const;
    double actionNow() const;
    Clock::Date statusNow() const;

    // Empty: the collaborators' uptime, and the system's wall clock.
    std::function<double()> actionClock;         // lateness clock, uptime seconds
    std::function<Clock::Date()> statusClock;    // wall clock of status lines
    double roviroModelChangedAt = -std::numeric_limits<double>::infinity();
    bool liveFramesWanted = false;
    bool isLiveSoundsVisible = false;
    bool isSpeechPageVisible = false;
    bool isHarvestMeterVisible = false;
    // The main window's switch of live work reads and sets the flags above through these
    // (LiveWorkSwitch); the live monitor and the speech meter are cleared and paused through them.
    bool liveSoundsShown() const override { return isLiveSoundsVisible; }
    void setLiveSoundsShown(bool shown) override { isLiveSoundsVisible = shown; }
    bool speechPageShown() const override { return isSpeechPageVisible; }
    void setSpeechPageShown(bool shown) override { isSpeechPageVisible = shown; }
    bool harvestMeterShown() const override { return isHarvestMeterVisible; }
    void setHarvestMeterShown(bool shown) override { isHarvestMeterVisible = shown; }
    void clearLiveSounds() override;
    void pauseSpeechPower() override;
    bool hissPageShown() const override;
    void hideHissPage() override;
    // The live native recogniser judges every window while the live monitor shows.
    void setJudgesEveryWindow(bool judges) override;
    // Feeds the shadow model's rows into the live monitor only while it shows.
    void updateShadowLiveMonitoring() override;
    // The pop ripple near the pointer for a pop report of `source`.
    void showPopVisualization(PopEventSource source, std::optional<PopVisualizationSignal> signal);
    bool harvestWanted = false;
    RoviroSoundMap<SoundSequence> soundSequences;
    std::vector<double> baselinePendingCalls;
    std::vector<double> completedCallTimes;
    std::vector<double> countedCallTimes;
    std::map<double, PartnerCall> partnerCalls;
    std::set<double> handledPartnerCalls;
    std::map<double, std::string> pendingPartnerNotes;
    std::int64_t partnerEpoch = 0;
    double partnerPlaybackFloor = -std::numeric_limits<double>::infinity();
    std::uint64_t partnerPlaybackGeneration = 0;
    std::function<PlaybackGuard::State()> partnerPlaybackState;
    // The capture tickets of the newest registrations (`registerCapture`), each with how many of
    // them name its key; the order names each registration's key in the table, whose entries
    // stay where they are until the last registration naming them is let go.
    struct RegisteredTicket {
        std::shared_ptr<DetectionTicket> ticket;
        int registrations = 0;
    };
    std::unordered_map<DetectionKey, RegisteredTicket, DetectionKeyHash> detectionTickets;
    std::deque<const DetectionKey*> detectionOrder;  // oldest first
    std::shared_ptr<SequenceClipSounds> sequenceClipSounds = std::make_shared<SequenceClipSounds>();
    RoviroSoundMap<PendingSequence> pendingSequences;
    RoviroSoundMap<Uuid> pendingLoneCall;
    RoviroSoundMap<double> lastLoneCall;
    RoviroSoundMap<PendingHeldCard> pendingHeldCards;
    RoviroSoundMap<double> latestHeldActivity;
    // One plot history per sound, made on first need through `roviroSoundHistory`.
    RoviroSoundMap<std::shared_ptr<CluckHistory>> roviroSoundHistories;
    RoviroSoundMap<double> roviroSoundPlotsClearedAt;
    // The sound's plot history: the one in `roviroSoundHistories`, made empty (counting its
    // publications in the controller's ledger) and entered there when the sound has none yet.
    CluckHistory& roviroSoundHistory(const RoviroSound& sound);
    // The user's clear of a sound's plot at uptime `at`: samples detected before `at` are no
    // longer plotted and the history's samples go; its counts stay.
    void clearRoviroSoundHistory(const RoviroSound& sound, double at);
    RoviroSoundMap<Uuid> roviroSoundRequests;
    std::set<Uuid> actionAdmissions;
    std::map<Uuid, RoviroSound> pendingSpeechVetoes;
    std::unordered_map<DetectionKey, DeferredCompoundAction, DetectionKeyHash> deferredCompoundActions;
    CompoundActionRouter compoundActionRouter;
    std::vector<ShadowCompositeConfiguration> liveCompoundConfigurations;
    std::vector<RoviroSound> modelCompoundSounds;

    // --- operations of later work that these effects call (defined where that work lands) ---
    void startCapture();
    void audioCaptureFailed(const std::string& reason);
    bool needsNativeRoviroModel() const override;
    void updateNativeRoviroModel(bool wasNeeded, bool retryIfUnavailable) override;
    void refreshShadow();
    void refreshLiveCompounds(bool force);
    void applyRoviroGate(bool wasNeeded);
    void handActiveSoundSettingsToWorker();
    void resetSoundSequence(const RoviroSound& sound);
    // Every sound with a counted or a pending sequence.
    std::vector<RoviroSound> soundsWithSequences() const;
    void clearInsertSendState();
    void updateSpeechLight(bool wasNeeded);
    // Shows, moves or (with no sound, or the style off) hides the held-sound cue through the
    // held-visual display; nothing without one.
    void updateHeldVisual(const std::optional<RoviroSound>& sound = std::nullopt,
                          HeldSoundCueStyle style = HeldSoundCueStyle::off);
    void clearHissTelemetry();
    // Shows or pauses the hiss page's live meters and history; stored as "hissVisualizationEnabled".
    void setHissVisualizationEnabled(bool on);
    RoviroSoundSettings settingsFor(const RoviroSound& sound) const;
    // Why clips of `sound` blocked by `category` can never be saved (the settings page shows it in
    // place of the checkbox); none when they can. BurlixControllerCaptureReasons.cpp.
    std::optional<std::string> blockedCaptureUnavailableReason(const RoviroSound& sound,
                                                               BlockedCaptureCategory category) const;
    // The newest records of applied model settings, newest last, at most
    // `modelSettingsLogCapacity`; empty at construction.
    static constexpr std::size_t modelSettingsLogCapacity = 50;
    const std::deque<std::string>& modelSettingsLog() const { return modelSettingsLog_; }
    // Appends one line to `modelSettingsLog` (dropping the oldest beyond the capacity) and
    // writes it to the system log under "RoviroModel".
    void recordModelSettings(std::string line);
    // Construction.
    void reloadShadowScoreboard();
    void setRoviroModel(RoviroModelChoice choice, bool reload);
    // Per-sound tuning: the sound whose page is open is plotted, and while the application is
    // active it is recognised even when switched off with its action paused.
    void setRoviroSoundTuning(const std::optional<RoviroSound>& sound, bool applicationIsActive) override;
    void updateMicSiblings();
    // Detection handling calls these; the intake, the partner path and the sound settings build them.
    void setRoviroSoundSettings(const RoviroSoundSettings& settings, const RoviroSound& sound, bool applyingCatchRate);
    void handleRoviroSoundCandidate(const RoviroSoundCandidate& candidate, double detectedAt);
    void synchronizePartnerPlayback();
    void schedulePartnerAdvance(double through, double deadline);
    void advancePartner(double through);
    void notePartnerSequenceCall(double at);
    void resetPartnerSequence(double at);

    // --- listening: start-up, capture, supervision, shutdown (main actor) ---
    // One-time start of listening: the suppression hook, the event socket, the device monitor,
    // then the microphone.
    void start();
    // Installs the suppression hook on the event bridge (replacing the previous one).
    void configureEventSuppression();
    // Starts the event socket with the bridged-pop handler.
    void startEventBridge();
    void applyNativeRoviroStatus(const NativeRoviroWorkerStatus& status);
    void startCaptureWatchdog();
    // A quarter of a second after the last call, checks that the wanted device is the one
    // captured at the rate it runs, and restarts capture when not.
    void scheduleCaptureReconcile();
    void defaultInputDeviceChanged();
    // The sound server went away or answers again: the capture stops at once when it is gone and
    // starts anew as soon as it answers (unless it already runs), instead of waiting for the
    // watchdog to find the silence.
    void soundServerConnectionChanged();
    // Brings the switches back after a shutdown that did not end in quitting; does not listen.
    void resumeAfterCancelledQuit();
    // Stops listening at once and returns the fifteen named persistence jobs, already started;
    // a second call returns the same jobs.
    std::vector<PersistenceFlush::Job> shutdown(bool synchronouslyForTests);
    // Stops the capture and every receiver; with `deferred`, the blocking part (device stop,
    // worker stops) comes back as a closure to run off the main actor.
    std::function<void()> stopCapture(bool deferred);
    void finishShutdownCaptures();
    void configureShadow(double inputSampleRate);
    bool hasAudioCapture() const { return audioCapture_ != nullptr; }
    AudioCallbackTelemetry& audioCallbackTelemetry() { return *audioCallbackTelemetry_; }

    // Listening state (main actor).
    std::int64_t audioCaptureGeneration = 0;  // +1 by every stop of capture
    double lastWatchdogRestart = 0;           // uptime seconds
    std::optional<std::string> currentInputRawName;
    std::optional<std::int64_t> hissExtendLastFrameIndex;
    std::optional<RoviroSound> roviroSoundVisibleForPlot;
    struct ModesBeforeShutdown {
        bool native = false;
        bool roviro = false;
        bool hiss = false;
        bool scroll = false;
    };
    std::optional<ModesBeforeShutdown> modesBeforeShutdown;
    std::vector<PersistenceFlush::Job> shutdownJobs;
    std::optional<double> shadowSampleRate;
    bool shadowWorkerEnabled = false;
    bool shadowConfigured = false;

private:
    explicit BurlixController(Collaborators collaborators);
    PublicationCounters& counters() const { return *collaborators_.counters; }
    UserDefaults& defaults() const { return *collaborators_.defaults; }

    void construct();
    void readStoredState();
    void installEffects();
    void installHandlers();
    void resetHissSequenceAsOfNow();
    void storeJSON(std::string_view key, const json::Value& value);
    void replacePopBlockedCaptures();

    Collaborators collaborators_;
    RoviroGuardStatus guardStatus_;
    RecognizerTimingTracker timingTracker_{0.125, 0.05};
    HissSequence hissSequence_;

    // What the native worker last received as its speech-frames power: nothing yet, an
    // absent threshold (none inside), or a threshold.
    std::optional<std::optional<float>> speechFramesPowerSent_;
    std::optional<UserDefaults::ObserverToken> defaultsObserver_;
    std::deque<std::string> modelSettingsLog_;

    // Listening.
    void runWatchdogTick();
    void reconcileCapture();
    double uptime() const { return collaborators_.uptime(); }
    // The controller's uptime as a clock, for the parts that take one.
    class UptimeClock final : public Clock {
    public:
        explicit UptimeClock(std::function<double()> uptime) : uptime_(std::move(uptime)) {}
        double uptime() const override { return uptime_(); }
        double continuous() const override { return Clock::system().continuous(); }
        Date now() const override { return Clock::system().now(); }

    private:
        std::function<double()> uptime_;
    };
    // Last in the class, so that the capture (below) stops before anything it reads is gone; the
    // audio closure holds the telemetry and its clock itself.
    const std::shared_ptr<UptimeClock> uptimeClock_ = std::make_shared<UptimeClock>(collaborators_.uptime);
    const std::shared_ptr<AudioCallbackTelemetry> audioCallbackTelemetry_ =
        std::make_shared<AudioCallbackTelemetry>(*uptimeClock_);
    std::unique_ptr<CoreAudioInputCapture> audioCapture_;
    std::unique_ptr<DefaultInputDeviceMonitor> defaultInputDeviceMonitor_;
    std::unique_ptr<InputFormatMonitor> inputFormatMonitor_;
    std::unique_ptr<SoundServerMonitor> soundServerMonitor_;
    bool soundServerAway_ = false;  // the last notice found the sound server gone
    std::unique_ptr<Timer> captureWatchdog_;
    std::optional<DelayedWorkId> microphoneChangeTask_;  // the pending reconcile on the main actor
    std::uint64_t microphoneChangeToken_ = 0;            // identifies the newest reconcile
    // Construction.
    std::filesystem::path recordingsURL_;
    std::optional<ControllerSubscription> modelCatalogSubscription_;
    ControllerSubscription modelRecoverySubscription_;
    ControllerSubscription scoreboardRecoverySubscription_;
public:
    // Intake: recogniser reports reaching the controller (BurlixControllerIntake*.cpp).
    // The pop ripple and the live shadow comparison; nothing is shown or compared while absent.
    std::shared_ptr<IntakeServices> intakeServices;
    void takeTemplatePop(TemplatePopHop hop);
    void takeNativeDetection(NativeDetectionHop hop);
    // A native report still counts: same capture, same model, not older than the model change.
    bool isFreshNativeReport(std::int64_t generation, RoviroModelChoice model, double at) const;
    BlockerSpanLog blockerLog;
    void recordBlockerSpan(const RoviroBlockerSpan& span, double startAt, double endAt);
    // Operations of the live views and the partner path that the intake hands reports to.
    void handlePartnerReport(const PartnerLookback::Report& report, double at, std::int64_t generation,
                             RoviroModelChoice model);

    // Per-sound settings, model switching, recommended settings and catch rates
    // (BurlixControllerSoundSettings.cpp, …ModelSwitch.cpp).
    // `settings` normalised for `sound` against its current effective settings: a new confidence
    // with an unchanged catch rate drops the catch rate (unless applying one), a blocker-only
    // sound is off without action, a continuous sound's continuation stays at or below its start.
    RoviroSoundSettings normalizedRoviroSoundSettings(const RoviroSoundSettings& settings, const RoviroSound& sound,
                                                      bool applyingCatchRate) const;
    // Why `definition` would not be admitted with `settings` in place of `sound`'s; none when it is.
    std::optional<std::string> compoundAdmissionError(const ShadowCompositeDefinition& definition,
                                                      const RoviroSound& sound,
                                                      const RoviroSoundSettings& settings) const;
    // Stores a sound's new settings with every refresh that follows; the text of a compound
    // admission refusal when nothing was stored, none otherwise (also when nothing changed).
    std::optional<std::string> changeRoviroSoundSettings(const RoviroSoundSettings& settings, const RoviroSound& sound,
                                                         bool applyingCatchRate);
    // Catch rates (BurlixControllerCatchRate.cpp): whether the sound's cutoff follows a catch rate
    // of the live model's calibration; set (or clear, with none) a sound's catch rate and take
    // the calibrated cutoff; derive every catch-rate sound's cutoff again for the live model (a
    // stored rate the calibration does not admit is logged and replaced by the sound's default
    // catch rate and cutoff, `restoreDefaultCatchRate`).
    bool followsCatchRate(const RoviroSound& sound) const;
    void setCatchRate(std::optional<float> recall, const RoviroSound& sound);
    void applyCatchRates();
    void restoreDefaultCatchRate(const RoviroSound& sound);
    bool isApplyingCatchRate = false;
    bool isChangingRoviroModel = false;
    // Recommended settings (BurlixControllerRecommendedSettings.cpp). Applies the card of the
    // active library model while the trained model is live; true when its recommendations are
    // in force afterwards (applied now, or unchanged since they were). Main actor.
    bool applyActiveModelSettings(bool force);
    // Applies a card's recommended settings without overwriting a value the user changed after
    // the model last set it (unless forced); keeps a durable record per card and logs each
    // decision in `modelSettingsLog`. True when the card's recommendations are in force.
    bool applyRecommendedSettings(const ModelCard& card, bool force);
    // `changes` (setting key → JSON value) without a recommended confidence where a catch rate
    // governs the sound's cutoff.
    json::Value recommendedChanges(const json::Value& changes, const RoviroSound& sound) const;
    // The live model's compound definitions by name; assigning them keeps `modelCompoundSounds`
    // (their names as sounds, sorted).
    const std::map<std::string, ShadowCompositeDefinition>& modelCompoundDefinitions() const {
        return modelCompoundDefinitions_;
    }
    void setModelCompoundDefinitions(std::map<std::string, ShadowCompositeDefinition> definitions);

    // Shadow comparison and shadow intake (BurlixControllerShadow.cpp), main actor. Every
    // comparison result belongs to `shadowGeneration`, which began at `shadowGenerationStartedAt`
    // (uptime seconds); invalidating the comparison renews both and resets the comparator and
    // the holds. The comparator is made on first use over the process's "shadow-pairing" queue
    // and delivers on the main actor (tests may set one over manual queues first).
    Uuid shadowGeneration = Uuid::random();
    double shadowGenerationStartedAt = 0;
    // The current set of shadow rows in the live monitor; frames tagged with another are dropped.
    Uuid shadowLiveEpoch = Uuid::random();
    std::shared_ptr<ShadowComparator> shadowComparator;
    ShadowHoldTracker shadowHolds;
    // The digest of the shadow card the current generation started with.
    std::optional<std::string> shadowTrialDigest;
    // The model library's card of a model by its name (none when no library is given).
    std::function<std::optional<ModelCard>(const std::string& name)> modelCard;
    // Derived from `shadowModelKey` and the live model on every read; empty without a shadow.
    std::set<std::string> shadowOnlySounds();
    std::set<std::string> shadowComponentSounds();
    std::set<std::string> shadowComparedSounds();
    std::vector<ShadowCompositeConfiguration> shadowComposites();
    std::set<std::string> shadowDetectorComponents();
    // The recogniser and per-sound settings a shadow runs with: the live ones, thresholds of
    // catch rates taken from `calibration`, and with `shadow` its own sounds' settings.
    std::pair<RoviroRecognizerSettings, RoviroSoundMap<RoviroSoundSettings>> shadowSettings(
        const std::optional<RoviroCalibration>& calibration, const std::optional<ShadowModelRef>& shadow);
    void invalidateShadowComparison();
    // A shadow detection that opens a hold when its sound lasts; nothing else changes here.
    void handleShadowDetection(const RoviroDetection& detection, double at, const Uuid& generation);
    // Ties the live and shadow workers' reports of the current generation to the comparator.
    void bindShadowComparison();
    void handleShadowOutcome(const ShadowPairing::Result& result);
    void handleShadowActivity(const RoviroSoundActivity& activity, double at, const Uuid& generation);

public:
    // Silent shadows (BurlixControllerSilentShadows.cpp), main actor. They run only while a
    // shadow model is configured and report to the shadow day logs only.
    // The silent models to run: the stored keys that parse, without the shadow model, the live
    // model and repeats; empty without a shadow model.
    std::vector<ShadowModelRef> wantedSilentShadows();
    // Stops the silent shadows no longer wanted, makes the new ones, and hands every one the
    // power scale, the dip switch and the live settings; configures those not yet configured
    // once the capture's sample rate is known. Called before `bindShadowComparison()`.
    void syncSilentShadows();
    // Ties every silent shadow's worker and comparator to the current generation;
    // `onAudioGap` is the main comparison's gap recovery.
    void bindSilentShadows(std::function<void(const Uuid&)> onAudioGap);
    // The sounds a silent shadow is compared on: its own labels that the live model recognises
    // now, without either model's nothing-labels.
    std::set<std::string> comparedSounds(const SilentShadow& shadow);
    // One result of the silent model titled `model`: a day-log record, and for a live-only
    // result the live clip's path once that clip is saved.
    void handleSilentShadowOutcome(const ShadowPairing::Result& result, const std::string& model);
    // A shadow model's name in day logs, clip names and notes.
    static std::string shadowOutputTitle(const ShadowModelRef& ref);
    // The live model as a shadow reference (none: the trained slot holds no nameable model).
    std::optional<ShadowModelRef> liveShadowRef() const;
    // The library's active model name, for a trained live model (none: no library).
    std::function<std::optional<std::string>()> activeLibraryModelName;
    // Where shadow results are recorded (empty: the shared shadow day log).
    std::function<void(const std::string& model, bool primary, const std::string& live,
                       const ShadowPairing::Result& result, std::chrono::system_clock::time_point when)>
        recordShadowDay;
    std::function<void(const std::string& model, const std::string& sound, double uptime,
                       ShadowPairing::Outcome outcome, const std::string& day, const std::filesystem::path& clip)>
        attachShadowDay;
    // The silent shadow set behind listening, none when listening has none.
    SilentShadowSet* silentShadowSet() const;

    // Shadow configuration (BurlixControllerShadowConfiguration.cpp), main actor.
    // The live model's title, and the scoreboard's pair key: live title, " → ", shadow title
    // (none without a shadow model).
    std::string liveModelName() const;
    std::optional<std::string> shadowPairKey() const;
    // What a new shadow key sets in motion once stored: a new generation, the pair's scoreboard,
    // and while capture runs the worker's model, bucket and loader, then a refresh.
    void shadowModelKeyChanged();
    // Where scoreboards are loaded and saved, the shadow day log and the journal of
    // disagreement notes; the process's own when null.
    ShadowScoreboardStore* shadowScoreboards = nullptr;
    ShadowDayLog* shadowDayLog = nullptr;
    PersistenceJournal* shadowJournal = nullptr;

    // Shadow outcomes (BurlixControllerShadowOutcomes.cpp), main actor.
    // A disagreement waiting for its clip; held only by the closures that wait.
    struct ShadowDisagreement {
        std::string pair;
        std::string liveModel;
        std::string shadowModel;  // the output title
        ShadowPairing::Result result;
        Clock::Date when;
        std::string day;
    };
    // The live detections' clips by sound and time, for live-only disagreements.
    ShadowCaptureLedger liveShadowCaptures;
    // Every clip completion the shadow comparison waits for reaches the main actor through here;
    // the shutdown drains it before it offers its last cards.
    const std::shared_ptr<ShadowCompletionQueue> shadowCompletions = ShadowCompletionQueue::make();
    // A live detection's capture ended (any thread): the ledger learns of it on the main actor,
    // through `shadowCompletions`. The second form serves capture paths that hold the controller
    // only weakly and must not keep it alive on their thread.
    void completeLiveShadowCapture(const std::string& sound, double at, std::optional<SavedPop> clip);
    static void completeLiveShadowCapture(const std::weak_ptr<BurlixController>& controller,
                                          ShadowCompletionQueue& completions, const std::string& sound, double at,
                                          std::optional<SavedPop> clip);
    void captureShadowSound(const ShadowPairing::Result& result, const ShadowModelRef& model, const std::string& day);
    void finishShadowDisagreement(const ShadowDisagreement& disagreement, const SavedPop& clip);
    void awaitShadowCheckpoint();
    // Shows the admitted board of `pair` when it is still the current pair. The second form
    // waits first until the journal's checkpoint leaves nothing behind (asked again every
    // `shadowCheckpointRetrySeconds`); one such wait runs at a time, for every pair noted meanwhile.
    void showAdmittedShadowBoard(const std::string& pair);
    void showAdmittedShadowBoardAfterCheckpoint(const std::string& pair);
    static constexpr double shadowCheckpointRetrySeconds = 1;
    std::set<std::string> shadowBoardsAwaitingCheckpoint;
    bool shadowCheckpointWaiting = false;
    // The journal checkpoint that wait asks (`done` gets the intents left); unset: the shared
    // journal's.
    std::function<void(std::function<void(std::int64_t)>)> shadowJournalCheckpoint;
    // The process's one queue of disagreement clips' direct metadata writes (utility work, never
    // the main actor's); the shutdown waits for it to drain.
    static SerialQueue& shadowMetadataQueue();

private:
    std::map<std::string, ShadowCompositeDefinition> modelCompoundDefinitions_;
    // The counters the intake's published values count in (the CPU ledger's when none is given).
    static PublicationCounters& intakeCounters(const Collaborators& collaborators);

public:
    // Device tuning (BurlixControllerDevices.cpp), on the main actor: the input's power scale and
    // the room-relative dip handed to every native worker, the defaults observer's action, and
    // hissing held after a completed hiss sequence turned into "extend" requests to dictation.
    // Hands the current input's gate-offset scale to the live, shadow and silent shadow workers
    // when it differs from the one last sent.
    void syncPowerScale();
    // The same for the "roomRelativeDip" switch.
    void syncRoomRelativeDip();
    // What a change of the user defaults sets in motion: the speech-frames power, the power scale,
    // the dip, the harvest and quiet-boost caches and whether harvesting needs the native model.
    void userDefaultsChanged();
    // One frame of the template hiss recogniser and whether it completes a hiss sequence: lights
    // the hiss light and banks the hissed time, sending it as an extension when none is in flight.
    void handleKorvathHissExtend(const HissDetectorFrame& frame, bool sequenceComplete);
    float powerScaleSent = 1;
    bool roomRelativeDipSent = false;
    double hissExtendBanked = 0;     // seconds of utterance not yet asked for
    bool hissExtendInFlight = false;
    double hissExtendSentAt = 0;     // uptime of the last extension request
    // Sends one "extend" request with a deadline (uptime) and seconds; false when refused.
    // Empty: the dictation application's socket under the home folder.
    std::function<bool(double deadline, double seconds, std::function<void()> completion)> sendHissExtension;

    // Hiss frames and the hiss scroll preview (BurlixControllerHiss.cpp), main actor.
    // Forgets the hiss sequence as of now (older hiss starts no longer count) and the banked
    // extension.
    void resetKorvathHissSequence();
    // Whether the hiss may act: always with a single call; otherwise a start counts toward the
    // hiss sequence (its window and cooldown) and the answer holds from the start that completes
    // it until the hiss stops.
    bool korvathHissSequenceComplete(std::optional<HissTransition> transition, double detectedAt);
    // Shows the hiss scroll's cursor cue for a started hiss while scrolling is on.
    void handleKorvathHissCursor(std::optional<HissTransition> transition, bool scrollEnabled);
    // What a template hiss frame drives, bound to this controller (held weakly: nothing happens
    // once it is gone).
    std::shared_ptr<Intake::HissFrameHandling> hissFrameHandling();
    // Scrolls at speed 0.35 for a quarter of a second with the current scroll settings.
    void previewHissScroll();
    std::optional<DelayedWorkId> hissScrollPreviewTask;  // the pending stop of the preview
    // The collaborators' uptime as a clock (alive as long as the controller).
    const Clock& uptimeClock() const { return *uptimeClock_; }

    // Lid-microphone check (BurlixControllerLidMic.cpp), main actor.
    // Installs the badge's fix and checks now and every 5 s.
    void startLidMicCheck();
    // Decides the microphone warning for the running capture and shows a changed one.
    void checkLidMic();
    // The badge's click: makes the suggested input the system default (when it names one that
    // exists), follows the system default from now on and checks again a second later.
    void fixLidMic();
    std::unique_ptr<Timer> lidMicTimer;
    // The description of the captured device, kept per device.
    std::optional<std::pair<audio::DeviceID, InputDevice>> lidMicDescribedDevice;

public:
    // Cursor cue styles and their preview (BurlixControllerCues.cpp), main actor.
    // The style in force for a target: off for a blocker-only sound; for a held sound the
    // target's default, with a pulse or bell ring turned off (stored choices do not count);
    // else the stored choice while the target offers it, else the default.
    CursorCueStyle cursorCue(const CursorCueTarget& target) const;
    // Stores a choice the target offers and that differs from the one in force, cancelling a
    // preview of that target first.
    void setCursorCue(CursorCueStyle style, const CursorCueTarget& target);
    // After 0.6 s shows the target's cue at the pointer without acting (the pop click's as a
    // template pop's ripple without a signal); a new request restarts the pause, and a style
    // changed meanwhile shows nothing.
    void previewCursorCue(const CursorCueTarget& target);
    // Whether a cursor-cue preview is waiting.
    bool isPreviewingCursorCue() const { return cursorPreviewTask != nullptr; }

private:
    // Cancels the waiting preview when it is for `target`.
    void cancelCursorPreview(const CursorCueTarget& target);
    // Draws a cursor cue at the pointer through the on-screen cues; `off` draws nothing.
    void showCursorVisual(CursorCueStyle style);
    // The waiting preview (set to true when cancelled) and the target last asked for.
    std::shared_ptr<bool> cursorPreviewTask;
    std::optional<CursorCueTarget> cursorPreviewTarget;

public:
    // Held-sound cue styles and their preview (BurlixControllerHeldCue.cpp), main actor.
    // The style in force: off for a blocker-only sound, else the stored style when it is one,
    // else the sound's default.
    HeldSoundCueStyle heldSoundCue(const RoviroSound& sound) const;
    // Stores a continuous sound's style (a changed one only), hiding its cue first.
    void setHeldSoundCue(HeldSoundCueStyle style, const RoviroSound& sound);
    // Shows the sound's cue from 0.6 s to 2.6 s after the call; a new preview restarts it.
    void previewHeldSoundCue(const RoviroSound& sound);
    // Cancels a running preview and hides any held cue.
    void stopHeldSoundCue();
    // Whether a held-cue preview is running.
    bool isPreviewingHeldSoundCue() const { return heldPreviewTask != nullptr; }

private:
    // Cancels a running held-cue preview silently (the canceller hides the cue).
    void cancelHeldPreview();
    // One refresh of the preview `cancelled` belongs to: shows the cue and schedules the next,
    // or after the last hides it.
    void continueHeldPreview(const std::shared_ptr<bool>& cancelled, const RoviroSound& sound, HeldSoundCueStyle style,
                             int index);
    // The running preview: set to true when cancelled.
    std::shared_ptr<bool> heldPreviewTask;

public:
    // Partner lookback of horse-call doubles (BurlixControllerPartner.cpp), on the main actor.
    // How the two rules compared for one heard horse call.
    using PartnerOutcome = PartnerShadowTally::Outcome;
    // Where comparisons go: the tally of outcomes per day, and the clips of disagreements kept
    // with their details. Without one nothing is counted or kept.
    struct PartnerComparisonSinks {
        std::function<void(PartnerOutcome outcome, const PartnerLookback::Report& report, Clock::Date at,
                           const std::string& liveRule, const PartnerLookbackSettings& settings)>
            tally;
        std::function<void(const RoviroSound& sound, Clock::Date detectedAt, const json::Value& details)> shadowDouble;
    };
    PartnerComparisonSinks partnerComparisons;
    // The horse call's partner sequence.
    PartnerSequence partnerSequence;
    // Waits until the recogniser and the detection barrier caught up through a time, then answers
    // on the main actor; made once, holding the controller weakly.
    std::function<void(double through, std::function<void(bool)> done)> waitForPartnerAdvance;
    // Compares the baseline and the lookback rule for the call at `at`.
    void comparePartner(const PartnerLookback::Report& report, double at);
    // Whether a partner frame at `frameAt` may count, from snapshots taken now.
    PartnerSequence::PartnerPredicate partnerPredicate();

    // Compound sounds (BurlixControllerCompounds.cpp), on the main actor.
    // The identity of the configurations last handed to the native worker.
    Uuid liveCompoundGeneration = Uuid::random();
    // The raw frames of the last 8 s, by frame time.
    std::map<double, NativeRoviroRecognizer::RawFrame> compoundFrameHistory;
    // The definitions in force: per model compound, in name order, the user's own definition
    // from the sound's settings, else the model's.
    std::vector<ShadowCompositeDefinition> compoundDefinitions() const;
    // The live configuration of one definition; none when it is invalid for the model's labels,
    // not recognised now or does not fit the capture history.
    std::optional<ShadowCompositeConfiguration> liveCompoundConfiguration(const ShadowCompositeDefinition& definition) const;
    // One frame's compound and component detections from the native worker.
    void handleLiveCompoundFrame(const std::vector<ShadowCompositeDetection>& detections,
                                 const NativeRoviroRecognizer::RawFrame& frame, const Uuid& generation);
    // The worker reset its compound detectors: the state of that generation goes.
    void liveCompoundsUnavailable(const Uuid& generation);
    // The model name a live compound capture carries.
    std::string activeModelName() const;
    // Empties the claims, the frame history and the held component actions (dropped, not run).
    void clearCompoundState();
    // Opens the ticket of an accepted compound or component detection, registers it and asks
    // the clip pipeline for its clip (nothing without a capture intake).
    void captureCompoundDetection(const ShadowCompositeDetection& detection);

public:
    // Missed calls (BurlixControllerMissedCall.cpp), main actor. One request is asked (the press
    // notice, for the hot key's road), prepared (the capture worker cuts the last seconds under a
    // token), committed (the full clip saved in a new folder of the day's "Missed" and tagged
    // "Missed"), explained one at a time on the missed-call queue (candidate clips, the first
    // log line, a notice), settled (horse calls still being filed, up to 8 s) and revealed (the
    // second log line, the file manager). Notices stand 26 pixels above the pointer.
    //
    // `done` runs exactly once, on the main actor: (null, null) when nothing was saved, else the
    // saved full clip and the explanation (null when rescoring failed).
    using MissedCallDone = std::function<void(const SavedPop* saved, const MissedCallLocator::Explained* explained)>;
    // A save held for a passing cause (a full disk): the cause's name ("disk-full", ...) and the
    // folder the full clip will be saved in (empty when none was chosen yet). Called at most once,
    // on the main actor, before `done`, which still follows once the save ends; the road logs
    // the hold (`MissedCall::heldLine`) whether or not one is given.
    using MissedCallHeld = std::function<void(const std::string& reason, const std::filesystem::path& folder)>;
    struct PreparedMissedCall {
        Uuid token;
        Clock::Date pressed;
        double seconds = 0;
    };
    // The hot key's, the menu's and the socket's one-step capture: the press notice, then
    // prepare and commit (announced).
    void recordMissedCall(MissedCallDone done = {}, MissedCallHeld held = {});
    // Prepare only; nothing shown or logged. `done` (main actor) gets the token, the press and
    // the lookback, or none when no audio could be cut.
    void prepareMissedCall(std::function<void(std::optional<PreparedMissedCall>)> done);
    // Commits a prepared token; `announced`: the press notice was shown for this call, so the
    // save shows none.
    void commitMissedCall(const Uuid& token, bool announced, MissedCallDone done = {}, MissedCallHeld held = {});
    // Drops a prepared capture without passing through the rest of the road; `done` (main actor)
    // says whether one was removed.
    void discardMissedCall(const Uuid& token, std::function<void(bool)> done);

    // What the missed-call road reads and runs besides the collaborators; the program's by
    // default, replaced by tests.
    struct MissedCallServices {
        std::function<double()> lookbackSeconds;  // 1 ... 8 s
        std::function<bool()> opensFolder;
        const Clock* clock = nullptr;  // the wall clock of presses and timing marks
        // Adds the tag "Missed" to a full clip; a failure is ignored. Off the main actor.
        std::function<void(const std::filesystem::path& clip)> tagMissed;
        // Rescores the full clip into candidate clips; none when it cannot be rescored.
        std::function<std::optional<MissedCallLocator::Explained>(const SavedPop&)> writeCandidates;
        // The horse calls saved in a window, waiting up to `settle` seconds for them to settle.
        std::function<std::vector<std::filesystem::path>(Clock::Date from, Clock::Date to, double settle)>
            heardHorseCalls;
        std::function<bool(const std::filesystem::path&)> exists;
        // Runs the explanation step: the missed-call queue, one call at a time in commit order.
        std::function<void(std::function<void()>)> explain;
        static MissedCallServices standard();
    };
    MissedCallServices missedCalls = MissedCallServices::standard();

private:
    // The continuation of a commit, on the thread the worker answers on.
    static void finishMissedCallCommit(const std::weak_ptr<BurlixController>& weak, const MissedCallServices& services,
                                       const SavedPop* saved, Clock::Date pressed, double seconds, bool announced,
                                       Clock::Date started, MissedCallDone done);
    // Shows a missed-call notice at the pointer through the on-screen cues; none without them.
    void showMissedCallNotice(const MissedCall::Notice& notice);
};


}  // namespace burlix
