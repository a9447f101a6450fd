#pragma once
// A headless controller for the detection-handling tests: a manual main actor on a fake clock,
// in-memory defaults, the collaborators the controller is built with, and recording fakes of
// every service detection handling calls. The playback guard and recorder state are the real
// ones; each test starts them empty. The fakes' and the fixture's bodies are compiled once, in
// DetectionFixture.cpp (each fake's destructor is its key function, so its virtual functions
// are emitted there only), not again in every batch that includes this header.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/audio/PlaybackGuard.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "tests/Burlix/controller/QuietCollaborators.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"

namespace burlix::detectiontest {

using test::AllowedPermissions;
using test::NoAlert;
using test::NoBridge;
using test::NoCounters;
using test::NoNativeProcessing;
using test::NoPolicy;

// --- the collaborators every controller is built with ---

struct NoGuardSink final : ContextGuardSettingsSink {
    ~NoGuardSink() override;
    void setSettings(const RoviroGuardSettings&) override {}
    void start(std::function<void(const QuennivarSpeechObservation&)>, std::function<void(const std::string&)>) override {}
    void stop() override {}
};
struct NoTemplateWorker final : TemplateProcessing {
    ~NoTemplateWorker() override;
    void update(const PopDetectorSettings&) override {}
    void updateHiss(const HissDetectorSettings&) override {}
    void setNativeDetectionEnabled(bool) override {}
    void setHissDetectionEnabled(bool) override {}
    void prepareMissedCall(double, std::chrono::system_clock::time_point,
                           std::function<void(std::optional<Uuid>)> done) override {
        done(std::nullopt);
    }
    void commitMissedCall(const Uuid&, MissedCallCommitDone done, MissedCallCommitHeld) override { done(nullptr, {}, 0); }
    void discardMissedCall(const Uuid&, std::function<void(bool)> done) override { done(false); }
};
// Each control update as "active|idle <speed> enabled|disabled"; resets counted.
struct RecordingEmitter final : HissScrollEmitting {
    ~RecordingEmitter() override;
    std::vector<std::string> updates;
    int resets = 0;
    void reset() override { ++resets; }
    void handle(bool isActive, float speedLevel, bool isEnabled, const HissScrollSettings&) override {
        updates.push_back(std::string(isActive ? "active " : "idle ") + std::to_string(speedLevel).substr(0, 4) +
                          (isEnabled ? " enabled" : " disabled"));
    }
    void setFailureHandler(std::function<void()>) override {}
};
struct NoLight final : HissLightSwitch {
    ~NoLight() override;
    void setEnabled(bool) override {}
    void hide() override {}
    void update(float) override {}
};
struct NoStack final : CatchUpStackSwitch {
    ~NoStack() override;
    bool shown = true;
    bool isShown() const override { return shown; }
    void setShown(bool value) override { shown = value; }
    void presentIfNeeded() override {}
    void hidePanel() override {}
};

// --- recording fakes of the detection services ---

struct FakeTicket final : DetectionTicket {
    ~FakeTicket() override;
    Uuid ticketID = Uuid::random();
    std::string ticketModel = "standard";
    std::optional<std::string> ticketModelName = std::string("Pop and cluck");
    std::vector<std::pair<bool, std::optional<std::string>>> dispositions;
    std::vector<DetectionRecordFields> records;
    bool beginRecords = true;  // what beginAction answers
    int begins = 0;
    struct Settled {
        std::string result;
        std::optional<ClipTag> tag;
        std::optional<std::string> utteranceID;
    };
    std::vector<Settled> settled;

