#pragma once
// A real controller, a real event bridge (with a counting click emitter), timing tracker and
// source policy, on a manual main actor and a fake clock, with recording doubles of the
// services the recogniser intake hands its work to.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/controller/BurlixControllerIntake.h"
#include "Burlix/audio/PlaybackGuard.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "tests/Burlix/controller/QuietCollaborators.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/UserDefaults.h"
#include "support/CountingPublications.h"

namespace burlix::test {

// --- the controller's own collaborators: quiet stand-ins ---

struct QuietGuard final : ContextGuardSettingsSink {
    void setSettings(const RoviroGuardSettings&) override {}
    void start(std::function<void(const QuennivarSpeechObservation&)>, std::function<void(const std::string&)>) override {}
    void stop() override {}
};
struct QuietTemplate final : TemplateProcessing {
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
struct QuietNative final : NativeProcessing {
    void update(const RoviroRecognizerSettings&) override {}
    void setSpeechFramesPower(std::optional<float>) override {}
    void setPartnerLookback(const PartnerLookbackSettings&) override {}
    void setPowerScale(float) override {}
    void setRoomRelativeDip(bool) override {}
    void setJudgesEveryWindow(bool) override {}
};
struct QuietEmitter final : HissScrollEmitting {
    void reset() override {}
    void handle(bool, float, bool, const HissScrollSettings&) override {}
    void setFailureHandler(std::function<void()>) override {}
};
struct QuietLight final : HissLightSwitch {
    void setEnabled(bool) override {}
    void hide() override {}
    void update(float) override {}
};
struct QuietStack final : CatchUpStackSwitch {
    bool isShown() const override { return false; }
    void setShown(bool) override {}
    void presentIfNeeded() override {}
    void hidePanel() override {}
};
struct TrustingPermissions final : ControllerPermissions {
    Microphone microphone() override { return Microphone::authorized; }
    void requestMicrophone(std::function<void(bool)> answer) override { answer(true); }
    bool isTrusted(bool) override { return true; }
};

// --- doubles of the intake's services ---

struct RecordedTicket final : IntakeTicket {
    Uuid ticketID = Uuid::random();
    std::optional<std::string> ticketModel, ticketModelName;
    std::vector<std::string> reasons;  // every disposition, in order
    int completions = 0;
    std::optional<std::filesystem::path> clip;
    std::vector<DetectionRecordFields> records;
    Uuid id() const override { return ticketID; }
    std::string model() const override { return ticketModel.value_or(""); }
    std::optional<std::string> modelName() const override { return ticketModelName; }
    void disposition(bool, const std::optional<std::string>& reason) override { reasons.push_back(reason.value_or("")); }
    void complete(const SavedPop* saved) override {
        ++completions;
        if (saved != nullptr) clip = saved->audioURL;
    }
    void record(DetectionRecordFields record) override { records.push_back(std::move(record)); }
    void beginAction(std::function<void(bool)> done) override { done(true); }
    void settleAction(const std::string&, const std::optional<ClipTag>&, const std::optional<std::string>&) override {}
};

struct RecordedTickets final : IntakeTickets {
    std::vector<std::shared_ptr<RecordedTicket>> opened;
    std::shared_ptr<IntakeTicket> open(std::optional<std::string> model, std::optional<std::string> modelName) override {
        auto ticket = std::make_shared<RecordedTicket>();
        ticket->ticketModel = std::move(model);
        ticket->ticketModelName = std::move(modelName);
        opened.push_back(ticket);
        return ticket;
    }
};

struct RecordedRequests final : ClipRequests {
    std::vector<ClipRequest> captures;
    struct Pairing {
        PopEventSource source;
        double at;
        PairedRoviroInfo info;
    };
    std::vector<Pairing> pairings;
    void capture(ClipRequest request) override { captures.push_back(std::move(request)); }
    // Each first record written at once: the request's detection and what `atOnce` said then.
    std::function<int()> atOnce = [] { return 0; };
    std::vector<std::pair<std::optional<Uuid>, int>> recordedAtOnce;
    bool recordAtOnce(ClipRequest& request) override {
        recordedAtOnce.emplace_back(request.detectionID, atOnce());
        request.spoolID = request.detectionID;
        return true;
    }
    void pairCapture(PopEventSource source, double at, PairedRoviroInfo info) override {
        pairings.push_back({source, at, std::move(info)});
    }
    std::vector<std::pair<Uuid, double>> endedHolds;
    void endHeld(const Uuid& id, double releasedAt) override { endedHolds.emplace_back(id, releasedAt); }
    // Completes request `index` as the pipeline would: with a clip at `path`, or dropped.
    void finish(std::size_t index, std::optional<std::string> path) {
        ASSERT_LT(index, captures.size());
        ASSERT_TRUE(captures[index].onCompletion);
        if (!path) return captures[index].onCompletion(nullptr);
        SavedPop clip{*path, *path + ".json", std::nullopt, std::nullopt, std::nullopt};
        captures[index].onCompletion(&clip);
    }
};

// A barrier that fails the test when a number is marked twice or was never taken.
struct CheckedBarrier final : DetectionNumbers {
    std::int64_t sent = 0;
    std::multiset<std::int64_t> handled;
    std::int64_t take() override { return ++sent; }
    void noteHandled(std::int64_t number) override {
        EXPECT_GE(number, 1);
        EXPECT_LE(number, sent);
        EXPECT_EQ(handled.count(number), 0u) << "number " << number << " handled twice";
        handled.insert(number);
    }
    bool allHandled() const { return static_cast<std::int64_t>(handled.size()) == sent; }
};

struct RecordedMarks final : DropoutMarks {
    struct Note {
        std::string sound;
        Kind kind;
        double at;
        std::optional<Uuid> detectionID;
        Uuid mark;
    };
    std::vector<Note> notes;
    std::vector<std::pair<Uuid, std::optional<std::filesystem::path>>> saves;
    struct Dropout {
        double gapStart, gapEnd;
        bool clipSaved;
    };
    std::vector<Dropout> dropouts;
    std::optional<Uuid> note(const std::string& sound, Kind kind, double at, std::optional<Uuid> detectionID) override {
        notes.push_back({sound, kind, at, detectionID, Uuid::random()});
        return notes.back().mark;
    }
    void saved(const Uuid& mark, std::optional<std::filesystem::path> sidecar) override { saves.emplace_back(mark, sidecar); }
    void dropout(const RoviroSpeechDropout&, double gapStart, double gapEnd, std::chrono::system_clock::time_point,
                 bool clipSaved) override {
        dropouts.push_back({gapStart, gapEnd, clipSaved});
    }
};

// The trigger log and the detection history.
struct RecordedJournal final : DetectionJournalPort {
    std::vector<DetectionRecordFields> triggerRecords;
    std::vector<DetectionRecordFields> history;
    void recordHistory(DetectionRecordFields record) override { history.push_back(std::move(record)); }
    void sendToTriggerLog(DetectionRecordFields record) override { triggerRecords.push_back(std::move(record)); }
    void recordSequence(const std::string&, Clock::Date, const json::Value&) override {}
    void queueOffered(const std::string&, Clock::Date, bool) override {}
    void queueCanceledSpeech(const std::string&, Clock::Date, const std::string&) override {}
};

struct RecordedComparisons final : PopComparisons {
    int admitting = 0;
    std::vector<Uuid> recorded;
    void enter() override { ++admitting; }
    void leave() override { --admitting; }
    void record(const Uuid& id, std::chrono::system_clock::time_point, double, const RoviroMiss::State&) override {
        recorded.push_back(id);
    }
};

struct RecordedClipWorker final : SequenceClipWorker {
    std::vector<std::string> released;  // sounds whose held sequence captures were released
    void fileSequence(SequenceFiling) override {}
    void releaseSequenceCaptures(const std::string& sound, std::vector<double>) override { released.push_back(sound); }
    void endHeld(const std::string&) override {}
    void fileLoneHorseCall(const std::string&, double, Clock::Date, double) override {}
};

struct RecordedServices final : IntakeServices {
    std::vector<std::string> calls;  // one line per call, in order
    std::vector<std::optional<PopVisualizationSignal>> ripples;
    void showPopVisualization(PopEventSource source, std::optional<PopVisualizationSignal> signal) override {
        calls.push_back(std::string("ripple ") + std::string(rawValue(source)));
        ripples.push_back(signal);
    }
    bool called(const std::string& line) const { return std::find(calls.begin(), calls.end(), line) != calls.end(); }
};

class IntakeTest : public ::testing::Test {
public:
    void SetUp() override {
        {
            std::lock_guard lock(PlaybackGuard::lock());
            PlaybackGuard::stateLocked() = PlaybackGuard::State{};
        }
        MainActor::install(main);
        controller = BurlixController::make(collaborators());
        controller->intakeServices = services;
        controller->isRoviroEnabled.set(true);
        bridge->setSuppressionHook([this](PopEventSource, double) { return suppression; });
    }
    void TearDown() override {
        // Requests keep their completions, which hold the wiring that holds the worker.
        worker->captures.clear();
        controller.reset();
        main->runUntilIdle();
        MainActor::install(nullptr);
    }

