#pragma once
// A controller ready to listen, on a manual main actor with a fake clock: an in-memory audio
// hardware layer with two microphones the test drives by hand, the real pop event bridge and
// source policy, and receivers that write what reaches them into one call log. The fixture's and
// the doubles' bodies are compiled once, in ListeningFixture.cpp (each double's destructor is its
// key function, so its virtual functions are emitted there only).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Burlix/audio/FakeAudioHardware.h"
#include "Burlix/clips/PopAudioPipeline.h"
#include "Burlix/controller/BurlixController.h"
#include "Burlix/controller/ListeningPorts.h"
#include "Burlix/popgate/PopEventBridge.h"
#include "Burlix/popgate/PopRunawayProtection.h"
#include "Burlix/persistence/PersistenceFlush.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "tests/Burlix/controller/QuietCollaborators.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/UserDefaults.h"

namespace burlix::test {

// Every call on a collaborator, in order; the receivers write from the audio thread.
struct ListeningLog {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
    void add(std::string line) {
        std::lock_guard guard(mutex);
        lines.push_back(std::move(line));
    }
    std::vector<std::string> take() {
        std::lock_guard guard(mutex);
        return std::exchange(lines, {});
    }
    std::size_t count(const std::string& line) const {
        std::lock_guard guard(mutex);
        return std::size_t(std::count(lines.begin(), lines.end(), line));
    }
};

struct NullPorts final : PopBridgeControls,
                         RunawayAlertDisplay,
                         ContextGuardSettingsSink,
                         TemplateProcessing,
                         NativeProcessing,
                         HissLightSwitch,
                         CatchUpStackSwitch,
                         ControllerPermissions,
                         PublicationCounters {
    ~NullPorts() override;
    void resetRunawayProtection() override {}
    void resetSequence() override {}
    void updateSequenceSettings(const RoviroSoundSettings&, double) override {}
    void setRunawayHandler(RunawayHandler) override {}
    void show(const std::string&) override {}
    void setSettings(const RoviroGuardSettings&) override {}
    void start(std::function<void(const QuennivarSpeechObservation&)>, std::function<void(const std::string&)>) override {
        ++guardStarts;
    }
    void stop() override { ++guardStops; }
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
    void update(const RoviroRecognizerSettings&) override {}
    void setSpeechFramesPower(std::optional<float>) override {}
    void setPartnerLookback(const PartnerLookbackSettings&) override {}
    void setPowerScale(float) override {}
    void setRoomRelativeDip(bool) override {}
    void setJudgesEveryWindow(bool) override {}
    void setEnabled(bool) override {}
    void hide() override {}
    void update(float) override {}
    bool isShown() const override { return stackShown; }
    void setShown(bool shown) override { stackShown = shown; }
    void presentIfNeeded() override {}
    void hidePanel() override {}
    Microphone microphone() override { return microphoneStatus; }
    void requestMicrophone(std::function<void(bool)>) override {}
    bool isTrusted(bool) override { return true; }
    PublicationCounter counter(std::string_view label) override {
        std::lock_guard guard(countsLock);
        return PublicationCounter{&counts[std::string(label)], [](void* target) noexcept {
                                      static_cast<std::atomic<std::uint64_t>*>(target)->fetch_add(1);
                                  }};
    }
    std::uint64_t count(const std::string& label) {
        std::lock_guard guard(countsLock);
        return counts[label].load();
    }

    bool stackShown = false;
    int guardStarts = 0;
    int guardStops = 0;
    Microphone microphoneStatus = Microphone::authorized;
    std::mutex countsLock;
    std::map<std::string, std::atomic<std::uint64_t>> counts;
};

// The shared objects' news with nothing to tell; counts the subscriptions still held.
struct CountedEvents final : ControllerEvents {
    ~CountedEvents() override;
    ControllerSubscription observeCatalog(std::function<void()>) override { return held(); }
    ControllerSubscription observeSlotRecovery(std::function<void(const std::optional<std::filesystem::path>&)>) override {
        return held();
    }
    std::filesystem::path trainedDirectory() const override { return {}; }
    ControllerSubscription observeScoreboardsDidLoad(std::function<void()>) override { return held(); }
    void setSpeechFeedSubscribersChanged(std::function<void(bool)>) override {}
    bool speechFeedHasSubscribers() const override { return false; }