    Uuid id() const override { return ticketID; }
    std::string model() const override { return ticketModel; }
    std::optional<std::string> modelName() const override { return ticketModelName; }
    void disposition(bool offered, const std::optional<std::string>& reason) override { dispositions.emplace_back(offered, reason); }
    void record(DetectionRecordFields record) override { records.push_back(std::move(record)); }
    void beginAction(std::function<void(bool)> done) override {
        ++begins;
        done(beginRecords);
    }
    void settleAction(const std::string& result, const std::optional<ClipTag>& tag,
                      const std::optional<std::string>& utteranceID) override {
        settled.push_back({result, tag, utteranceID});
    }
};

struct FakeBarrier final : DetectionBarrierPort {
    ~FakeBarrier() override;
    std::int64_t sentCount = 0;
    bool handled = true;
    std::int64_t sent() const override { return sentCount; }
    void whenHandled(std::int64_t, double, std::function<void(bool)> done) override { done(handled); }
};

struct FakeJournal final : DetectionJournalPort {
    ~FakeJournal() override;
    std::vector<DetectionRecordFields> history;
    std::vector<DetectionRecordFields> triggers;
    struct SequenceFields {
        std::string sound;
        Clock::Date at;
        json::Value fields;
    };
    std::vector<SequenceFields> sequences;
    std::vector<std::pair<Clock::Date, bool>> offered;
    std::vector<std::pair<Clock::Date, std::string>> canceled;
    void recordHistory(DetectionRecordFields record) override { history.push_back(std::move(record)); }
    void sendToTriggerLog(DetectionRecordFields record) override { triggers.push_back(std::move(record)); }
    void recordSequence(const std::string& sound, Clock::Date at, const json::Value& fields) override {
        sequences.push_back({sound, at, fields});
    }
    void queueOffered(const std::string&, Clock::Date at, bool wasOffered) override { offered.emplace_back(at, wasOffered); }
    void queueCanceledSpeech(const std::string&, Clock::Date at, const std::string& action) override {
        canceled.emplace_back(at, action);
    }
};

struct FakeCards final : VerdictCardStack {
    ~FakeCards() override;
    std::vector<VerdictCard> pushed;
    bool admits = true;
    void pushDurably(VerdictCard card, std::function<void(bool)> didAdmit) override {
        pushed.push_back(std::move(card));
        didAdmit(admits);
    }
};

struct FakePointer final : PointerActivityPort {
    ~FakePointer() override;
    std::optional<double> poll;
    double idleAtLeast = 100;
    std::optional<double> inputIdle = 7.5;
    std::vector<std::function<void()>> waiters;
    std::optional<double> lastPoll() const override { return poll; }
    void waitForSample(std::function<void()> then) override { waiters.push_back(std::move(then)); }
    double idleSecondsAtLeast(double) const override { return idleAtLeast; }
    std::optional<double> inputIdleSeconds(double) const override { return inputIdle; }
    std::optional<double> idleSeconds(double) const override { return inputIdle; }
};

struct FakeSpeechActivity final : SpeechActivityGate {
    ~FakeSpeechActivity() override;
    bool speaking = false;
    std::vector<std::pair<double, double>> asked;  // (detectedAt, tail)
    bool shouldGateSpeech(double detectedAt, double tail) override {
        asked.emplace_back(detectedAt, tail);
        return speaking;
    }
    std::vector<double> speechHeardAt;  // frame times the history gates
    bool shouldGateHistoricalSpeech(double detectedAt, double) override {
        return std::find(speechHeardAt.begin(), speechHeardAt.end(), detectedAt) != speechHeardAt.end();
    }
};

struct FakeEcho final : OutputEchoCheck {
    ~FakeEcho() override;
    bool active = false;
    std::vector<std::function<void(bool)>> pending;
    std::vector<std::pair<std::string, double>> heardCalls;  // (label, at) judged echoes
    bool isActive(double) const override { return active; }
    void check(const std::string&, double, std::function<void(bool)> completion) override { pending.push_back(std::move(completion)); }
    bool heard(const std::string& label, double at) const override {
        return std::find(heardCalls.begin(), heardCalls.end(), std::pair<std::string, double>{label, at}) != heardCalls.end();
    }
};

struct FakeClipWorker final : SequenceClipWorker {
    ~FakeClipWorker() override;
    std::vector<SequenceFiling> filings;
    std::vector<std::pair<std::string, std::vector<double>>> releases;
    std::vector<std::string> heldEnds;
    std::vector<double> loneHorseCalls;
    void fileSequence(SequenceFiling filing) override { filings.push_back(std::move(filing)); }
    void releaseSequenceCaptures(const std::string& sound, std::vector<double> times) override {
        releases.emplace_back(sound, std::move(times));
    }
    void endHeld(const std::string& sound) override { heldEnds.push_back(sound); }
    void fileLoneHorseCall(const std::string&, double first, Clock::Date, double) override { loneHorseCalls.push_back(first); }
};

struct FakeNative final : NativeJudging {
    ~FakeNative() override;
    bool judged = true;
    bool answersAtOnce = true;  // else the answers wait in `judging`
    std::vector<std::function<void(bool)>> judging;
    std::vector<double> judgedThrough;
    std::vector<std::function<void(std::optional<std::vector<SpeechFrame>>)>> speechQueries;
    std::vector<std::pair<double, double>> speechSpans;
    std::vector<RoviroSoundMap<RoviroSoundSettings>> soundSettings;
    std::vector<bool> liveMonitoring;
    void whenJudged(double through, double, std::function<void(bool)> done) override {
        judgedThrough.push_back(through);
        if (answersAtOnce) {
            done(judged);
        } else {
            judging.push_back(std::move(done));
        }
    }
    void speechFrames(double from, double to, double,
                      std::function<void(std::optional<std::vector<SpeechFrame>>)> done) override {
        speechSpans.emplace_back(from, to);
        speechQueries.push_back(std::move(done));
    }
    void updateSoundSettings(const RoviroSoundMap<RoviroSoundSettings>& settings) override { soundSettings.push_back(settings); }
    void setLiveMonitoringEnabled(bool enabled) override { liveMonitoring.push_back(enabled); }
    std::vector<bool> enabled;
    std::vector<std::optional<RoviroSpeechGateSettings>> speechGates;
    void setEnabled(bool on) override { enabled.push_back(on); }
    void setSpeechGate(const std::optional<RoviroSpeechGateSettings>& settings) override { speechGates.push_back(settings); }
    std::vector<bool> cluck;
    std::vector<std::optional<RoviroSound>> plotted;
    std::vector<bool> cluckPlotted;
    void setCluckEnabled(bool on) override { cluck.push_back(on); }
    void setSoundVisualization(const std::optional<RoviroSound>& sound) override { plotted.push_back(sound); }
    void setCluckVisualizationEnabled(bool on) override { cluckPlotted.push_back(on); }
    // Live compound installs: configurations and generation of each, and the latest callbacks.
    std::vector<std::pair<std::vector<ShadowCompositeConfiguration>, Uuid>> compoundInstalls;
    LiveCompoundFrame onCompoundFrame;
    std::function<void(const Uuid&)> onCompoundUnavailable;
    void setLiveCompounds(std::vector<ShadowCompositeConfiguration> configurations, const Uuid& generation,
                          LiveCompoundFrame onFrame, std::function<void(const Uuid&)> onUnavailable) override {
        compoundInstalls.emplace_back(std::move(configurations), generation);
        onCompoundFrame = std::move(onFrame);
        onCompoundUnavailable = std::move(onUnavailable);
    }
};

struct FakeCues final : DetectionCues {
    ~FakeCues() override;
    std::vector<CursorCueStyle> shown;
    struct Timer {
        std::string main;
        std::string detail;
        bool success;
        TimerPlacement placement;
    };
    std::vector<Timer> timers;
    std::vector<bool> speechLight;
    void showCursorVisual(CursorCueStyle style) override { shown.push_back(style); }
    struct Ripple {
        PopEventSource source;
        PopVisualizationSettings settings;
        PopVisualizationDynamics dynamics;
    };
    std::vector<Ripple> ripples;
    void showPopRipple(PopEventSource source, const PopVisualizationSettings& settings,
                       const PopVisualizationDynamics& dynamics) override {
        ripples.push_back({source, settings, dynamics});
    }
    void showCallTimer(const std::string& main, const std::string& detail, bool success, TimerPlacement placement) override {
        timers.push_back({main, detail, success, placement});
    }
    void showSpeechLight(bool isShown) override { speechLight.push_back(isShown); }
    std::vector<std::string> frames;  // "light <hold>"
    void updateSpeechLight(const RoviroLiveFrame&, double, double hold) override { frames.push_back("light " + std::to_string(hold)); }
    struct Notice {
        std::string title;
        std::string detail;
        bool success;
        std::optional<ScreenPoint> at;
        bool operator==(const Notice&) const = default;
    };
    std::vector<Notice> notices;
    void showNotice(const std::string& title, const std::string& detail, bool success,
                    std::optional<ScreenPoint> at) override {
        notices.push_back({title, detail, success, at});
    }
};

struct FakePerformer final : ActionPerformer {
    ~FakePerformer() override;
    bool starts = true;
    struct Call {
        RoviroSoundAction action;
        double deadline;
        double insertSendWindow;
    };
    std::vector<Call> calls;
    std::vector<std::function<void(ActionOutcome)>> completions;
    std::vector<std::function<bool()>> validity;
    std::vector<std::string> forgotten;
    RoviroSoundAction actionFor(const RoviroSound&, const RoviroSoundSettings& settings, double) override { return settings.action; }
    void forget(const RoviroSound& sound) override { forgotten.push_back(sound.rawValue()); }
    int forgottenAll = 0;
    void forgetAll() override { ++forgottenAll; }
    bool perform(RoviroSoundAction action, double deadline, double window, std::function<bool()> stillValid,
                 std::function<void(ActionOutcome)> completion) override {
        calls.push_back({action, deadline, window});
        validity.push_back(std::move(stillValid));
        if (starts) completions.push_back(std::move(completion));
        return starts;
    }
};

// The fakes of one controller's life; `restart` makes fresh ones.
struct DetectionFakes {
    FakeBarrier barrier;
    FakeJournal journal;
    FakeCards cards;
    FakePointer pointer;
    FakeSpeechActivity speech;
    FakeEcho echo;
    FakeClipWorker clipWorker;
    FakeNative native;
    FakeCues cues;
    FakePerformer performer;
    RecorderActivity recorder;
    int completions = 0;
};

class DetectionFixture : public ::testing::Test {
public:
    DetectionFixture();
    ~DetectionFixture() override;
    void SetUp() override;
    void TearDown() override;