    BurlixController::Collaborators collaborators() {
        BurlixController::Collaborators c;
        c.defaults = &defaults;
        c.standardDefaults = &standard;
        c.eventBridge = &quietBridge;
        c.popSourcePolicy = std::make_shared<NoPolicy>();
        c.runawayAlert = &alert;
        c.roviroContextGuard = &guard;
        c.captureWorker = &templateWorker;
        c.shadowWorker = &shadowWorker;
        c.nativeRoviroWorker = &nativeWorker;
        c.hissScrollEmitter = &emitter;
        c.previewHissScrollEmitter = &emitter;
        c.hissLight = &light;
        c.catchUpStack = &stack;
        c.permissions = &permissions;
        c.counters = &counters;
        c.uptime = [this] { return clock->uptime(); };
        c.defaultInputDeviceName = [] { return std::optional<std::string>("Built-in Microphone"); };
        c.detection.journal = &journal;
        c.detection.clipWorker = &clipWorker;
        c.events = &quietEvents;
        c.revealInFileManager = [](const std::vector<std::filesystem::path>&) {};
        c.recordingsFolder = CaptureLayout::defaultClipsRoot();
        return c;
    }

    // Own playback over [from, from + seconds) on the test clock.
    void playBack(double from, double seconds) {
        std::lock_guard guard(PlaybackGuard::lock());
        PlaybackGuard::stateLocked().beginOwnPlayback(seconds, from);
    }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>(clock);
    UserDefaults defaults;
    UserDefaults standard;
    NoBridge quietBridge;
    NoAlert alert;
    QuietGuard guard;
    QuietTemplate templateWorker;
    QuietNative shadowWorker, nativeWorker;
    QuietEmitter emitter;
    QuietLight light;
    QuietStack stack;
    TrustingPermissions permissions;
    test::QuietEvents quietEvents;
    CountingPublications counters;