    ControllerSubscription held() {
        ++subscriptions;
        return ControllerSubscription([this] { --subscriptions; });
    }
    int subscriptions = 0;
};

struct PolicySwitches final : PopSourceSwitches {
    ~PolicySwitches() override;
    explicit PolicySwitches(PopSourcePolicy& target) : policy(target) {}
    void setNativeEnabled(bool enabled) override { policy.setNativeEnabled(enabled); }
    void setRoviroEnabled(bool enabled) override { policy.setRoviroEnabled(enabled); }
    void setEmergencyStopped(bool stopped) override { policy.setEmergencyStopped(stopped); }
    PopSourcePolicy& policy;
};

struct ResettingEmitter final : HissScrollEmitting {
    ~ResettingEmitter() override;
    std::atomic<int> resets{0};
    void reset() override { ++resets; }
    void handle(bool, float, bool, const HissScrollSettings&) override {}
    void setFailureHandler(std::function<void()>) override {}
};

struct RecordingTemplateWorker final : TemplateAudioWorker {
    ~RecordingTemplateWorker() override;
    explicit RecordingTemplateWorker(ListeningLog& calls) : log(calls) {}
    void process(std::span<const float> samples, double) override {
        log.add("template " + std::to_string(samples.size()));
    }
    void configure(Configuration configuration) override {
        log.add("template.configure " + std::to_string(int(configuration.inputSampleRate)));
        last = std::move(configuration);
    }
    void stop(bool waitForWrites) override { log.add(std::string("template.stop ") + (waitForWrites ? "wait" : "nowait")); }
    void prepareForShutdown(std::function<void()> done) override {
        log.add("template.prepare");
        done();
    }
    void drainShutdownWrites(std::function<void()> done) override {
        log.add("template.drain");
        if (holdDrain) {
            heldDrain = std::move(done);
        } else {
            done();
        }
    }
    void pairCaptureWithRoviro(double triggerUptime) override { pairedAt.push_back(triggerUptime); }
    // Each first record written at once: the pop's detection and what `atOnce` said then.
    std::function<int()> atOnce = [] { return 0; };
    std::vector<std::pair<std::optional<Uuid>, int>> recordedAtOnce;
    bool recordBridgedPop(BridgedPop& pop) override {
        recordedAtOnce.emplace_back(pop.detectionID, atOnce());
        pop.spoolID = pop.detectionID;
        return true;
    }
    void captureBridgedPop(BridgedPop pop, std::function<void(const SavedPop*)> done) override {
        log.add("template.capture " + std::string(rawValue(pop.source)));
        lastModelName = pop.modelName;
        lastDetectionID = pop.detectionID;
        lastSpoolID = pop.spoolID;
        if (savesBridgedClips) {
            const SavedPop clip{"/clips/bridged.flac", "/clips/bridged.json", std::nullopt, std::nullopt, std::nullopt};
            done(&clip);
        } else {
            done(nullptr);
        }
    }
    std::optional<Uuid> lastDetectionID;
    std::optional<Uuid> lastSpoolID;
    bool savesBridgedClips = false;

