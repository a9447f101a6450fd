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
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Burlix/audio/KorvathHissDetector.h"
#include "Burlix/audio/RecognizerTimingTracker.h"
#include "Burlix/controller/AudioBufferSize.h"
#include "Burlix/controller/BurlixControllerIntake.h"
#include "Burlix/controller/BurlixPreferences.h"
#include "Burlix/controller/ControllerPorts.h"
#include "Burlix/controller/SpeechGate.h"
#include "Burlix/persistence/ShadowScoreboard.h"
#include "BurlixCore/recognizer/PartnerLookback.h"
#include "BurlixCore/recognizer/PopDetectorSettings.h"
#include "BurlixCore/recognizer/PopEventSource.h"
#include "BurlixCore/recognizer/RoviroSpeechGate.h"
#include "BurlixCore/sound/RoviroModelChoice.h"
#include "BurlixCore/sound/RoviroRecognizerSettings.h"
#include "BurlixCore/sound/RoviroSound.h"
#include "BurlixCore/sound/RoviroSoundSettings.h"
#include "Platform/Published.h"
#include "Platform/UserDefaults.h"

namespace burlix {

// The one-line status of the pop guards on the pop page. Each write publishes the text and
// counts it under "RoviroGuardStatus.text". Main actor.
class RoviroGuardStatus {
public:
    explicit RoviroGuardStatus(PublicationCounters& counters);
    Published<std::string> text;
};

class BurlixController : public std::enable_shared_from_this<BurlixController> {
public:
    // When pops are offered as verdict cards.
    enum class PopCards { off, whenStill, always };
    static std::string_view rawValue(PopCards cards);
    static std::span<const PopCards> allPopCards();
    // Exactly "off", "whenStill" or "always"; any other text gives none.
    static std::optional<PopCards> popCardsFromRawValue(std::string_view text);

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
    };

    // Reads every stored setting, gives every property its first value and installs the
    // handlers (Construction). Never fails; every pointer must be set and outlive the controller.
    static std::shared_ptr<BurlixController> make(Collaborators collaborators);
    ~BurlixController();
    BurlixController(const BurlixController&) = delete;
    BurlixController& operator=(const BurlixController&) = delete;

    // --- published state, in declaration order (gaps: properties other work adds) ---
    Published<bool> isEnabled;
    Published<bool> isRoviroEnabled;
    Published<RoviroModelChoice> roviroModel;
    Published<RoviroSoundMap<RoviroSoundSettings>> roviroSoundSettings;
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
    Published<AudioBufferSize> audioBufferSize;
    Published<std::optional<std::int64_t>> actualAudioCallbackFrames;
    Published<std::optional<double>> audioInputSampleRate;
    Published<RecognizerTimingSummary> recognizerTimingSummary;
    Published<PopDetectorSettings> settings;
    Published<double> falsePositiveBadgeSeconds;
    Published<PopCards> popCards;
    Published<double> popCardStillSeconds;
    Published<RoviroRecognizerSettings> nativeRoviroSettings;
    Published<HissDetectorSettings> hissSettings;
    Published<std::vector<std::string>> silentShadowKeys;
    Published<std::optional<std::string>> shadowModelKey;
    Published<bool> partnerLookbackLive;
    Published<PartnerLookbackSettings> partnerLookbackSettings;
    Published<ShadowScoreboard> shadowScoreboard;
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
    Published<std::vector<std::string>> micSiblingNames;
    Published<std::optional<std::string>> micSiblingPrimaryUID;

    RoviroGuardStatus& guardStatus() { return guardStatus_; }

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
    void setAudioBufferSize(AudioBufferSize size);
    std::string actualAudioCallbackText() const;

    // --- state the listening and detection work sets (main actor) ---
    bool hasStarted = false;
    bool isShuttingDown = false;
    bool isNativeRoviroListening = false;
    bool isNativeRoviroUnavailable = false;
    bool isCapturing = false;  // an input capture is running
    std::optional<bool> roviroEnabledBeforeRunaway;
    std::uint64_t hissExtendBanked = 0;

    // The template hiss sequence: calls pending, blocked until, last start (uptime seconds).
    struct HissSequence {
        std::vector<double> calls;
        double blockedUntil = -std::numeric_limits<double>::infinity();
        double lastStart = -std::numeric_limits<double>::infinity();
        bool isActive = false;
    };
    const HissSequence& korvathHissSequence() const { return hissSequence_; }

    // --- operations of later work that these effects call (defined where that work lands) ---
    void startCapture();
    void audioCaptureFailed(const std::string& reason);
    bool needsNativeRoviroModel() const;
    void updateNativeRoviroModel(bool wasNeeded, bool retryIfUnavailable);
    void refreshShadow();
    void refreshLiveCompounds(bool force);
    void applyRoviroGate(bool wasNeeded);
    void handActiveSoundSettingsToWorker();
    void resetSoundSequence(const RoviroSound& sound);
    // Every sound with a counted or a pending sequence.
    std::vector<RoviroSound> soundsWithSequences() const;
    void clearInsertSendState();
    void applyActiveModelSettings(bool force);
    void updateSpeechLight(bool wasNeeded);
    void updateHeldVisual();
    void clearHissTelemetry();
    void powerScaleAndHarvestSync();
    RoviroSoundSettings settingsFor(const RoviroSound& sound) const;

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

    Collaborators collaborators_;
    RoviroGuardStatus guardStatus_;
    RecognizerTimingTracker timingTracker_{0.125, 0.05};
    HissSequence hissSequence_;

    // What the native worker last received as its speech-frames power: nothing yet, an
    // absent threshold (none inside), or a threshold.
    std::optional<std::optional<float>> speechFramesPowerSent_;
    std::optional<UserDefaults::ObserverToken> defaultsObserver_;

public:
    // Intake: recogniser reports reaching the controller (BurlixControllerIntake*.cpp).
    std::uint64_t audioCaptureGeneration = 0;  // +1 on every stop of capture
    double roviroModelChangedAt = -std::numeric_limits<double>::infinity();  // uptime of the last model change
    // Detection handling and the other main-actor services the intake hands reports to; reports
    // that need it are marked handled at once while it is absent.
    std::shared_ptr<DetectionHandling> detectionHandling;
    // The last 12 template pops' signals, oldest first.
    Published<std::vector<PopVisualizationSignal>> recentSignals{{}, "BurlixController.recentSignals",
                                                                 intakeCounters(collaborators_)};
    void takeTemplatePop(TemplatePopHop hop);
    void takeNativeDetection(NativeDetectionHop hop);

private:
    // The counters the intake's published values count in (the CPU ledger's when none is given).
    static PublicationCounters& intakeCounters(const Collaborators& collaborators);
};

}  // namespace burlix