    // The pop road: a real bridge whose click is counted (and may fail), a hook that holds pops
    // back when the test says so.
    int clicks = 0;
    bool clickSucceeds = true;
    std::function<void()> atClick;  // runs as each click is posted
    // The bridge resets a sequence as of its clock's now: early, so test pops can start one.
    std::shared_ptr<FakeClock> bridgeClock = std::make_shared<FakeClock>(900, 900, clock->now());
    std::optional<PopSuppression> suppression;
    std::shared_ptr<PopEventBridge> bridge = std::make_shared<PopEventBridge>(
        0.125, 0.05, std::make_shared<PopRunawayProtection>(PopRunawayProtection::Configuration{50, 5.0}), [this] {
            ++clicks;
            if (atClick) atClick();
            return clickSucceeds;
        },
        *bridgeClock);
    std::shared_ptr<RecognizerTimingTracker> tracker = std::make_shared<RecognizerTimingTracker>(0.125, 0.05);
    std::shared_ptr<PopSourcePolicy> policy = std::make_shared<PopSourcePolicy>();

    std::shared_ptr<RecordedRequests> worker = std::make_shared<RecordedRequests>();
    std::shared_ptr<RecordedTickets> tickets = std::make_shared<RecordedTickets>();
    std::shared_ptr<CheckedBarrier> barrier = std::make_shared<CheckedBarrier>();
    std::shared_ptr<RecordedMarks> marks = std::make_shared<RecordedMarks>();
    RecordedJournal journal;
    RecordedClipWorker clipWorker;
    std::shared_ptr<RecordedComparisons> comparisons = std::make_shared<RecordedComparisons>();
    std::shared_ptr<RecordedServices> services = std::make_shared<RecordedServices>();
    std::shared_ptr<BurlixController> controller;
};

}  // namespace burlix::test
