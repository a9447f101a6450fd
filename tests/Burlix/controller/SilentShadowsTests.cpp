// The silent shadows: which stored models run, how their workers are configured and bound to the
// shadow comparison's generation, and what their results leave behind (day-log records only),
// on a controller whose workers record what they are given and whose comparators run on manual
// queues.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Burlix/controller/SilentShadows.h"
#include "Platform/Log.h"
#include "tests/Burlix/controller/ListeningFixture.h"

namespace burlix::test {
namespace silent_shadows_tests {
namespace {

// A silent shadow's worker that records what it is told.
struct FakeSilentWorker final : SilentShadowWorker {
    void process(std::span<const float> samples, double) override { buffers.push_back(samples.size()); }
    void closeMailbox() override { ++closes; }
    void stop() override { ++stops; }
    void setPowerScale(float scale) override { powerScale = scale; }
    void setRoomRelativeDip(bool on) override { roomRelativeDip = on; }
    void setEnabled(bool on) override { enabledCalls.push_back(on); }
    void update(const RoviroRecognizerSettings& settings) override { lastSettings = settings; }
    void update(const RoviroSoundMap<RoviroSoundSettings>& settings) override { lastSoundSettings = settings; }
    void setCluckEnabled(bool on) override { cluck = on; }
    void setModelLoader(NativeRoviroProcessingWorker::ModelLoader loader) override { hasLoader = bool(loader); }
    void configure(NativeRoviroProcessingWorker::Configuration configuration) override {
        configurations.push_back(std::move(configuration));
    }
    void setComparison(const Uuid& generation, NativeRoviroProcessingWorker::ComparisonCallbacks callbacks) override {
        comparisonGeneration = generation;
        comparison = std::move(callbacks);
    }

    CPULedger::Bucket bucket{};
    std::vector<std::size_t> buffers;
    int closes = 0;
    int stops = 0;
    std::optional<float> powerScale;
    std::optional<bool> roomRelativeDip;
    std::vector<bool> enabledCalls;
    std::optional<RoviroRecognizerSettings> lastSettings;
    std::optional<RoviroSoundMap<RoviroSoundSettings>> lastSoundSettings;
    std::optional<bool> cluck;
    bool hasLoader = false;
    std::vector<NativeRoviroProcessingWorker::Configuration> configurations;
    std::optional<Uuid> comparisonGeneration;
    NativeRoviroProcessingWorker::ComparisonCallbacks comparison;
};

struct DayRecord {
    std::string model;
    bool primary = true;
    std::string live;
    ShadowPairing::Outcome outcome{};
    std::string sound;
};

struct Attachment {
    std::string model;
    std::string sound;
    double uptime = 0;
    std::string clip;
};

class SilentShadowFixture : public ListeningTest {
protected:
    // A controller with the shadow `shadow`, the silent keys `silent` and the live model `live`.
    BurlixController& buildWith(std::optional<std::string> shadow, std::vector<std::string> silent,
                                RoviroModelChoice live = RoviroModelChoice::standard) {
        auto c = collaborators();
        services.silentShadows = set.get();
        services.isPlayingBack = [this](double) { return playingBack; };
        controller = BurlixController::make(std::move(c));
        controller->shadowComparator = ShadowComparator::make(pairing, delivery);
        controller->activeLibraryModelName = [this] { return activeLibraryName; };
        controller->recordShadowDay = [this](const std::string& model, bool primary, const std::string& liveName,
                                             const ShadowPairing::Result& result, auto) {
            records.push_back({model, primary, liveName, result.outcome, result.event.sound});
        };
        controller->attachShadowDay = [this](const std::string& model, const std::string& sound, double uptime,
                                             ShadowPairing::Outcome, const std::string&, const std::filesystem::path& clip) {
            attachments.push_back({model, sound, uptime, clip.string()});
        };
        if (live != RoviroModelChoice::standard) controller->roviroModel.set(live);
        controller->silentShadowKeys.set(std::move(silent));
        controller->shadowModelKey.set(std::move(shadow));
        return *controller;
    }
    void TearDown() override {
        runQueues();
        ListeningTest::TearDown();
        set.reset();
        pairing->runUntilIdle();
        delivery->runUntilIdle();
    }
    void runQueues() {
        for (int round = 0; round < 3; ++round) {
            pairing->runUntilIdle();
            delivery->runUntilIdle();
            main->runUntilIdle();
        }
    }
    std::vector<std::string> runningKeys() const {
        std::vector<std::string> keys;
        for (const auto& shadow : set->all()) keys.push_back(shadow->ref.key());
        return keys;
    }
    FakeSilentWorker& workerOf(std::size_t index) const {
        return static_cast<FakeSilentWorker&>(*set->all().at(index)->worker);
    }