    ListeningLog& log;
    std::optional<Configuration> last;
    std::vector<double> pairedAt;
    std::string lastModelName;
    bool holdDrain = false;
    std::function<void()> heldDrain;
};

struct RecordingNativeWorker final : NativeAudioWorker {
    ~RecordingNativeWorker() override;
    RecordingNativeWorker(ListeningLog& calls, std::string workerName) : log(calls), name(std::move(workerName)) {}
    void process(std::span<const float> samples, double) override {
        log.add(name + " " + std::to_string(samples.size()));
    }
    void configure(NativeRoviroProcessingWorker::Configuration configuration) override {
        log.add(name + ".configure " + std::to_string(int(configuration.inputSampleRate)) +
                (configuration.enabled ? " enabled" : " disabled"));
        last = std::move(configuration);
    }
    void closeMailbox() override { log.add(name + ".close"); }
    void stop() override { log.add(name + ".stop"); }
    void setPartnerLookback(const PartnerLookbackSettings&) override {}
    void setModelLoader(NativeRoviroProcessingWorker::ModelLoader loader) override { hasLoader = bool(loader); }
    void setCPUBucket(CPULedger::Bucket bucket) override { cpuBucket = bucket; }
    void setComparison(const Uuid& generation, NativeRoviroProcessingWorker::ComparisonCallbacks callbacks) override {
        comparisonGeneration = generation;
        comparison = std::move(callbacks);
    }
    void setSoundKinds(RoviroSoundMap<bool> kinds) override { soundKinds = std::move(kinds); }
    void setShadowComposites(std::vector<ShadowCompositeConfiguration> configurations, const Uuid&,
                             NativeRoviroProcessingWorker::ShadowCompositeCallback onDetection) override {
        composites = std::move(configurations);
        onComposite = std::move(onDetection);
    }
    void setEnabled(bool enabled) override { log.add(name + (enabled ? ".enable" : ".disable")); }
    void selectModel(RoviroModelChoice choice, bool enabled, RoviroSoundMap<RoviroSoundSettings> soundSettings,
                     bool reload) override {
        log.add(name + ".select " + std::string(rawValue(choice)) + (enabled ? " enabled" : " disabled") +
                (reload ? " reload" : ""));
        selectedSoundSettings = std::move(soundSettings);
    }
    void updateSettings(const RoviroRecognizerSettings& settings) override {
        log.add(name + ".settings");
        updatedSettings = settings;
    }
    void updateSoundSettings(RoviroSoundMap<RoviroSoundSettings> soundSettings) override {
        log.add(name + ".soundSettings");
        updatedSoundSettings = std::move(soundSettings);
    }
    void setCluckEnabled(bool enabled) override { log.add(name + (enabled ? ".cluck on" : ".cluck off")); }
    void setShadowLiveMonitoring(std::vector<RoviroShadowLiveRow> rows,
                                 std::function<void(const RoviroLiveFrame&, double)> onFrame) override {
        liveRows = std::move(rows);
        onLiveFrame = std::move(onFrame);
    }

    ListeningLog& log;
    std::string name;
    std::optional<NativeRoviroProcessingWorker::Configuration> last;
    bool hasLoader = false;
    std::optional<CPULedger::Bucket> cpuBucket;
    std::optional<Uuid> comparisonGeneration;
    NativeRoviroProcessingWorker::ComparisonCallbacks comparison;
    RoviroSoundMap<bool> soundKinds;
    std::vector<ShadowCompositeConfiguration> composites;
    std::vector<RoviroShadowLiveRow> liveRows;
    std::function<void(const RoviroLiveFrame&, double)> onLiveFrame;
    NativeRoviroProcessingWorker::ShadowCompositeCallback onComposite;
    std::optional<RoviroRecognizerSettings> updatedSettings;
    std::optional<RoviroSoundMap<RoviroSoundSettings>> updatedSoundSettings;
    std::optional<RoviroSoundMap<RoviroSoundSettings>> selectedSoundSettings;
};

struct RecordingSilentShadows final : SilentShadowAudio {
    ~RecordingSilentShadows() override;
    explicit RecordingSilentShadows(ListeningLog& calls) : log(calls) {}
    void process(std::span<const float> samples, double) override { log.add("silent " + std::to_string(samples.size())); }
    void closeMailboxes() override { log.add("silent.close"); }
    void stopAll() override { log.add("silent.stop"); }
    void setPowerScale(float scale) override { log.add("silent.powerScale " + std::to_string(scale)); }
    void setRoomRelativeDip(bool on) override { log.add(std::string("silent.roomRelativeDip ") + (on ? "on" : "off")); }
    ListeningLog& log;
};

// The stores flush at once; the spool's checkpoint answers `outstanding`, and a held store
// answers only when the test releases it.
struct RecordingStores final : ShutdownStores {
    ~RecordingStores() override;
    explicit RecordingStores(ListeningLog& calls) : log(calls) {}
    void checkpointCaptureSpool(std::function<void(std::int64_t)> done) override {
        log.add("spool.checkpoint");
        done(outstanding);
    }
    void stopMicSiblings(std::function<void()> done) override { run("siblings.stop", std::move(done)); }
    void flushMicSiblingWrites(std::function<void()> done) override { run("siblings.flush", std::move(done)); }
    void flushDetectionHistory(std::function<void()> done) override { run("history.flush", std::move(done)); }
    void drainShadowMetadata(std::function<void()> done) override { run("shadow-metadata.drain", std::move(done)); }
    void flushVerdicts(std::function<void()> done) override { run("verdicts.flush", std::move(done)); }
    void flushScoreboards(std::function<void(bool)> done) override {
        log.add("scoreboards.flush");
        done(scoreboardsSave);
    }
    void saveShadowDayLog(std::function<void()> done) override { run("day-log.save", std::move(done)); }
    void checkpointJournal(std::function<void()> done) override { run("journal.checkpoint", std::move(done)); }
    void drainPartnerHistory(std::function<void()> done) override { run("partner.drain", std::move(done)); }
    void stopClipMetadataWatcher(std::function<void()> done) override { run("watcher.stop", std::move(done)); }
    void drainClipTagHistory(std::function<void()> done) override { run("tags.drain", std::move(done)); }
    void flushClipMetadata(std::function<void(bool)> done) override {
        log.add("flac.flush");
        done(true);
    }

