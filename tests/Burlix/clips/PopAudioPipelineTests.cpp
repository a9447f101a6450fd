#include "Burlix/clips/PopAudioPipeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "Burlix/clips/CaptureSpool.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "tests/Burlix/audio/AudioSignals.h"
#include "tests/Burlix/clips/CaptureSpoolTestSupport.h"

namespace burlix {
namespace pop_audio_pipeline_tests {
namespace {

namespace fs = std::filesystem;
using Capture = PopAudioPipeline::PendingCapture;

Clock::Date referenceDate(double seconds) { return *dateFromReferenceSeconds(seconds); }

Uuid uuid(const char* text) { return *Uuid::parse(text); }

// A capture with every optional field empty.
Capture bareCapture() {
    Capture capture;
    capture.remainingPostSamples = 19'845;
    capture.source = PopEventSource::roviro;
    capture.triggerSampleOffset = 15'434;
    capture.detectedAt = referenceDate(787'000'000.5);
    capture.startSample = 1'000;
    capture.spoolID = uuid("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    return capture;
}

// A capture with every coded field set.
Capture fullCapture() {
    Capture capture = bareCapture();
    capture.detectorName = "korvath";
    capture.recognition = PopRecognitionDiagnostics{};
    capture.distance = 0.1f;
    capture.powerDBFS = -23.5f;
    capture.sound = "pop";
    capture.model = "standard";
    capture.modelName = "Standard";
    capture.detectionID = uuid("11111111-2222-4333-8444-555555555555");
    capture.confidence = 0.93f;
    capture.heldUntilEnd = true;
    capture.holdID = uuid("21111111-2222-4333-8444-555555555555");
    capture.blocked = BlockedCaptureInfo{};
    capture.dropout = SpeechDropoutInfo{};
    capture.harvest = HarvestInfo{};
    capture.harvest->recorder = "background";
    capture.shadowSound = ShadowSoundCapture{"shadow-model", "abc", true};
    capture.endUptime = 120.25;
    capture.triggerUptime = 119.5;
    capture.savesAfterUptime = 121.75;
    capture.pairedRoviro = PairedRoviroInfo{0.5f, -30.0f, "standard", std::nullopt};
    capture.holdsForSequence = true;
    capture.sequence = SequenceClipRecord{};
    capture.aliases = {referenceDate(787'000'001), referenceDate(787'000'002.25)};
    capture.supersedes = {uuid("31111111-2222-4333-8444-555555555555")};
    capture.destination = "2026-12-12/pop.flac";
    MicSiblingCheckpoint sibling;
    sibling.id = uuid("41111111-2222-4333-8444-555555555555");
    sibling.sampleRate = 48'000;
    sibling.pcm = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F-sibling-41111111-2222-4333-8444-555555555555.pcm";
    sibling.incomplete = true;
    capture.siblings = {sibling};
    capture.missedPressedAt = referenceDate(787'000'003);
    return capture;
}

std::set<std::string> keysOf(const json::Value& object) {
    std::set<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.insert(it.key());
    return keys;
}

// A pipeline whose saves run on a manual executor and are collected in `saved`.
struct PipelineFixture {
    std::shared_ptr<ManualExecutor> saveExecutor = std::make_shared<ManualExecutor>();
    std::shared_ptr<std::vector<Capture>> saved = std::make_shared<std::vector<Capture>>();
    fs::path root = TestRun::home() / ("clips-" + Uuid::random().uuidString());  // the spool's records are this test's
    std::unique_ptr<PopAudioPipeline> pipeline;

    explicit PipelineFixture(double inputRate = 44'100, bool detectors = false) {
        PopAudioPipeline::Configuration configuration;
        configuration.inputSampleRate = inputRate;
        configuration.clipsRoot = root;
        configuration.nativeDetectionEnabled = detectors;
        configuration.hissDetectionEnabled = detectors;
        configuration.saveExecutor = saveExecutor;
        configuration.save = [saved = saved](Capture capture) { saved->push_back(std::move(capture)); };
        pipeline = std::make_unique<PopAudioPipeline>(std::move(configuration));
    }
    // The spool's queued writes land before the test's folders go away.
    ~PipelineFixture() {
        pipeline.reset();
        CaptureSpool::checkpoint();
        test::finishLeftRecords(spoolFolder());
    }
    PipelineFixture(const PipelineFixture&) = delete;
    PipelineFixture& operator=(const PipelineFixture&) = delete;

    fs::path spoolFolder() const { return CaptureSpool::folder(root); }
    // Every spool record on disk after the spool's queued work has run.
    std::vector<CaptureSpool::Record> records() const {
        CaptureSpool::checkpoint();
        auto records = CaptureSpool::recoveryRecords(spoolFolder(), true);
        return records ? *records : std::vector<CaptureSpool::Record>{};
    }
};

// --- coding ---------------------------------------------------------------------------------

TEST(PopAudioPipelineCoding, ABareCaptureWritesOnlyTheTwelveRequiredKeys) {
    PipelineFixture fixture;
    const auto text = fixture.pipeline->archive(bareCapture());
    ASSERT_TRUE(text.has_value());
    const auto archive = json::parse(*text);
    ASSERT_TRUE(archive.has_value());
    EXPECT_EQ(keysOf(*archive), (std::set<std::string>{"capture", "inputSampleRate"}));
    EXPECT_EQ((*archive)["inputSampleRate"], 44'100);
    const json::Value& capture = (*archive)["capture"];
    EXPECT_EQ(keysOf(capture),
              (std::set<std::string>{"remainingPostSamples", "source", "triggerSampleOffset", "settings", "detectedAt",
                                     "heldUntilEnd", "startSample", "holdsForSequence", "aliases", "spoolID",
                                     "supersedes", "siblings"}));
    // Dates count from 2001, UUIDs are upper case, the source is its raw text.
    EXPECT_EQ(capture["detectedAt"], 787'000'000.5);
    EXPECT_EQ(capture["spoolID"], "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(capture["source"], "roviro");
}

TEST(PopAudioPipelineCoding, EveryCodedFieldSurvivesARoundTrip) {
    Capture original = fullCapture();
    original.samples = {0.25f, -0.5f};
    original.onCompletion = [](const SavedPop*) {};
    PopAudioPipeline::CaptureArchive archive{original, 48'000, InputDevice{}};
    const json::Value encoded = archive.toJSON();
    EXPECT_EQ(keysOf(encoded["capture"]).size(), 33u);
    EXPECT_TRUE(encoded.contains("inputDevice"));

    const auto text = json::compact(encoded);
    ASSERT_TRUE(text.has_value());
    const auto decoded = PopAudioPipeline::CaptureArchive::fromJSON(*json::parse(*text));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().describe();
    EXPECT_EQ(decoded->toJSON(), encoded);
    EXPECT_EQ(decoded->inputSampleRate, 48'000);
    EXPECT_TRUE(decoded->capture.samples.empty());
    EXPECT_FALSE(decoded->capture.onCompletion);
    EXPECT_EQ(decoded->capture.distance, 0.1f);
    EXPECT_EQ(decoded->capture.aliases, original.aliases);
    EXPECT_EQ(decoded->capture.siblings, original.siblings);
    EXPECT_EQ(decoded->capture.missedPressedAt, original.missedPressedAt);
}

TEST(PopAudioPipelineCoding, DecodingRefusesMissingAndMistypedValues) {
    const json::Value good = bareCapture().toJSON();
    struct Case {
        const char* name;
        const char* key;
        std::optional<json::Value> replacement;  // none: the key is removed
    };
    const Case cases[] = {
        {"remainingPostSamples missing", "remainingPostSamples", std::nullopt},
        {"source missing", "source", std::nullopt},
        {"triggerSampleOffset missing", "triggerSampleOffset", std::nullopt},
        {"settings missing", "settings", std::nullopt},
        {"detectedAt missing", "detectedAt", std::nullopt},
        {"heldUntilEnd missing", "heldUntilEnd", std::nullopt},
        {"startSample missing", "startSample", std::nullopt},
        {"holdsForSequence missing", "holdsForSequence", std::nullopt},
        {"aliases missing", "aliases", std::nullopt},
        {"spoolID missing", "spoolID", std::nullopt},
        {"supersedes missing", "supersedes", std::nullopt},
        {"siblings missing", "siblings", std::nullopt},
        {"an unknown source", "source", json::Value("microphone")},
        {"a spool ID that is no UUID", "spoolID", json::Value("not-a-uuid")},
        {"a Boolean count", "remainingPostSamples", json::Value(true)},
        {"a fractional start sample", "startSample", json::Value(2.5)},
        {"an alias that is no date", "aliases", json::Value::array({"yesterday"})},
        {"a superseded ID that is no UUID", "supersedes", json::Value::array({7})},
        {"a detection ID of the wrong type", "detectionID", json::Value(12)},
        {"a destination of the wrong type", "destination", json::Value::array()},
        {"a detection date beyond every calendar", "detectedAt", json::Value(1e300)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json::Value changed = good;
        if (c.replacement) {
            changed[c.key] = *c.replacement;
        } else {
            changed.erase(c.key);
        }
        const auto decoded = Capture::fromJSON(changed);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().path.rfind(c.key, 0), 0u) << decoded.error().describe();
    }
    EXPECT_TRUE(Capture::fromJSON(good).has_value());
    json::Value withoutDevice = PopAudioPipeline::CaptureArchive{bareCapture(), 44'100, std::nullopt}.toJSON();
    withoutDevice.erase("inputSampleRate");
    EXPECT_FALSE(PopAudioPipeline::CaptureArchive::fromJSON(withoutDevice).has_value());
}

// --- spool ----------------------------------------------------------------------------------

TEST(PopAudioPipelineSpool, CheckpointsReplaceOneRecordAndSkipHarvestSamples) {
    PipelineFixture fixture;
    Capture capture = bareCapture();
    capture.samples = {0.5f, 0.25f};
    fixture.pipeline->checkpoint(capture);
    capture.remainingPostSamples = 0;
    capture.destination = "later.flac";
    capture.samples.push_back(-1.0f);
    fixture.pipeline->checkpoint(capture);

    Capture harvest = bareCapture();
    harvest.spoolID = Uuid::random();
    harvest.harvest = HarvestInfo{};
    fixture.pipeline->checkpoint(harvest);

    const auto records = fixture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].id, capture.spoolID);
    const auto payload = json::parse(records[0].payload);
    ASSERT_TRUE(payload.has_value());
    const auto archive = PopAudioPipeline::CaptureArchive::fromJSON(*payload);
    ASSERT_TRUE(archive.has_value());
    EXPECT_EQ(archive->capture.destination, "later.flac");
    EXPECT_EQ(archive->capture.remainingPostSamples, 0);
    EXPECT_EQ(CaptureSpool::samples(records[0], fixture.spoolFolder()), (std::vector<float>{0.5f, 0.25f, -1.0f}));
}

TEST(PopAudioPipelineSpool, ANonFiniteFigureFailsTheArchiveAndKeepsTheSpoolWorkPending) {
    PipelineFixture fixture;
    const std::int64_t unsettledBefore = CaptureSpool::checkpoint();
    std::set<Uuid> ids;
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        Capture capture = bareCapture();
        capture.spoolID = Uuid::random();
        capture.confidence = bad;
        ids.insert(capture.spoolID);
        EXPECT_FALSE(fixture.pipeline->archive(capture).has_value());
        fixture.pipeline->checkpoint(capture);
    }
    for (const auto& record : fixture.records()) EXPECT_FALSE(ids.contains(record.id));
    EXPECT_EQ(CaptureSpool::checkpoint(), unsettledBefore + 2);
}

// --- intake ---------------------------------------------------------------------------------

TEST(PopAudioPipelineIntake, RollingBufferTimesAndCounts) {
    const std::vector<float> block(441, 0.0f);  // 10 ms at 44.1 kHz
    struct Case {
        const char* name;
        std::vector<std::optional<double>> times;  // one block of 441 samples each
        std::optional<double> contiguousSince;
        std::optional<double> endUptime;
    };
    const Case cases[] = {
        {"the first timed block starts the contiguous span", {10.0}, 10.0 - 0.01, 10.0},
        {"a block at the previous time plus its length keeps it", {10.0, 10.01}, 10.0 - 0.01, 10.01},
        {"a gap of exactly 0.1 s beyond the length keeps it", {10.0, 10.11}, 10.0 - 0.01, 10.11},
        {"a longer gap restarts it at the block's first sample", {10.0, 10.12}, 10.12 - 0.01, 10.12},
        {"a block without a time forgets both", {10.0, std::nullopt}, std::nullopt, std::nullopt},
        {"the next timed block starts again", {10.0, std::nullopt, 20.0}, 20.0 - 0.01, 20.0},
        {"an earlier time is used unchecked", {10.0, 5.0}, 10.0 - 0.01, 5.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipelineFixture fixture;
        for (const auto& time : c.times) fixture.pipeline->process(block, time);
        const PopAudioPipeline& pipeline = *fixture.pipeline;
        ASSERT_EQ(pipeline.rollingContiguousSince.has_value(), c.contiguousSince.has_value());
        if (c.contiguousSince) {
            EXPECT_NEAR(*pipeline.rollingContiguousSince, *c.contiguousSince, 1e-9);
        }
        EXPECT_EQ(pipeline.rollingEndUptime, c.endUptime);
        EXPECT_EQ(pipeline.totalSamples, static_cast<std::int64_t>(441 * c.times.size()));
        EXPECT_EQ(pipeline.processingCapturedAt, c.times.back());
    }
}

TEST(PopAudioPipelineIntake, ABlockThatResamplesToNothingChangesNothing) {
    PipelineFixture fixture(48'000);
    // One sample at 48 kHz has no right-hand neighbour yet.
    fixture.pipeline->process(std::vector<float>{0.5f}, 3.0);
    EXPECT_EQ(fixture.pipeline->processingCapturedAt, 3.0);
    EXPECT_FALSE(fixture.pipeline->rollingEndUptime.has_value());
    EXPECT_FALSE(fixture.pipeline->rollingContiguousSince.has_value());
    EXPECT_EQ(fixture.pipeline->totalSamples, 0);
    EXPECT_TRUE(fixture.pipeline->rollingSamples.empty());
}

TEST(PopAudioPipelineIntake, TheBufferKeepsTheNewestEightPointThreeFiveSeconds) {
    PipelineFixture fixture(48'000);
    // 9 s of 48 kHz audio in 10 ms blocks, each sample its own running index.
    std::vector<float> block(480);
    double time = 100;
    for (int index = 0; index < 900; ++index) {
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(index * 480 + i);
        time += 0.01;
        fixture.pipeline->process(block, time);
    }
    const PopAudioPipeline& pipeline = *fixture.pipeline;
    // The resampler holds back at most one output sample for its right-hand neighbour.
    EXPECT_NEAR(static_cast<double>(pipeline.totalSamples), 396'900, 1);
    EXPECT_EQ(pipeline.rollingSamples.size(), PopAudioPipeline::rollingCapacity);
    // The buffer ends with the newest audio: output m lies at input m × 48000 / 44100.
    const double newest = static_cast<double>(pipeline.totalSamples - 1) * 48'000.0 / 44'100.0;
    EXPECT_NEAR(pipeline.rollingSamples.back(), newest, 1.0);
}

TEST(PopAudioPipelineIntake, HistoryCutsAcrossTheBuffersWrap) {
    PipelineFixture fixture;
    // 9 s in 10 ms blocks, each sample its running number: the buffer has wrapped, and its
    // storage ends at running sample 368,235, 0.65 s before the newest.
    std::vector<float> block(441);
    double time = 100;
    for (int index = 0; index < 900; ++index) {
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(index * 441 + static_cast<int>(i));
        time += 0.01;
        fixture.pipeline->process(block, time);
    }
    const PopAudioPipeline& pipeline = *fixture.pipeline;
    ASSERT_EQ(pipeline.totalSamples, 396'900);
    const struct {
        const char* name;
        double from, to;
        float first, last;
    } cases[] = {
        {"across the wrap", time - 0.8, time - 0.5, 361'620, 374'849},
        {"ending at the wrap", time - 0.8, time - 0.65, 361'620, 368'234},
        {"starting at the wrap", time - 0.65, time - 0.5, 368'235, 374'849},
        {"nearly the whole buffer", time - 8.3, time, 30'870, 396'899},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto samples = pipeline.history(c.from, c.to);
        ASSERT_TRUE(samples.has_value());
        ASSERT_FALSE(samples->empty());
        EXPECT_EQ(samples->front(), c.first);
        EXPECT_EQ(samples->back(), c.last);
        // In order, none missing or repeated.
        EXPECT_EQ(samples->size(), static_cast<std::size_t>(c.last - c.first) + 1);
        std::size_t outOfOrder = 0;
        for (std::size_t i = 1; i < samples->size(); ++i) outOfOrder += (*samples)[i] != (*samples)[i - 1] + 1.0f;
        EXPECT_EQ(outOfOrder, 0u);
    }
}

TEST(PopAudioPipelineIntake, HistoryCutsExactlyTheAskedSpan) {
    PipelineFixture fixture;
    std::vector<float> audio(44'100);  // 1 s, each sample its index
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(i);
    fixture.pipeline->process(audio, 50.0);
    const PopAudioPipeline& pipeline = *fixture.pipeline;
    const double end = 50.0;

    const auto halfSecond = pipeline.history(end - 0.5, end);
    ASSERT_TRUE(halfSecond.has_value());
    EXPECT_EQ(halfSecond->size(), 22'050u);
    EXPECT_EQ(halfSecond->back(), 44'099.0f);
    EXPECT_EQ(halfSecond->front(), 22'050.0f);

    struct Case {
        const char* name;
        double from;
        double to;
        std::optional<std::size_t> size;
    };
    const Case cases[] = {
        {"from equal to to", end - 0.2, end - 0.2, std::nullopt},
        {"from after to", end - 0.1, end - 0.2, std::nullopt},
        {"to 1 ms after the end still gives audio", end - 0.1, end + 0.001, 4'410},
        {"to 2 ms after the end gives none", end - 0.1, end + 0.002, std::nullopt},
        {"the whole buffer", end - 1.0, end, 44'100},
        {"earlier than the buffer holds", end - 1.05, end, std::nullopt},
        {"before the contiguous start beyond its tolerance", end - 1.2, end - 0.5, std::nullopt},
        {"a span inside the buffer", end - 0.3, end - 0.1, 8'820},
        {"non-finite times", -std::numeric_limits<double>::infinity(), end, std::nullopt},
        {"not a number", std::nan(""), end, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto samples = pipeline.history(c.from, c.to);
        ASSERT_EQ(samples.has_value(), c.size.has_value());
        if (c.size) {
            EXPECT_EQ(samples->size(), *c.size);
        }
    }

    PipelineFixture untimed;
    untimed.pipeline->process(audio, std::nullopt);
    EXPECT_FALSE(untimed.pipeline->history(-1, 0).has_value());
}

TEST(PopAudioPipelineIntake, PendingCapturesTakeTheirPostTriggerAudioAndMoveOn) {
    PipelineFixture fixture;
    PopAudioPipeline& pipeline = *fixture.pipeline;
    std::vector<float> block(441);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i);
    pipeline.process(block, 1.0);

    auto completions = std::make_shared<int>(0);
    // A capture as the worker creates it: with its pre-trigger audio, checkpointed.
    auto pending = [&](std::int64_t remaining, auto&& adjust) {
        Capture capture = bareCapture();
        capture.spoolID = Uuid::random();
        capture.samples = {-1.0f, -2.0f};
        capture.remainingPostSamples = remaining;
        capture.triggerSampleOffset = 1;
        capture.onCompletion = [completions](const SavedPop*) { ++*completions; };
        adjust(capture);
        pipeline.checkpoint(capture);
        return capture;
    };
    auto plain = [](Capture&) {};
    Capture needs100 = pending(100, plain);
    Capture needs1000 = pending(1'000, plain);
    Capture waits = pending(50, [](Capture& capture) { capture.savesAfterUptime = 1.5; });
    Capture sequence = pending(10, [](Capture& capture) {
        capture.holdsForSequence = true;
        capture.triggerUptime = 0.99;
    });
    Capture harvest = pending(20, [](Capture& capture) {
        capture.harvest = HarvestInfo{};
        capture.triggerUptime = 1.0;
    });
    pipeline.pendingCaptures = {needs100, needs1000, waits, sequence, harvest};

    pipeline.process(block, 1.01);
    fixture.saveExecutor->runUntilIdle();

    ASSERT_EQ(pipeline.pendingCaptures.size(), 1u);
    EXPECT_EQ(pipeline.pendingCaptures[0].spoolID, needs1000.spoolID);
    EXPECT_EQ(pipeline.pendingCaptures[0].remainingPostSamples, 1'000 - 441);
    EXPECT_NEAR(*pipeline.pendingCaptures[0].endUptime, 1.01, 1e-12);

    // Finished captures are handled oldest first.
    ASSERT_EQ(fixture.saved->size(), 2u);
    const Capture& first = (*fixture.saved)[0];
    EXPECT_EQ(first.spoolID, needs100.spoolID);
    EXPECT_EQ(first.remainingPostSamples, 0);
    EXPECT_EQ(first.samples.size(), 102u);
    EXPECT_EQ(first.samples.back(), 99.0f);
    EXPECT_NEAR(*first.endUptime, 1.01 - 341.0 / 44'100, 1e-12);
    EXPECT_EQ((*fixture.saved)[1].spoolID, harvest.spoolID);
    ASSERT_EQ(pipeline.waitingCaptures.size(), 1u);
    EXPECT_EQ(pipeline.waitingCaptures[0].spoolID, waits.spoolID);
    ASSERT_EQ(pipeline.sequenceHeld.size(), 1u);
    EXPECT_EQ(pipeline.sequenceHeld[0].spoolID, sequence.spoolID);

    // The spool holds the grown audio of the spooled captures and nothing of the harvest sample.
    std::map<Uuid, std::vector<float>> spooled;
    for (const auto& record : fixture.records()) spooled[record.id] = *CaptureSpool::samples(record, fixture.spoolFolder());
    EXPECT_FALSE(spooled.contains(harvest.spoolID));
    ASSERT_TRUE(spooled.contains(needs100.spoolID));
    EXPECT_EQ(spooled[needs100.spoolID], first.samples);
    EXPECT_EQ(spooled[needs1000.spoolID].size(), 2u + 441u);

    // The waiting capture is released once the audio reaches its time; a harvest sample that
    // overlaps a recent clip is dropped with no clip.
    Capture overlapping = bareCapture();
    overlapping.spoolID = Uuid::random();
    overlapping.harvest = HarvestInfo{};
    overlapping.triggerUptime = 1.2;
    overlapping.savesAfterUptime = 1.0;
    overlapping.onCompletion = [completions](const SavedPop*) { ++*completions; };
    pipeline.recentClipSpans = {{1.0, 1.3}};
    pipeline.waitingCaptures.push_back(overlapping);
    pipeline.process(block, 1.49);
    fixture.saveExecutor->runUntilIdle();
    EXPECT_EQ(fixture.saved->size(), 2u);
    EXPECT_EQ(*completions, 1);
    ASSERT_EQ(pipeline.waitingCaptures.size(), 1u);
    // At 1.5 the long capture completes (fed first) and then the waiting one is released.
    pipeline.process(block, 1.5);
    fixture.saveExecutor->runUntilIdle();
    ASSERT_EQ(fixture.saved->size(), 4u);
    EXPECT_EQ((*fixture.saved)[2].spoolID, needs1000.spoolID);
    EXPECT_EQ((*fixture.saved)[2].samples.size(), 2u + 1'000u);
    EXPECT_EQ((*fixture.saved)[3].spoolID, waits.spoolID);
    EXPECT_TRUE(pipeline.waitingCaptures.empty());
}

TEST(PopAudioPipelineIntake, HarvestOverlapRule) {
    PipelineFixture fixture;
    PopAudioPipeline& pipeline = *fixture.pipeline;
    pipeline.recentClipSpans = {{10.0, 11.0}};
    struct Case {
        const char* name;
        bool harvest;
        std::optional<double> trigger;
        std::optional<double> duration;
        bool overlaps;
    };
    const Case cases[] = {
        {"inside the span", true, 10.5, std::nullopt, true},
        {"ending just before the span starts", true, 9.5, 0.04, false},
        {"reaching into the span by its margin", true, 9.5, 0.06, true},
        {"starting just after the span's margin", true, 11.36, std::nullopt, false},
        {"starting within the span's margin", true, 11.34, std::nullopt, true},
        {"touching the span's end exactly", true, 11.35, std::nullopt, false},
        {"ending exactly where the span starts", true, 9.55, std::nullopt, false},
        {"no trigger", true, std::nullopt, std::nullopt, false},
        {"not a harvest sample", false, 10.5, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Capture capture = bareCapture();
        if (c.harvest) {
            capture.harvest = HarvestInfo{};
            capture.harvest->durationSeconds = c.duration;
        }
        capture.triggerUptime = c.trigger;
        EXPECT_EQ(pipeline.overlapsClip(capture), c.overlaps);
    }
}

TEST(PopAudioPipelineIntake, RecognisersHearTheResampledAudio) {
    PipelineFixture fixture(48'000, true);
    PopAudioPipeline& pipeline = *fixture.pipeline;
    std::vector<PopDetection> detections;
    std::vector<HissDetectorFrame> published;
    pipeline.onDetection = [&](const PopDetection& detection) { detections.push_back(detection); };
    pipeline.onHissFrame = [&](const HissDetectorFrame& frame) { published.push_back(frame); };

    // At 44.1 kHz: a pop, then a hiss that starts and stops. The 48 kHz microphone hears the
    // same audio, made by resampling it up.
    auto audio = test::whiteNoise(0.5, -75);
    test::addRisingPop(audio, 0.15, 0.3);
    audio = test::joined({audio, test::bandNoise(3800, 8400, 0.6, -30), test::silence(0.8)});
    LinearResampler up(44'100, 48'000);
    const auto microphone = up.process(audio);
    double time = 5;
    for (std::size_t start = 0; start < microphone.size(); start += 512) {
        const std::size_t count = std::min<std::size_t>(512, microphone.size() - start);
        time += static_cast<double>(count) / 48'000;
        pipeline.process(std::span(microphone).subspan(start, count), time);
    }

    EXPECT_EQ(detections.size(), 1u);
    ASSERT_FALSE(published.empty());
    // A new pipeline publishes its first plain frame at index 6.
    EXPECT_EQ(published.front().frameIndex, 6);
    int starts = 0;
    int stops = 0;
    for (std::size_t i = 0; i < published.size(); ++i) {
        const HissDetectorFrame& frame = published[i];
        if (frame.transition == HissTransition::started) ++starts;
        if (frame.transition == HissTransition::stopped) ++stops;
        if (i == 0) continue;
        const std::int64_t step = frame.frameIndex - published[i - 1].frameIndex;
        if (frame.transition) {
            EXPECT_GE(step, 1);
        } else {
            // Plain frames come exactly every sixth hop after the last published frame.
            EXPECT_EQ(step, 6) << "frame " << frame.frameIndex;
        }
    }
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(pipeline.lastPublishedHissFrameIndex, published.back().frameIndex);

    // Switched off, the recognisers hear nothing.
    pipeline.nativeDetectionEnabled = false;
    pipeline.hissDetectionEnabled = false;
    const auto before = published.size();
    pipeline.process(microphone, time + 1);
    EXPECT_EQ(detections.size(), 1u);
    EXPECT_EQ(published.size(), before);
}

}  // namespace
}  // namespace pop_audio_pipeline_tests
}  // namespace burlix