    BurlixController& build(RoviroModelChoice model = RoviroModelChoice::expanded);

    // What the controller noted in the model usage ledger, in order.
    struct LiveNote {
        RoviroModelChoice choice;
        std::optional<std::string> trainedName;
        std::string event;
        Clock::Date at;
        bool operator==(const LiveNote&) const = default;
    };
    std::vector<LiveNote> liveNotes;
    // Each call of the held-visual display: the sound's name (empty: none) and the style's.
    std::vector<std::pair<std::string, std::string>> heldVisuals;
    // Also hears every note when set (a test's own usage ledger).
    std::function<void(RoviroModelChoice, std::optional<std::string>, std::string_view, Clock::Date)> alsoNoteLive;

    // The main-thread watch the controller's sections go to; none: no sections.
    MainThreadSections* watch = nullptr;
    // The news the controller follows (the model library's cards among them); none: untold.
    ControllerEvents* events = nullptr;
    // The live native worker the controller is built with; none: the recording fake.
    NativeJudging* liveNative = nullptr;
    // The detection barrier the controller waits on; none: the fake that answers at once.
    DetectionBarrierPort* detectionBarrier = nullptr;

    // A new controller with fresh fakes and an empty playback guard (for table rows).
    BurlixController& restart(RoviroModelChoice model = RoviroModelChoice::expanded);

