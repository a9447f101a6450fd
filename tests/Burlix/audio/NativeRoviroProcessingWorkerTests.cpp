#include "Burlix/audio/NativeRoviroProcessingWorker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <mutex>

#include "Burlix/audio/QuietBufferHold.h"
#include "BurlixCore/library/BundledRoviroModel.h"
#include "Platform/Log.h"
#include "support/CheckoutPaths.h"

namespace burlix {
namespace native_roviro_processing_worker_tests {
namespace {

using Kind = NativeRoviroWorkerStatus::Kind;
using Worker = NativeRoviroProcessingWorker;

constexpr double frame = 0.015;

std::vector<float> clip(const std::string& name) {
    std::ifstream file(test::fixturesFolder() / "shipped-model-clips" / (name + ".f32"), std::ios::binary);
    std::vector<float> samples;
    float sample;
    while (file.read(reinterpret_cast<char*>(&sample), sizeof sample)) samples.push_back(sample);
    return samples;
}

// A quiet 1 kHz tone: loud enough for every frame to be judged.
std::vector<float> tone(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = 0.05f * float(std::sin(2 * M_PI * 1000.0 * double(i) / 16000.0));
    return samples;
}

std::shared_ptr<RoviroModel> standardModel() {
    static std::shared_ptr<RoviroModel> model = [] {
        auto loaded = loadBundled(RoviroModelChoice::standard);
        return loaded ? *loaded : nullptr;
    }();
    return model;
}

// A worker on a manual executor at 16 kHz input, recording what it reports.
struct Harness {
    std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
    Worker worker{CPULedger::liveRecognizer, executor, executor->fakeClock()};
    std::vector<NativeRoviroWorkerStatus> statuses;
    std::vector<std::pair<RoviroDetection, double>> detections;
    int loads = 0;
    double clock = 100.0;  // capture time of the next sample

    explicit Harness(bool cluckEnabled = true, bool enabled = true) {
        worker.setModelLoader([this]() -> std::expected<std::shared_ptr<RoviroModel>, std::string> {
            ++loads;
            return standardModel();
        });
        Worker::Configuration configuration;
        configuration.inputSampleRate = 16000;
        configuration.settings = RoviroRecognizerSettings::defaults(RoviroModelChoice::standard);
        configuration.enabled = enabled;
        configuration.cluckEnabled = cluckEnabled;
        configuration.callbacks.onDetection = [this](const RoviroDetection& detection, double at, RoviroModelChoice) {
            detections.emplace_back(detection, at);
        };
        configuration.callbacks.onStatus = [this](const NativeRoviroWorkerStatus& status, RoviroModelChoice) {
            statuses.push_back(status);
        };
        worker.configure(std::move(configuration));
        executor->runUntilIdle();
    }

    // Plays samples in buffers of `block` samples, each stamped with its end, draining after each.
    void play(const std::vector<float>& samples, std::size_t block = 240) {
        for (std::size_t start = 0; start < samples.size(); start += block) {
            const std::size_t end = std::min(samples.size(), start + block);
            clock += double(end - start) / 16000.0;
            worker.process(std::vector<float>(samples.begin() + std::ptrdiff_t(start), samples.begin() + std::ptrdiff_t(end)),
                           clock);
            executor->runUntilIdle();
        }
    }