    void run(const std::string& line, std::function<void()> done) {
        log.add(line);
        if (held.contains(line)) {
            waiting[line] = std::move(done);
        } else {
            done();
        }
    }
    void release(const std::string& line) {
        auto done = std::move(waiting[line]);
        waiting.erase(line);
        if (done) done();
    }

    ListeningLog& log;
    std::int64_t outstanding = 0;
    bool scoreboardsSave = true;
    std::set<std::string> held;
    std::map<std::string, std::function<void()>> waiting;
};

// Every warning the badge was told to show (none: hidden), and the fix action it holds.
struct RecordingBadge final : LidMicBadge {
    ~RecordingBadge() override;
    std::vector<std::optional<LidMicWarning::Warning>> shown;
    std::function<void()> fix;
    void show(const std::optional<LidMicWarning::Warning>& warning) override { shown.push_back(warning); }
    void setFixAction(std::function<void()> action) override { fix = std::move(action); }
};

class ListeningTest : public ::testing::Test {
protected:
    static constexpr audio::DeviceID builtIn = 41;
    static constexpr audio::DeviceID headset = 42;

    static RoviroDetection detection(std::string label, float confidence = 0.9f) {
        RoviroDetection d;
        d.label = std::move(label);
        d.confidence = confidence;
        return d;
    }

    ListeningTest();
    ~ListeningTest() override;
    void SetUp() override;
    void TearDown() override;

    BurlixController& build();

    BurlixController::Collaborators collaborators();

    // One buffer of `frames` stereo float frames into every started I/O procedure.
    void deliver(std::size_t frames);

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>(clock);
    // The verdict card stack, when a test wants one.
    VerdictCardStack* verdictCards = nullptr;
    UserDefaults defaults;
    FakeAudioHardware hardware;
    ListeningLog log;
    NullPorts ports;
    CountedEvents events;
    ResettingEmitter liveEmitter;
    ResettingEmitter previewEmitter;
    PopSourcePolicy policy;
    std::atomic<int> clicks{0};  // posted by the bridge
    PopEventBridge bridge{0.125, 0.05, std::make_shared<PopRunawayProtection>(PopRunawayProtection::Configuration{5, 5.0}),
                          [this] {
                              ++clicks;
                              return true;
                          }};
    RecordingTemplateWorker templateWorker{log};
    RecordingNativeWorker liveWorker{log, "live"};
    RecordingNativeWorker shadowWorker{log, "shadow"};
    RecordingSilentShadows silentShadows{log};
    RecordingStores stores{log};
    RecordingBadge badge;
    bool lidClosed = false;
    ListeningServices services;
    std::shared_ptr<BurlixController> controller;
};

}  // namespace burlix::test