    DetectionServices services();

    FakeBarrier& barrier() { return fakes->barrier; }
    FakeJournal& journal() { return fakes->journal; }
    FakeCards& cards() { return fakes->cards; }
    FakePointer& pointer() { return fakes->pointer; }
    FakeSpeechActivity& speech() { return fakes->speech; }
    FakeEcho& echo() { return fakes->echo; }
    FakeClipWorker& clipWorker() { return fakes->clipWorker; }
    FakeNative& native() { return fakes->native; }
    FakeCues& cues() { return fakes->cues; }
    FakePerformer& performer() { return fakes->performer; }
    RecorderActivity& recorder() { return fakes->recorder; }
    int completions() const { return fakes->completions; }

    // Replaces one sound's stored settings.
    void setSettings(const RoviroSound& sound, const RoviroSoundSettings& settings);

    // Stores the cursor cue chosen for a sound bound to an action, as the sound page's picker does.
    void chooseCue(const RoviroSound& sound, RoviroSoundAction action, CursorCueStyle style);
    // A sound that counts: on, low thresholds, an action, no blockers.
    static RoviroSoundSettings acting(RoviroSoundAction action = RoviroSoundAction::enter, std::int64_t calls = 1);

    // Hands a detection to the controller the way the native intake does, counting completions.
    void detect(const RoviroSound& sound, double at, float confidence = 0.9f, float power = 100,
                std::optional<RoviroModelChoice> model = std::nullopt, std::optional<double> compoundAt = std::nullopt);

    std::string status(const RoviroSound& sound);

    std::shared_ptr<FakeTicket> ticketFor(const RoviroSound& sound, double at);

    void runMain();
    void advance(double seconds);

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>(clock);
    UserDefaults defaults;
    UserDefaults standard;
    NoBridge bridge;
    NoAlert alert;
    NoGuardSink guardSink;
    NoTemplateWorker templateWorker;
    NoNativeProcessing shadowProcessing;
    NoNativeProcessing nativeProcessing;
    RecordingEmitter emitter;
    RecordingEmitter previewEmitter;
    NoLight light;
    NoStack stack;
    AllowedPermissions permissions;
    test::QuietEvents quietEvents;
    NoCounters counters;
    std::unique_ptr<DetectionFakes> fakes = std::make_unique<DetectionFakes>();
    std::shared_ptr<BurlixController> controller;
};

}  // namespace burlix::detectiontest