    std::shared_ptr<ManualExecutor> pairing = std::make_shared<ManualExecutor>();
    std::shared_ptr<ManualExecutor> delivery = std::make_shared<ManualExecutor>();
    int workersMade = 0;
    std::unique_ptr<SilentShadowSet> set = std::make_unique<SilentShadowSet>(SilentShadowSet::Environment{
        [this](CPULedger::Bucket bucket) {
            ++workersMade;
            auto worker = std::make_unique<FakeSilentWorker>();
            worker->bucket = bucket;
            return worker;
        },
        pairing, delivery});
    bool playingBack = false;
    std::optional<std::string> activeLibraryName;
    std::vector<DayRecord> records;
    std::vector<Attachment> attachments;
};

TEST(SilentShadowStore, LoadsOnlyUsableKeysInStoredOrder) {
    UserDefaults defaults;
    UserDefaults::Value::Array stored;
    for (const char* key : {"builtin:trained", "builtin:loud", "library:", "model:drones", "builtin:expanded"}) {
        stored.emplace_back(std::string(key));
    }
    stored.emplace_back(std::int64_t(7));  // not a string
    ASSERT_TRUE(defaults.set("silentShadowModels", std::move(stored)));
    EXPECT_EQ(SilentShadowStore::load(defaults), std::vector<std::string>{"builtin:expanded"});
    EXPECT_TRUE(SilentShadowStore::load(UserDefaults()).empty());
}

TEST(SilentShadowStore, KeyRules) {
    const struct {
        const char* key;
        bool usable;
    } cases[] = {
        {"builtin:guttural", true},  {"library:drones", true},    {"library:My Model 2", true},
        {"builtin:trained", false},  {"Builtin:guttural", false}, {" builtin:guttural", false},
        {"builtin", false},          {"library:a/b", false},      {"library:.hidden", false},
        {"builtin:guttural:x", false}, {"", false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.key);
        EXPECT_EQ(SilentShadowStore::isUsableKey(each.key), each.usable);
    }
}

TEST_F(SilentShadowFixture, TheControllerStartsWithTheUsableStoredKeys) {
    UserDefaults::Value::Array stored;
    for (const char* key : {"builtin:trained", "builtin:guttural", "nonsense"}) stored.emplace_back(std::string(key));
    ASSERT_TRUE(defaults.set("silentShadowModels", std::move(stored)));
    build();
    EXPECT_EQ(*controller->silentShadowKeys, std::vector<std::string>{"builtin:guttural"});
}

TEST_F(SilentShadowFixture, WantedListSkipsTheShadowTheLiveModelAndRepeats) {
    struct Case {
        const char* name;
        std::optional<std::string> shadow;
        RoviroModelChoice live;
        std::optional<std::string> activeLibrary;
        std::vector<std::string> silent;
        std::vector<std::string> wanted;
    };
    const std::vector<Case> cases{
        {"no shadow model", std::nullopt, RoviroModelChoice::standard, std::nullopt, {"builtin:guttural"}, {}},
        {"the shadow model itself", "builtin:expanded", RoviroModelChoice::standard, std::nullopt,
         {"builtin:expanded", "builtin:guttural"}, {"builtin:guttural"}},
        {"the live model", "builtin:expanded", RoviroModelChoice::standard, std::nullopt,
         {"builtin:standard", "builtin:guttural"}, {"builtin:guttural"}},
        {"repeats run once", "builtin:expanded", RoviroModelChoice::standard, std::nullopt,
         {"builtin:guttural", "builtin:experimental", "builtin:guttural"}, {"builtin:guttural", "builtin:experimental"}},
        {"the live library model", "builtin:expanded", RoviroModelChoice::trained, "drones",
         {"library:drones", "library:hums"}, {"library:hums"}},
        {"a trained live model without a library name", "builtin:expanded", RoviroModelChoice::trained, std::nullopt,
         {"library:drones"}, {"library:drones"}},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        activeLibraryName = each.activeLibrary;
        BurlixController& c = buildWith(each.shadow, each.silent, each.live);
        std::vector<std::string> wanted;
        for (const ShadowModelRef& ref : c.wantedSilentShadows()) wanted.push_back(ref.key());
        EXPECT_EQ(wanted, each.wanted);
        controller.reset();
        main->runUntilIdle();
    }
}

TEST_F(SilentShadowFixture, StoredSilentKeysStartNoWorkerWithoutAShadowModel) {
    BurlixController& c = buildWith(std::nullopt, {"builtin:guttural", "builtin:expanded"});
    c.harvestWanted = true;
    c.configureShadow(48'000);
    EXPECT_TRUE(set->all().empty());
    EXPECT_EQ(workersMade, 0);
}

TEST_F(SilentShadowFixture, ANewSilentShadowWaitsForTheSampleRateThenIsConfigured) {
    BurlixController& c = buildWith("builtin:expanded", {});
    c.harvestWanted = true;
    c.silentShadowKeys.set({"builtin:guttural"});  // before capture: refreshes do nothing yet
    c.syncSilentShadows();
    ASSERT_EQ(runningKeys(), std::vector<std::string>{"builtin:guttural"});
    EXPECT_FALSE(set->all()[0]->configured);
    EXPECT_FALSE(set->all()[0]->enabled);
    EXPECT_TRUE(workerOf(0).configurations.empty());

    c.configureShadow(44'100);
    const auto shadow = set->all().at(0);
    FakeSilentWorker& worker = workerOf(0);
    ASSERT_EQ(worker.configurations.size(), 1u);
    const auto& configuration = worker.configurations[0];
    EXPECT_EQ(configuration.inputSampleRate, 44'100);
    EXPECT_TRUE(configuration.enabled);
    EXPECT_EQ(configuration.modelChoice, RoviroModelChoice::guttural);
    EXPECT_FALSE(configuration.liveMonitoringEnabled);
    EXPECT_FALSE(configuration.cluckVisualizationEnabled);
    EXPECT_TRUE(worker.hasLoader);
    EXPECT_TRUE(shadow->configured);
    EXPECT_TRUE(shadow->enabled);
    EXPECT_EQ(worker.bucket.counter, CPULedger::shared().shadowBucket("builtin:guttural").counter);
    EXPECT_EQ(worker.powerScale, 1.0f);
    EXPECT_EQ(worker.roomRelativeDip, false);
    // Bound to the current generation.
    EXPECT_EQ(worker.comparisonGeneration, c.shadowGeneration);

    // A later sync keeps the worker and only updates it; its switch is left alone while the
    // native model's need is unchanged.
    c.syncSilentShadows();
    EXPECT_EQ(workersMade, 1);
    EXPECT_EQ(worker.configurations.size(), 1u);
    EXPECT_TRUE(worker.enabledCalls.empty());
    EXPECT_TRUE(worker.lastSettings.has_value());
    EXPECT_TRUE(worker.lastSoundSettings.has_value());
    EXPECT_EQ(worker.cluck, c.isRecognizing(RoviroSound::cluck));
    EXPECT_TRUE(shadow->enabled);
}

TEST_F(SilentShadowFixture, ShadowsThatLeaveTheListStopAndThoseThatStayKeepTheirWorkers) {
    BurlixController& c = buildWith("builtin:expanded", {"builtin:guttural", "builtin:experimental"});
    c.harvestWanted = true;
    c.configureShadow(48'000);
    ASSERT_EQ(runningKeys(), (std::vector<std::string>{"builtin:guttural", "builtin:experimental"}));
    const auto guttural = set->all()[0];
    const auto experimental = set->all()[1];

    c.silentShadowKeys.set({"builtin:experimental"});
    c.syncSilentShadows();
    ASSERT_EQ(runningKeys(), std::vector<std::string>{"builtin:experimental"});
    EXPECT_EQ(set->all()[0], experimental);
    auto& stopped = static_cast<FakeSilentWorker&>(*guttural->worker);
    EXPECT_EQ(stopped.closes, 1);
    EXPECT_EQ(stopped.stops, 1);
    EXPECT_EQ(static_cast<FakeSilentWorker&>(*experimental->worker).stops, 0);

    // Removing the shadow model empties the list.
    c.shadowModelKey.set(std::nullopt);
    c.syncSilentShadows();
    EXPECT_TRUE(set->all().empty());
    EXPECT_EQ(static_cast<FakeSilentWorker&>(*experimental->worker).stops, 1);
}

TEST_F(SilentShadowFixture, ComparedSoundsAreSharedLabelsTheLiveModelRecognises) {
    BurlixController& c = buildWith("builtin:guttural", {"builtin:expanded", "builtin:experimental"});
    c.harvestWanted = true;
    c.configureShadow(48'000);
    ASSERT_EQ(set->all().size(), 2u);
    std::set<std::string> live;
    for (const RoviroSound& sound : ModelChoice::sounds(RoviroModelChoice::standard)) {
        if (c.isRecognizing(sound)) live.insert(sound.rawValue());
    }
    for (const auto& shadow : set->all()) {
        SCOPED_TRACE(shadow->ref.key());
        const std::set<std::string> compared = c.comparedSounds(*shadow);
        EXPECT_FALSE(compared.contains("hiss"));  // the silent model's own label
        EXPECT_FALSE(compared.contains("silence"));
        for (const std::string& sound : compared) EXPECT_TRUE(live.contains(sound)) << sound;
        EXPECT_TRUE(compared.contains("pop"));
    }
}

TEST_F(SilentShadowFixture, ResultsGoToTheDayLogOnly) {
    BurlixController& c = buildWith("builtin:guttural", {"builtin:expanded"});
    c.harvestWanted = true;
    c.configureShadow(48'000);
    FakeSilentWorker& silent = workerOf(0);
    const std::string title = ModelChoice::title(RoviroModelChoice::expanded);
    const Uuid generation = c.shadowGeneration;
    const double at = c.shadowGenerationStartedAt + 1;

    struct Case {
        const char* name;
        bool live;
        bool silentHears;
        const char* label;
        std::optional<ShadowPairing::Outcome> outcome;
    };
    const Case cases[] = {
        {"both heard it", true, true, "pop", ShadowPairing::Outcome::both},
        {"only the silent model", false, true, "pop", ShadowPairing::Outcome::shadowOnly},
        {"only the live model", true, false, "pop", ShadowPairing::Outcome::liveOnly},
        {"a label only the silent model has", false, true, "hiss", std::nullopt},
    };
    double when = at;
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        records.clear();
        when += 5;
        if (each.live) liveWorker.comparison.onDetection(detection(each.label), when, generation);
        if (each.silentHears) silent.comparison.onDetection(detection(each.label), when, generation);
        liveWorker.comparison.onProgress(when + 1, generation);
        silent.comparison.onProgress(when + 1, generation);
        runQueues();
        if (!each.outcome) {
            EXPECT_TRUE(records.empty());
            continue;
        }
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].model, title);
        EXPECT_FALSE(records[0].primary);
        EXPECT_EQ(records[0].live, c.liveModelName());
        EXPECT_EQ(records[0].outcome, *each.outcome);
        EXPECT_EQ(records[0].sound, each.label);
    }
    // No clip is attached without a live clip.
    EXPECT_TRUE(attachments.empty());
    EXPECT_TRUE(c.shadowHolds.holds().empty());
}

TEST_F(SilentShadowFixture, ALiveOnlyResultGetsTheLiveClipWhicheverComesFirst) {
    BurlixController& c = buildWith("builtin:guttural", {"builtin:expanded"});
    c.harvestWanted = true;
    c.configureShadow(48'000);
    FakeSilentWorker& silent = workerOf(0);
    const Uuid generation = c.shadowGeneration;
    const SavedPop clip{"/clips/live-pop.flac", "/clips/live-pop.json", std::nullopt, std::nullopt, std::nullopt};

    struct Case {
        const char* name;
        bool clipFirst;
        bool saved;
        std::size_t attached;
    };
    const Case cases[] = {
        {"clip saved after the result", false, true, 1},
        {"clip saved before the result", true, true, 1},
        {"nothing saved", false, false, 0},
    };
    double at = c.shadowGenerationStartedAt;
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        attachments.clear();
        at += 5;
        const std::optional<SavedPop> saved = each.saved ? std::optional(clip) : std::nullopt;
        if (each.clipFirst) c.completeLiveShadowCapture("pop", at, saved);
        liveWorker.comparison.onDetection(detection("pop"), at, generation);
        liveWorker.comparison.onProgress(at + 1, generation);
        silent.comparison.onProgress(at + 1, generation);
        runQueues();
        if (!each.clipFirst) {
            EXPECT_TRUE(attachments.empty());
            c.completeLiveShadowCapture("pop", at, saved);
            runQueues();
        }
        ASSERT_EQ(attachments.size(), each.attached);
        if (each.attached == 0) continue;
        EXPECT_EQ(attachments[0].model, ModelChoice::title(RoviroModelChoice::expanded));
        EXPECT_EQ(attachments[0].sound, "pop");
        EXPECT_EQ(attachments[0].uptime, at);
        EXPECT_EQ(attachments[0].clip, "/clips/live-pop.flac");
    }
}

TEST_F(SilentShadowFixture, StaleResultsAndPlaybackLeaveNoTrace) {
    BurlixController& c = buildWith("builtin:guttural", {"builtin:expanded"});
    c.harvestWanted = true;
    c.configureShadow(48'000);
    FakeSilentWorker& silent = workerOf(0);
    const double at = c.shadowGenerationStartedAt + 1;

    // A result of an older generation.
    ShadowPairing::Result old;
    old.outcome = ShadowPairing::Outcome::both;
    old.event = {"pop", at, 0.9f};
    old.generation = Uuid::random();
    c.handleSilentShadowOutcome(old, "Expanded");
    EXPECT_TRUE(records.empty());

    // A live detection during playback reaches no silent comparator.
    playingBack = true;
    liveWorker.comparison.onDetection(detection("pop"), at, c.shadowGeneration);
    playingBack = false;
    liveWorker.comparison.onProgress(at + 1, c.shadowGeneration);
    silent.comparison.onProgress(at + 1, c.shadowGeneration);
    runQueues();
    EXPECT_TRUE(records.empty());
}

TEST_F(SilentShadowFixture, AnAudioGapInASilentWorkerRestartsTheWholeComparison) {
    BurlixController& c = buildWith("builtin:guttural", {"builtin:expanded"});
    c.harvestWanted = true;
    c.configureShadow(48'000);
    FakeSilentWorker& silent = workerOf(0);
    const Uuid spoiled = c.shadowGeneration;
    silent.comparison.onAudioGap(spoiled);
    clock->advance(1);
    runQueues();
    ASSERT_NE(c.shadowGeneration, spoiled);
    EXPECT_EQ(silent.comparisonGeneration, c.shadowGeneration);
    EXPECT_EQ(shadowWorker.comparisonGeneration, c.shadowGeneration);
    EXPECT_EQ(liveWorker.comparisonGeneration, c.shadowGeneration);

    // The new generation compares again.
    const double at = c.shadowGenerationStartedAt + 1;
    liveWorker.comparison.onDetection(detection("pop"), at, c.shadowGeneration);
    silent.comparison.onDetection(detection("pop"), at, c.shadowGeneration);
    runQueues();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].outcome, ShadowPairing::Outcome::both);
}

TEST_F(SilentShadowFixture, AudioPowerAndStopsReachEverySilentWorker) {
    BurlixController& c = buildWith("builtin:guttural", {"builtin:expanded", "builtin:experimental"});
    c.harvestWanted = true;
    c.configureShadow(48'000);
    ASSERT_EQ(set->all().size(), 2u);
    const std::vector<float> buffer(256, 0.01f);
    set->process(buffer, 5.0);
    set->setPowerScale(0.5f);
    set->setRoomRelativeDip(true);
    for (std::size_t index = 0; index < 2; ++index) {
        FakeSilentWorker& worker = workerOf(index);
        EXPECT_EQ(worker.buffers, std::vector<std::size_t>{256});
        EXPECT_EQ(worker.powerScale, 0.5f);
        EXPECT_EQ(worker.roomRelativeDip, true);
    }

    // Stopping capture closes the mailboxes and stops the workers; the next capture configures
    // them again for its rate.
    auto finish = c.stopCapture(true);
    ASSERT_TRUE(finish);
    finish();
    for (std::size_t index = 0; index < 2; ++index) {
        EXPECT_EQ(workerOf(index).closes, 1);
        EXPECT_EQ(workerOf(index).stops, 1);
        EXPECT_FALSE(set->all()[index]->configured);
    }
    c.configureShadow(44'100);
    for (std::size_t index = 0; index < 2; ++index) {
        ASSERT_EQ(workerOf(index).configurations.size(), 2u);
        EXPECT_EQ(workerOf(index).configurations[1].inputSampleRate, 44'100);
    }
}


// The real native workers with the bundled models: a silent model that cannot load says so and
// the others go on hearing the microphone.
TEST_F(SilentShadowFixture, RealWorkersLoadTheirModelsAndAnUnloadableOneSaysSo) {
    Log::Capture capture;
    set = std::make_unique<SilentShadowSet>(SilentShadowSet::Environment{{}, pairing, delivery});
    BurlixController& c = buildWith("builtin:expanded", {"library:drones", "builtin:guttural"});
    c.harvestWanted = true;
    c.configureShadow(48'000);
    ASSERT_EQ(runningKeys(), (std::vector<std::string>{"library:drones", "builtin:guttural"}));
    const std::vector<float> buffer(480, 0.0f);
    for (int index = 0; index < 20; ++index) set->process(buffer, c.shadowGenerationStartedAt + 0.01 * (index + 1));
    set->setPowerScale(0.8f);
    // Stopping waits for everything the workers were given.
    set->stopAll();
    const std::vector<std::string> lines = capture.lines();
    const auto said = [&](const std::string& line) { return std::ranges::find(lines, line) != lines.end(); };
    // The library model is named as admitted for output.
    const std::string title = BurlixController::shadowOutputTitle(*ShadowModelRef::fromKey("library:drones"));
    EXPECT_TRUE(said("[Burlix] Silent shadow " + title + " unavailable: Shadow model unavailable"))
        << ::testing::PrintToString(lines);
    for (const std::string& line : lines) EXPECT_EQ(line.find("Silent shadow Guttural"), std::string::npos) << line;
    runQueues();
    EXPECT_TRUE(records.empty());
}

}  // namespace
}  // namespace silent_shadows_tests
}  // namespace burlix::test