    std::vector<Kind> kinds() const {
        std::vector<Kind> result;
        for (const auto& status : statuses) result.push_back(status.kind);
        return result;
    }
};

TEST(NativeRoviroProcessingWorker, StampsItemsFromFrameCountsNeverLaterThanTheirChunk) {
    EXPECT_EQ(Worker::stamp(50.0, 100, 100), 50.0);
    EXPECT_DOUBLE_EQ(Worker::stamp(50.0, 100, 90), 50.0 - 0.15);
    EXPECT_EQ(Worker::stamp(50.0, 100, 105), 50.0);
}

TEST(NativeRoviroProcessingWorker, HorseCallTimesKeepTheNewestSixtyFourCalls) {
    Worker::HorseCallTimes times;
    for (std::int64_t frame = 1; frame <= 65; ++frame) times.note(frame, 100.0 + double(frame));
    EXPECT_EQ(times.size(), 64u);
    EXPECT_EQ(times.take(1), std::nullopt);  // forgotten: its report is stamped from its own frame
    EXPECT_EQ(times.take(2), 102.0);
    EXPECT_EQ(times.take(2), std::nullopt);  // a time serves one report
    EXPECT_EQ(times.take(65), 165.0);
    // The smallest frame index goes first, whatever order the calls were noted in.
    Worker::HorseCallTimes unordered;
    for (std::int64_t frame = 64; frame >= 0; --frame) unordered.note(frame * 10, double(frame));
    EXPECT_EQ(unordered.take(0), std::nullopt);
    EXPECT_EQ(unordered.take(640), 64.0);
}

TEST(NativeRoviroProcessingWorker, APopReachesOnDetectionOnceAtItsOnset) {
    ASSERT_TRUE(standardModel());
    Harness harness;
    EXPECT_EQ(harness.kinds(), (std::vector<Kind>{Kind::loading, Kind::listening}));
    const double start = harness.clock;
    harness.play(clip("pop"), 512);
    ASSERT_EQ(harness.detections.size(), 1u);
    EXPECT_EQ(harness.detections[0].first.label, "pop");
    EXPECT_NEAR(harness.detections[0].second, start + 0.372375, 0.030);
    EXPECT_FALSE(harness.worker.popEvidence()->entries(harness.detections[0].second, 0.1).empty());
}

TEST(NativeRoviroProcessingWorker, NonFiniteInputIsAnAudioGapAndRecognitionGoesOn) {
    ASSERT_TRUE(standardModel());
    Harness harness;
    harness.statuses.clear();
    std::vector<float> broken(480, 0.0f);
    broken[100] = std::numeric_limits<float>::quiet_NaN();
    harness.play(broken, 480);
    EXPECT_EQ(harness.kinds(), std::vector<Kind>{Kind::audioGap});
    EXPECT_TRUE(harness.detections.empty());
    harness.play(clip("pop"));
    ASSERT_EQ(harness.detections.size(), 1u);
    EXPECT_EQ(harness.detections[0].first.label, "pop");
}

TEST(NativeRoviroProcessingWorker, DroppedAudioIsReportedOnceBeforeTheBatchIsRecognised) {
    ASSERT_TRUE(standardModel());
    Harness harness;
    harness.statuses.clear();
    // Two 2,000-sample buffers against a bound of 1,200 samples, without a drain in between.
    harness.worker.process(std::vector<float>(2000, 0.0f), 101.0);
    harness.worker.process(std::vector<float>(2000, 0.0f), 101.125);
    harness.executor->runUntilIdle();
    EXPECT_EQ(harness.kinds(), std::vector<Kind>{Kind::audioGap});
}

// The live recogniser says how much audio it lost: once when a run of drops ends, at most once a
// second while drops go on, and never for audio it kept up with.
TEST(NativeRoviroProcessingWorker, DroppedAudioIsSaidOncePerRunOfDropsAtMostOnceASecond) {
    ASSERT_TRUE(standardModel());
    Harness harness;
    Log::Capture capture;
    const auto said = [&capture] {
        std::vector<std::string> lines;
        for (const std::string& line : capture.lines()) {
            if (line.find("behind the microphone") != std::string::npos) lines.push_back(line);
        }
        capture.clear();
        return lines;
    };
    // Two 2,000-sample buffers against a bound of 1,200 samples without a drain in between lose
    // 800 + 800 + 1,200 samples: 175 ms, all but the last 75 ms of the quarter second.
    const auto overload = [&harness] {
        harness.worker.process(std::vector<float>(2000, 0.0f), harness.clock += 0.125);
        harness.worker.process(std::vector<float>(2000, 0.0f), harness.clock += 0.125);
        harness.executor->runUntilIdle();
    };
    overload();
    harness.play(tone(480));
    EXPECT_EQ(said(), std::vector<std::string>{"[Burlix] Recogniser behind the microphone: dropped 175 ms of audio "
                                               "captured between 100.000 and 100.175 s of uptime"});
    harness.play(tone(4800));
    EXPECT_EQ(said(), std::vector<std::string>{}) << "audio kept up with";
    // Drops within a second of the report are added up and said once the second has passed.
    overload();
    harness.executor->advance(0.5);
    overload();
    harness.play(tone(480));
    EXPECT_EQ(said(), std::vector<std::string>{});
    harness.executor->advance(0.5);
    harness.play(tone(480));
    EXPECT_EQ(said(), std::vector<std::string>{"[Burlix] Recogniser behind the microphone: dropped 350 ms of audio "
                                               "captured between 100.580 and 101.005 s of uptime"});
}

TEST(NativeRoviroProcessingWorker, EnableAndDisableReportInOrderAndDropAudioInBetween) {
    ASSERT_TRUE(standardModel());
    Harness harness;
    harness.statuses.clear();
    harness.worker.setEnabled(true);  // already listening: nothing
    harness.executor->runUntilIdle();
    EXPECT_TRUE(harness.statuses.empty());

    harness.worker.setEnabled(false);
    harness.worker.process(std::vector<float>(240, 0.1f), 101.0);  // closed at once: discarded
    EXPECT_EQ(harness.worker.mailbox().pendingSampleCount(), 0);
    harness.worker.setEnabled(true);
    harness.executor->runUntilIdle();
    EXPECT_EQ(harness.kinds(), (std::vector<Kind>{Kind::disabled, Kind::loading, Kind::listening}));
    EXPECT_EQ(harness.loads, 1);  // the model stays cached across a disable
}

TEST(NativeRoviroProcessingWorker, LoadFailuresAndRecoveredModelsLeaveRecognitionOff) {
    Harness failing(true, false);
    failing.statuses.clear();
    failing.worker.setModelLoader([]() -> std::expected<std::shared_ptr<RoviroModel>, std::string> {
        return std::unexpected(std::string("The model file is damaged"));
    });
    failing.worker.setEnabled(true);
    failing.executor->runUntilIdle();
    EXPECT_EQ(failing.statuses, (std::vector<NativeRoviroWorkerStatus>{
                                    {Kind::loading, ""}, {Kind::unavailable, "The model file is damaged"}}));

    Harness recovered(true, false);
    recovered.statuses.clear();
    recovered.worker.setModelLoader([]() -> std::expected<std::shared_ptr<RoviroModel>, std::string> {
        auto loaded = loadBundled(RoviroModelChoice::standard);
        if (!loaded) return std::unexpected(std::string("missing"));
        (*loaded)->setRecoveryWarning("Using the previous trained model");
        return *loaded;
    });
    recovered.worker.setEnabled(true);
    recovered.executor->runUntilIdle();
    EXPECT_EQ(recovered.statuses, (std::vector<NativeRoviroWorkerStatus>{
                                      {Kind::loading, ""}, {Kind::modelRecovered, "Using the previous trained model"}}));
    EXPECT_TRUE(recovered.worker.mailbox().open());  // it was left closed
}

TEST(NativeRoviroProcessingWorker, ConfiguringTheSameChoiceReusesTheModelAndAnotherReloads) {
    ASSERT_TRUE(standardModel());
    Harness harness;
    Worker::Configuration again;
    again.inputSampleRate = 16000;
    again.callbacks.onDetection = [](const RoviroDetection&, double, RoviroModelChoice) {};
    again.callbacks.onStatus = [](const NativeRoviroWorkerStatus&, RoviroModelChoice) {};
    harness.worker.configure(again);
    harness.executor->runUntilIdle();
    EXPECT_EQ(harness.loads, 1);
    again.modelChoice = RoviroModelChoice::expanded;
    harness.worker.configure(again);
    harness.executor->runUntilIdle();
    EXPECT_EQ(harness.loads, 2);
}

TEST(NativeRoviroProcessingWorker, AbsurdInputRatesDiscardAudioWithoutHarm) {
    ASSERT_TRUE(standardModel());
    for (const double rate : {std::numeric_limits<double>::quiet_NaN(), 1e-300, -48000.0, 1e300}) {
        SCOPED_TRACE(rate);
        Harness harness;
        Worker::Configuration configuration;
        configuration.inputSampleRate = rate;
        configuration.callbacks.onDetection = [&](const RoviroDetection& detection, double at, RoviroModelChoice) {
            harness.detections.emplace_back(detection, at);
        };
        configuration.callbacks.onStatus = [](const NativeRoviroWorkerStatus&, RoviroModelChoice) {};
        harness.worker.configure(configuration);
        harness.executor->runUntilIdle();
        EXPECT_EQ(harness.worker.mailbox().maxBufferedSamples(), 1);
        harness.play(clip("pop"));
        EXPECT_TRUE(harness.detections.empty());
        EXPECT_FALSE(harness.worker.mailbox().isDrainScheduled());
    }
}

TEST(NativeRoviroProcessingWorker, CluckAndCompoundPartsAreWithheld) {
    ASSERT_TRUE(standardModel());
    Harness withClucks(true);
    withClucks.play(clip("cluck"));
    ASSERT_EQ(withClucks.detections.size(), 1u);
    EXPECT_EQ(withClucks.detections[0].first.label, "cluck");

    Harness withoutClucks(false);
    withoutClucks.play(clip("cluck"));
    EXPECT_TRUE(withoutClucks.detections.empty());

    Harness compound;
    ShadowCompositeConfiguration configuration;
    configuration.definition.name = "pop_cluck";
    configuration.definition.components = {"pop", "cluck"};
    configuration.definition.pairWindowMs = {100, 400};
    configuration.components = {{"pop", {0.5f, 15, 1, 45, 120}}, {"cluck", {0.5f, 15, 1, 45, 120}}};
    int frames = 0;
    std::vector<std::string> heard;
    compound.worker.setLiveCompounds(
        {configuration}, Uuid::random(),
        [&](const std::vector<ShadowCompositeDetection>& list, const NativeRoviroRecognizer::RawFrame&, const Uuid&) {
            ++frames;
            for (const auto& detection : list) heard.push_back(detection.sound);
        },
        nullptr);
    compound.executor->runUntilIdle();
    compound.play(clip("pop"));
    EXPECT_TRUE(compound.detections.empty());
    EXPECT_GT(frames, 0);
    EXPECT_NE(std::ranges::find(heard, "pop"), heard.end());
}

TEST(NativeRoviroProcessingWorker, AComparisonHearsUnavailabilityAndGaps) {
    ASSERT_TRUE(standardModel());
    Harness harness(true, false);
    const Uuid generation = Uuid::random();
    std::vector<std::string> events;
    Worker::ComparisonCallbacks callbacks;
    callbacks.onUnavailable = [&](const Uuid& id) { events.push_back(id == generation ? "unavailable" : "other"); };
    callbacks.onProgress = [&](double, const Uuid&) { events.push_back("progress"); };
    harness.worker.setComparison(generation, callbacks);
    harness.executor->runUntilIdle();
    EXPECT_EQ(events, std::vector<std::string>{"unavailable"});  // no recogniser: at once

    harness.worker.setEnabled(true);
    harness.executor->runUntilIdle();
    events.clear();
    std::vector<float> broken(240, 0.0f);
    broken[3] = std::numeric_limits<float>::infinity();
    harness.play(broken);
    EXPECT_EQ(events, std::vector<std::string>{"unavailable"});  // a gap without onAudioGap
}

TEST(NativeRoviroProcessingWorker, JudgedQueriesWaitForTheModelOrTimeOut) {
    ASSERT_TRUE(standardModel());
    Harness harness;
    std::vector<bool> answers;
    harness.worker.whenJudged(1e9, 1.0, [&](bool judged) { answers.push_back(judged); });
    harness.executor->runUntilIdle();
    EXPECT_EQ(answers, std::vector<bool>{true});  // nothing judged yet: at once

    harness.play(std::vector<float>(4800, 0.0f));
    const double judged = harness.clock - 3 * frame;  // look-ahead of two frames, plus the frame itself
    answers.clear();
    harness.worker.whenJudged(judged, 1.0, [&](bool value) { answers.push_back(value); });
    harness.worker.whenJudged(judged + 0.001, 1.0, [&](bool value) { answers.push_back(value); });
    harness.executor->runUntilIdle();
    EXPECT_EQ(answers, std::vector<bool>{true});
    harness.play(std::vector<float>(240, 0.0f));
    EXPECT_EQ(answers, (std::vector<bool>{true, true}));

    answers.clear();
    harness.worker.whenJudged(harness.clock + 10, 0.5, [&](bool value) { answers.push_back(value); });
    harness.worker.setEnabled(false);
    harness.executor->runUntilIdle();
    EXPECT_TRUE(answers.empty());
    harness.executor->advance(0.5);
    EXPECT_EQ(answers, std::vector<bool>{false});
}

TEST(NativeRoviroProcessingWorker, SpeechQueriesAnswerOnceTheHistoryReachesTheirEnd) {
    ASSERT_TRUE(standardModel());
    Harness harness;
    harness.worker.setSpeechFramesPower(0.0f);
    harness.clock = 9.0;
    harness.play(tone(480));  // the first frame lies at 9.03
    // The model judges a frame two frames after it arrives (its look-ahead), so the newest
    // judged frame lies 30 ms before the newest audio. `end` is a frame's time (to a rounding).
    double end = harness.clock;
    while (end < 10.19) end += 240.0 / 16000.0;
    std::optional<std::vector<Worker::SpeechFrame>> answer;
    int calls = 0;
    harness.worker.speechFrames(end - 0.2, end - 1e-9, 5.0, [&](auto frames) {
        ++calls;
        answer = std::move(frames);
    });
    // Frames up to one before the end keep it waiting; the frame at the end answers it.
    while (harness.clock < end + 0.01) harness.play(tone(240));
    EXPECT_EQ(calls, 0);
    harness.play(tone(240));
    ASSERT_EQ(calls, 1);
    ASSERT_TRUE(answer);
    ASSERT_FALSE(answer->empty());
    EXPECT_GE(answer->front().at, end - 0.2 - 0.001);
    EXPECT_NEAR(answer->back().at, end, 1e-9);
    EXPECT_EQ(answer->size(), 14u);  // 0.2 s back from the end, both edges with a millisecond to spare

    // Already covered: answered in the same pass; a gap answers a waiting query with nothing.
    int immediate = 0;
    harness.worker.speechFrames(end - 0.1, end - 0.05, 5.0, [&](auto frames) { immediate += frames ? 1 : 100; });
    harness.executor->runUntilIdle();
    EXPECT_EQ(immediate, 1);
    bool reset = false;
    harness.worker.speechFrames(20.0, 21.0, 5.0, [&](auto frames) { reset = !frames; });
    harness.executor->runUntilIdle();
    std::vector<float> broken(240, std::numeric_limits<float>::quiet_NaN());
    harness.play(broken);
    EXPECT_TRUE(reset);
}

TEST(NativeRoviroProcessingWorker, TheTemplateVetoAsksWhetherTheSurestPopFrameWasBackground) {
    using Frame = Worker::SpeechFrame;
    const std::vector<Frame> frames{{1.0, 0, 20, 0.5f, 0.1f}, {1.015, 0, 20, 0.9f, 0.8f}, {1.03, 0, 20, 0.9f, 0.2f}};
    EXPECT_EQ(Worker::korvathBackground(frames, 0.7f), (Worker::BackgroundDecision{0.8f, true}));
    EXPECT_EQ(Worker::korvathBackground(frames, 0.85f), (Worker::BackgroundDecision{0.8f, false}));
    EXPECT_EQ(Worker::korvathBackground(frames, 0.0f), Worker::BackgroundDecision{});
    EXPECT_EQ(Worker::korvathBackground(std::nullopt, 0.7f), Worker::BackgroundDecision{});
    const std::vector<Frame> noBackground{{1.0, 0, 20, 0.95f, std::nullopt}, {1.015, 0, 20, 0.5f, 0.99f}};
    EXPECT_EQ(Worker::korvathBackground(noBackground, 0.7f), Worker::BackgroundDecision{});
    const std::vector<Frame> nonFinite{{1.0, 0, 20, std::numeric_limits<float>::quiet_NaN(), 0.99f}};
    EXPECT_EQ(Worker::korvathBackground(nonFinite, 0.7f), Worker::BackgroundDecision{});
}

TEST(NativeRoviroProcessingWorker, TheVetoLogsWhatItCouldTellAndNeverWaitsWithoutSpeechFrames) {
    ASSERT_TRUE(standardModel());
    Harness harness;
    Log::Capture capture;
    std::vector<std::optional<std::string>> answers;
    harness.worker.korvathVeto(5.0, 0.0f, [&](auto reason) { answers.push_back(reason); });
    EXPECT_EQ(answers.size(), 1u);
    EXPECT_TRUE(capture.systemMessages().empty());

    harness.worker.korvathVeto(5.0, 0.7f, [&](auto reason) { answers.push_back(reason); });
    harness.executor->runUntilIdle();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1], std::nullopt);
    ASSERT_EQ(capture.systemMessages().size(), 1u);
    EXPECT_EQ(capture.systemMessages()[0],
              "Korvath veto=false background=unavailable waitMs=0.000000 timeoutOrReset=false");

