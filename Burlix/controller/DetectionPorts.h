#pragma once
// The narrow faces of what detection handling calls and does not own: capture tickets, the
// detection barrier, the detection history with the trigger log and the clip-metadata log, the
// catch-up stack, pointer activity, the context guard's speech check, the echo guard, the clip
// worker's sequence filing, the native worker's queries and the on-screen cues here, and the
// action performer beside the actions (ActionPorts.h). The real objects implement them (or an
// adapter over them does); tests hand in fakes. Every call is made on the main actor unless its
// comment says otherwise.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Burlix/actions/ActionPorts.h"
#include "Burlix/actions/CursorCueStyle.h"
#include "Burlix/controller/PopVisualizationSettings.h"
#include "BurlixCore/clips/SequenceClipSounds.h"
#include "BurlixCore/recognizer/CompoundDetector.h"
// The recogniser has a method named `emit`, which Qt's keyword macro of that name would break in
// the window code that includes this header after Qt's.
#pragma push_macro("emit")
#undef emit
#include "BurlixCore/recognizer/NativeRoviroRecognizer.h"
#include "BurlixCore/recognizer/PopEventSource.h"
#pragma pop_macro("emit")
#include "BurlixCore/recognizer/RoviroLiveSampler.h"
#include "BurlixCore/recognizer/RoviroSpeechGate.h"
#include "BurlixCore/sound/RoviroModelChoice.h"
#include "BurlixCore/sound/RoviroSound.h"
#include "BurlixCore/sound/RoviroSoundAction.h"
#include "BurlixCore/sound/RoviroSoundSettings.h"
#include "BurlixCore/sound/ShadowCompositeConfiguration.h"
#include "Platform/Clock.h"
#include "Platform/InputEvents.h"
#include "Platform/Json.h"
#include "Platform/Uuid.h"

namespace burlix {

class MainThreadSections;
class RecorderActivity;

// One detection as the detection history and the trigger log receive it.
struct DetectionRecordFields {
    std::optional<Uuid> detectionID;  // none for a history record: the ticket or the store supplies it
    std::string sound;
    Clock::Date detectedAt;
    float confidence = 0;
    float power = 0;
    std::string model;  // raw value of the model choice
    std::string outcome;
    std::optional<std::string> reason;
    std::optional<double> mouseIdleSeconds;
    std::optional<std::map<std::string, double>> blockerAges;  // history records only
    std::optional<double> latencySeconds;                      // history records only
    std::optional<std::int64_t> shadowModelsRunning;           // history records only
    std::optional<std::string> clipPath;                       // the saved clip's audio, when one was
    bool operator==(const DetectionRecordFields&) const = default;
};

// A Finder tag as a clip's verdict carries it.
struct ClipTag {
    std::string name;
    int colour = 0;
    bool operator==(const ClipTag&) const = default;
};

// A capture ticket: follows one detection from recognition to saved clip. Guards itself.
class DetectionTicket {
public:
    virtual ~DetectionTicket() = default;
    virtual Uuid id() const = 0;
    virtual std::string model() const = 0;
    virtual std::optional<std::string> modelName() const = 0;
    // The card state becomes {offered, reason} and is journaled.
    virtual void disposition(bool offered, const std::optional<std::string>& reason) = 0;
    // Stores and journals the record, with the ticket's id, date and model name.
    virtual void record(DetectionRecordFields record) = 0;
    // Marks the action begun and submits its state durably; `done` (any thread) gets whether it
    // was recorded.
    virtual void beginAction(std::function<void(bool recorded)> done) = 0;
    // Under the ticket's lock: the action becomes {result, tag, utterance}, it is marked begun
    // and its state is journaled.
    virtual void settleAction(const std::string& result, const std::optional<ClipTag>& tag,
                              const std::optional<std::string>& utteranceID) = 0;
};

// The detection barrier: sequence numbers of detections sent to and handled by the main actor.
class DetectionBarrierPort {
public:
    virtual ~DetectionBarrierPort() = default;
    // The highest number handed out (under the barrier's lock). Any thread.
    virtual std::int64_t sent() const = 0;
    // `done(true)` once every detection through `number` is handled, else `done(false)` after
    // `timeout` seconds. Any thread; `done` runs on any thread.
    virtual void whenHandled(std::int64_t number, double timeout, std::function<void(bool)> done) = 0;
};

// Where records and clip metadata of handled detections go.
class DetectionJournalPort {
public:
    virtual ~DetectionJournalPort() = default;
    // Detection history: a fresh id when it has none, trigger log, journal "detection-history".
    virtual void recordHistory(DetectionRecordFields record) = 0;
    // The trigger log alone (detections that keep no history).
    virtual void sendToTriggerLog(DetectionRecordFields record) = 0;
    // The false-positive log's sequence fields of one call (filtered by the metadata allow-list).
    virtual void recordSequence(const std::string& sound, Clock::Date detectedAt, const json::Value& fields) = 0;
    // A deferred clip mutation carrying only whether the card was offered.
    virtual void queueOffered(const std::string& sound, Clock::Date detectedAt, bool offered) = 0;
    // A deferred clip mutation tagging a call "Canceled speech" (colour 1) with the action text.
    virtual void queueCanceledSpeech(const std::string& sound, Clock::Date detectedAt, const std::string& action) = 0;
};

// One verdict card as the catch-up stack receives it. `buttons` holds verdict raw values
// ("true_positive", "false_positive", "missed_double", "unsure", "false_double").
struct VerdictCard {
    struct MemberIdentity {
        Clock::Date detectedAt;
        std::optional<std::string> model;
        std::optional<std::string> modelName;
        std::optional<Uuid> detectionID;
        std::optional<double> detectedAtSeconds;  // seconds since 1970
        bool operator==(const MemberIdentity&) const = default;
    };
    std::string sound;
    Clock::Date detectedAt;
    std::optional<float> confidence;
    std::vector<std::string> buttons;
    std::optional<std::string> note;
    std::string model;
    std::optional<std::string> timing;
    std::optional<std::string> progress;
    std::optional<std::int64_t> calls;
    std::optional<std::vector<Clock::Date>> sequenceDetections;
    std::optional<std::string> modelName;
    std::optional<Uuid> detectionID;
    std::optional<double> detectedAtSeconds;
    std::optional<std::vector<MemberIdentity>> sequenceIdentities;
    std::optional<double> idleSeconds;
    bool operator==(const VerdictCard&) const = default;
};

class VerdictCardStack {
public:
    virtual ~VerdictCardStack() = default;
    // Files the card durably (journal kind "review-offer"); `didAdmit` runs on the main actor.
    virtual void pushDurably(VerdictCard card, std::function<void(bool admitted)> didAdmit) = 0;
    // Gives the card (or pending offer) of `sound` detected near `near` the note; true when one
    // took it. A stack without cards to note answers false.
    virtual bool annotate(const std::string& /*sound*/, Clock::Date /*near*/, const std::string& /*note*/) {
        return false;
    }
};

// The pointer and keyboard idle monitor.
class PointerActivityPort {
public:
    virtual ~PointerActivityPort() = default;
    // Uptime of the newest pointer sample; none before the first.
    virtual std::optional<double> lastPoll() const = 0;
    // `then` runs on the main actor after the next sample.
    virtual void waitForSample(std::function<void()> then) = 0;
    // Pointer idle time at `at`, at least as long as the samples show.
    virtual double idleSecondsAtLeast(double at) const = 0;
    // Pointer and keyboard idle time at `at`, when known.
    virtual std::optional<double> inputIdleSeconds(double at) const = 0;
    virtual std::optional<double> idleSeconds(double at) const = 0;
};

// The context guard's voice-activity check: under the guard's lock, with its own clock.
class SpeechActivityGate {
public:
    virtual ~SpeechActivityGate() = default;
    virtual bool shouldGateSpeech(double detectedAt, double tail) = 0;
    // The same question about a moment already past, answered from the speech history.
    virtual bool shouldGateHistoricalSpeech(double detectedAt, double tail) = 0;
};

// The echo guard of the computer's own output.
class OutputEchoCheck {
public:
    virtual ~OutputEchoCheck() = default;
    virtual bool isActive(double at) const = 0;
    // Decides on the guard's queue; `completion(ignore)` runs there.
    virtual void check(const std::string& label, double at, std::function<void(bool ignore)> completion) = 0;
    // Whether the output carried the label then (a recorded echo decision, or evidence), without
    // waiting. Takes the guard's lock.
    virtual bool heard(const std::string& label, double at) const = 0;
};

// The clip pipeline's worker, as far as sequences and held sounds go. Every call hands work to
// its queue and returns.
class SequenceClipWorker {
public:
    virtual ~SequenceClipWorker() = default;
    virtual void fileSequence(SequenceFiling filing) = 0;
    virtual void releaseSequenceCaptures(const std::string& sound, std::vector<double> triggerUptimes) = 0;
    virtual void endHeld(const std::string& sound) = 0;
    // Files the clip of a lone horse call through the extension staging (with the audio after
    // the call, read from the worker's history, when the user asks for it).
    virtual void fileLoneHorseCall(const std::string& sound, double first, Clock::Date detectedAt, double window) = 0;
};

// The live native worker's queries and the settings it is handed.
class NativeJudging {
public:
    struct SpeechFrame {
        double at = 0;
        float probability = 0;
        float power = 0;
    };
    virtual ~NativeJudging() = default;
    // `done` (any thread) once the model judged audio through `through`, false at the timeout.
    virtual void whenJudged(double through, double timeout, std::function<void(bool)> done) = 0;
    // The speech frames of [from, to]; nothing when they did not arrive within `timeout`.
    // `done` runs on any thread.
    virtual void speechFrames(double from, double to, double timeout,
                              std::function<void(std::optional<std::vector<SpeechFrame>>)> done) = 0;
    virtual void updateSoundSettings(const RoviroSoundMap<RoviroSoundSettings>& settings) = 0;
    virtual void setLiveMonitoringEnabled(bool enabled) = 0;
    // Starts or stops the live model.
    virtual void setEnabled(bool enabled) = 0;
    // The model speech gate published to the speech-gate feed; none switches it off.
    virtual void setSpeechGate(const std::optional<RoviroSpeechGateSettings>& settings) = 0;
    // Whether the cluck recogniser runs (a worker without one ignores it).
    virtual void setCluckEnabled(bool) {}
    // Which sound's frames are plotted (none: no sound), and whether the cluck's are.
    virtual void setSoundVisualization(const std::optional<RoviroSound>&) {}
    virtual void setCluckVisualizationEnabled(bool) {}
    // Makes `choice` the worker's model: closes its audio mailbox at once, so no audio of the old
    // model is queued, then on its queue drops the loaded model when the choice differs or
    // `reload`, takes the settings and switches recognition as `enabled` says.
    virtual void selectModel(RoviroModelChoice, bool /*enabled*/, const RoviroSoundMap<RoviroSoundSettings>&,
                             bool /*reload*/) {}
    // Installs the live compounds under `generation` on the worker's queue; from then on each
    // frame's compound and component detections reach `onFrame`, and every reset of the
    // compound detectors `onUnavailable`, both on the worker's queue. A worker without compound
    // detection ignores it.
    using LiveCompoundFrame = std::function<void(const std::vector<ShadowCompositeDetection>&,
                                                 const NativeRoviroRecognizer::RawFrame&, const Uuid&)>;
    virtual void setLiveCompounds(std::vector<ShadowCompositeConfiguration> /*configurations*/, const Uuid& /*generation*/,
                                  LiveCompoundFrame /*onFrame*/, std::function<void(const Uuid&)> /*onUnavailable*/) {}
};

// How a recognised sound shows on screen: its cursor cue or pop ripple, the call timer and the
// speech light. It only draws: the controller chooses the cue (`cursorCue(for:)`) and drives the
// held cue through its held-visual display. (The live monitor and the speech power meter are the
// controller's own state.)
class DetectionCues {
public:
    enum class TimerPlacement { abovePointer, besideCard };
    virtual ~DetectionCues() = default;
    // A cursor cue at the pointer; `off` shows nothing.
    virtual void showCursorVisual(CursorCueStyle style) = 0;
    // The ripple of a pop that clicks, at the pointer and kept on its screen.
    virtual void showPopRipple(PopEventSource source, const PopVisualizationSettings& settings,
                               const PopVisualizationDynamics& dynamics) = 0;
    virtual void showCallTimer(const std::string& main, const std::string& detail, bool success,
                               TimerPlacement placement) = 0;
    virtual void showSpeechLight(bool shown) = 0;
    // Live frames for the speech light, with its hold after speech ends (seconds).
    virtual void updateSpeechLight(const RoviroLiveFrame& frame, double at, double hold) = 0;
    // A short notice in the call-time pill (`title` in the success or failure colour, then
    // `detail`) standing on `at`, a point in global screen coordinates (y down); without a point
    // where the pill stands without one. Where there is no screen, nothing.
    virtual void showNotice(const std::string& title, const std::string& detail, bool success,
                            std::optional<ScreenPoint> at) = 0;
};

// Everything detection handling is handed; any pointer may be null, and that service then does
// nothing (no card, no record, no cue, no action).
struct DetectionServices {
    DetectionBarrierPort* barrier = nullptr;
    DetectionJournalPort* journal = nullptr;
    VerdictCardStack* cards = nullptr;
    PointerActivityPort* pointer = nullptr;
    SpeechActivityGate* speechActivity = nullptr;
    OutputEchoCheck* outputEcho = nullptr;
    SequenceClipWorker* clipWorker = nullptr;
    NativeJudging* nativeWorker = nullptr;
    DetectionCues* cues = nullptr;
    ActionPerformer* performer = nullptr;
    MainThreadSections* watch = nullptr;
    RecorderActivity* recorder = nullptr;  // the process's recorder state when null
    // How many shadow models listen (the shadow worker and the silent set).
    std::function<std::int64_t()> shadowModelsRunning;
};

}  // namespace burlix