    // With speech frames: a gap while the veto waits answers it with nothing.
    harness.worker.setSpeechFramesPower(0.0f);
    harness.worker.korvathVeto(harness.clock + 1, 0.7f, [&](auto reason) { answers.push_back(reason); });
    harness.executor->runUntilIdle();
    harness.play(std::vector<float>(240, std::numeric_limits<float>::quiet_NaN()));
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(capture.systemMessages().back(),
              "Korvath veto=false background=unavailable waitMs=0.000000 timeoutOrReset=true");
}

TEST(NativeRoviroProcessingWorker, LiveCompoundFramesAreMutedByPlaybackAndRecording) {
    PlaybackGuard::State idle;
    RecorderActivity::State quiet;
    PlaybackGuard::State own;
    own.intervals.push_back({10.0, 11.0, std::nullopt});
    PlaybackGuard::State external;
    external.externalSince = 50.0;
    RecorderActivity::State recording;
    recording.update(true, 40.0);
    RecorderActivity::State recorded;
    recorded.update(true, 10.0);
    recorded.update(false, 10.5);
    struct Case {
        const char* name;
        double at;
        std::optional<double> previous;
        double now;
        const PlaybackGuard::State& playback;
        const RecorderActivity::State& recorder;
        bool muted;
    };
    const Case cases[] = {
        {"nothing", 20.0, 19.985, 20.1, idle, quiet, false},
        {"own playback now", 20.0, 19.985, 10.5, own, quiet, true},
        {"own playback at the frame", 10.5, 10.485, 30.0, own, quiet, true},
        {"playback ended between the frames", 11.01, 10.99, 30.0, own, quiet, true},
        {"playback ended before the previous frame", 11.03, 11.015, 30.0, own, quiet, false},
        {"external playback opened before now", 20.0, 19.985, 60.0, external, quiet, true},
        {"external playback opened after now and the frame", 20.0, 19.985, 30.0, external, quiet, false},
        {"recorder active", 20.0, 19.985, 20.0, idle, recording, true},
        {"recorded span overlaps", 10.51, 10.49, 30.0, idle, recorded, true},
        {"recorded span ended before", 10.53, 10.515, 30.0, idle, recorded, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Worker::compoundFrameIsMuted(c.at, c.previous, c.now, c.playback, c.recorder), c.muted);
    }
}

TEST(NativeRoviroProcessingWorker, ComparisonsLagByTheCompoundDelayAndSeeEnabledCompoundsOnly) {
    ShadowCompositeConfiguration configuration;
    configuration.definition.name = "pair";
    configuration.definition.components = {"pop", "cluck"};
    configuration.definition.pairWindowMs = {150, 300};
    configuration.components = {{"pop", {0.9f, 10, 3, 45, 20}}, {"cluck", {0.9f, 10, 1, 45, 60}}};
    EXPECT_DOUBLE_EQ(Worker::comparisonCompoundDelay({configuration}), 0.42);
    EXPECT_EQ(Worker::comparisonCompoundDelay({}), 0);

    NativeRoviroRecognizer::RawFrame frame;
    frame.frameIndex = 100;
    frame.at = 2.0;
    frame.power = 33;
    ShadowCompositeDetection component{"pair", 1.97, 2.0, 2.075, 2.075, 0.8f, true, {}};
    RoviroSoundMap<RoviroSoundSettings> settings;
    EXPECT_EQ(Worker::compoundComparisonDetection(component, frame, {}, settings), std::nullopt);
    settings[RoviroSound("pair")].enabled = false;
    EXPECT_EQ(Worker::compoundComparisonDetection(component, frame, {}, settings), std::nullopt);
    settings[RoviroSound("pair")].enabled = true;
    const auto stand = Worker::compoundComparisonDetection(component, frame, {}, settings);
    ASSERT_TRUE(stand);
    EXPECT_EQ(stand->label, "pair");
    EXPECT_EQ(stand->frameIndex, 98);
    EXPECT_EQ(stand->power, 33);
    frame.blockedSounds.insert("pair");
    EXPECT_EQ(Worker::compoundComparisonDetection(component, frame, {}, settings), std::nullopt);

    // A whole compound refers to the stored frame of its last part.
    NativeRoviroRecognizer::RawFrame stored = frame;
    stored.blockedSounds.clear();
    stored.frameIndex = 90;
    stored.at = 1.85;
    ShadowCompositeDetection whole{"pair", 1.7, 1.85, 1.925, 2.075, 0.8f, false, {component, component}};
    whole.components[1].completedAt = 1.85;
    EXPECT_EQ(Worker::compoundComparisonDetection(whole, frame, {}, settings), std::nullopt);
    const auto compoundStand = Worker::compoundComparisonDetection(whole, frame, {{1.85, stored}}, settings);
    ASSERT_TRUE(compoundStand);
    EXPECT_EQ(compoundStand->frameIndex, 80);
}

TEST(NativeRoviroProcessingWorker, LiveCompoundSetsRebuildOnlyWhenChangedAndAnnounceLostWork) {
    Harness harness(true, false);
    ShadowCompositeConfiguration configuration;
    configuration.definition.name = "pair";
    configuration.definition.components = {"pop", "cluck"};
    configuration.definition.pairWindowMs = {100, 400};
    const Uuid first = Uuid::random();
    std::vector<Uuid> unavailable;
    const auto record = [&](const Uuid& id) { unavailable.push_back(id); };
    const auto onFrame = [](const auto&, const auto&, const Uuid&) {};
    harness.worker.setLiveCompounds({configuration}, first, onFrame, record);
    harness.worker.setLiveCompounds({configuration}, first, onFrame, record);
    harness.executor->runUntilIdle();
    EXPECT_TRUE(unavailable.empty());
    const Uuid second = Uuid::random();
    harness.worker.setLiveCompounds({configuration}, second, onFrame, record);
    harness.executor->runUntilIdle();
    EXPECT_EQ(unavailable, std::vector<Uuid>{first});
    harness.worker.stop();
    EXPECT_EQ(unavailable, (std::vector<Uuid>{first, second}));
}

// --- quiet buffers let the workers sleep ---

constexpr double rate = 16000;
constexpr std::size_t bufferSamples = 160;  // 10 ms

std::vector<float> level(float value, std::size_t count = bufferSamples) { return std::vector<float>(count, value); }

TEST(QuietBufferHold, QuietBuffersHoldUntilTheLimitAndSoundWakesForAWhile) {
    const float quiet = 1.0f / 32768;   // power 1
    const float loud = 300.0f / 32768;  // power 300, well above the gate
    struct Step {
        const char* what;
        float sample;
        int buffers;   // of 10 ms
        bool holds;    // each of them
    };
    // From the start, then after a loud buffer: 40 ms of quiet holds, the next buffer wakes.
    const Step steps[] = {
        {"quiet from the start", quiet, 4, true},
        {"the limit reached", quiet, 1, false},
        {"quiet again", quiet, 4, true},
        {"loud", loud, 1, false},
        {"quiet after sound", quiet, 49, false},
        {"half a second after", quiet, 1, true},
        {"a sample at the quiet level is loud", 7.5f / 32768, 1, false},
        {"not a number", std::numeric_limits<float>::quiet_NaN(), 1, false},
    };
    QuietBufferHold hold;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        for (int index = 0; index < step.buffers; ++index) {
            EXPECT_EQ(hold.decide(level(step.sample), rate), step.holds) << "buffer " << index;
        }
    }
}

TEST(QuietBufferHold, APowerScaleLowersTheQuietLevelAndOddBuffersWake) {
    const std::vector<float> faint = level(3.0f / 32768);
    EXPECT_TRUE(QuietBufferHold().decide(faint, rate));
    EXPECT_FALSE(QuietBufferHold(4).decide(faint, rate)) << "power 12: the gate may judge it";
    // Never above the level the detectors that ignore the scale hear.
    EXPECT_FALSE(QuietBufferHold(0.25f).decide(level(10.0f / 32768), rate));
    QuietBufferHold hold;
    EXPECT_FALSE(hold.decide({}, rate));
    EXPECT_FALSE(hold.decide(faint, 0));
}

struct Heard {
    std::vector<std::pair<std::string, double>> detections;
    int heldBuffers = 0;
};

// Half a second of digital silence, the pop, then silence, in 10 ms buffers as the sound server's
// thread hands them over (each delivery in its own wake batch), to a live worker on its own thread.
Heard listenThroughTheHandOff(bool holdsQuietBuffers) {
    std::mutex mutex;
    std::condition_variable changed;
    bool listening = false;
    bool judged = false;
    Heard heard;
    NativeRoviroProcessingWorker worker(CPULedger::liveRecognizer);
    worker.setModelLoader([]() -> std::expected<std::shared_ptr<RoviroModel>, std::string> { return standardModel(); });
    NativeRoviroProcessingWorker::Configuration configuration;
    configuration.inputSampleRate = rate;
    configuration.settings = RoviroRecognizerSettings::defaults(RoviroModelChoice::standard);
    configuration.callbacks.onDetection = [&](const RoviroDetection& detection, double at, RoviroModelChoice) {
        std::lock_guard guard(mutex);
        heard.detections.emplace_back(detection.label, at);
    };
    configuration.callbacks.onStatus = [&](const NativeRoviroWorkerStatus& status, RoviroModelChoice) {
        std::lock_guard guard(mutex);
        listening = listening || status.kind == NativeRoviroWorkerStatus::Kind::listening;
        changed.notify_all();
    };
    worker.configure(std::move(configuration));
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(15), [&] { return listening; }));
    }

    std::vector<float> audio(8000, 0.0f);
    const std::vector<float> pop = clip("pop");
    EXPECT_FALSE(pop.empty());
    audio.insert(audio.end(), pop.begin(), pop.end());
    audio.insert(audio.end(), 9600, 0.0f);
    {
        // Fed faster than the microphone's pace: the mailbox keeps it all, so that the runs differ
        // only in when the worker woke.
        std::lock_guard guard(worker.mailbox().lock());
        worker.mailbox().setMaxBufferedSamplesLocked(std::int64_t(audio.size()));
    }
    QuietBufferHold hold;
    double capturedAt = 100;
    for (std::size_t start = 0; start < audio.size(); start += bufferSamples) {
        const std::span<const float> buffer(audio.data() + start, std::min(bufferSamples, audio.size() - start));
        capturedAt += double(buffer.size()) / rate;
        const WakeBatch delivery;
        worker.processCopy(buffer, capturedAt);
        if (holdsQuietBuffers && hold.decide(buffer, rate)) ++heard.heldBuffers;
    }
    worker.whenJudged(capturedAt - 0.1, 15, [&](bool done) {
        std::lock_guard guard(mutex);
        judged = done;
        changed.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return judged; }));
    }
    worker.stop();
    std::lock_guard guard(mutex);
    return heard;
}

TEST(QuietBufferHold, APopAfterHeldSilenceIsHeardAsWithoutHolding) {
    const Heard prompt = listenThroughTheHandOff(false);
    const Heard held = listenThroughTheHandOff(true);
    ASSERT_EQ(prompt.detections.size(), 1u);
    EXPECT_EQ(prompt.detections[0].first, "pop");
    EXPECT_GT(held.heldBuffers, 20) << "the silence before the pop was held";
    EXPECT_EQ(held.detections, prompt.detections);
}

}  // namespace
}  // namespace native_roviro_processing_worker_tests
}  // namespace burlix
