#include "Burlix/clips/PopProcessingWorker.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "BurlixCore/telemetry/CPULedger.h"
#include "Burlix/clips/CaptureSpool.h"
#include "Burlix/clips/CaptureSpoolOverflow.h"
#include "Burlix/audio/AudioCallbackTelemetry.h"
#include "Burlix/audio/RecorderActivity.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "tests/support/FreshProcess.h"
#include "tests/support/RefusedWrites.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace pop_processing_worker_tests {
namespace {

namespace fs = std::filesystem;
using Capture = PopAudioPipeline::PendingCapture;
using Request = PopProcessingWorker::CaptureRequest;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// A worker on manual executors sharing one fake clock (uptime 1000 s at the start). Saves are
// collected, not written; the audio is marked: each 44.1 kHz sample holds its running number,
// so a capture shows exactly which moment of the stream it holds.
struct WorkerFixture {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<ManualExecutor> queueExecutor = std::make_shared<ManualExecutor>(clock);
    std::shared_ptr<ManualExecutor> saveExecutor = std::make_shared<ManualExecutor>(clock);
    RecorderActivity recorder;
    std::shared_ptr<std::vector<Capture>> saved = std::make_shared<std::vector<Capture>>();
    std::shared_ptr<std::vector<std::pair<std::string, double>>> echoQuestions =
        std::make_shared<std::vector<std::pair<std::string, double>>>();
    std::shared_ptr<std::string> echoLabel = std::make_shared<std::string>();  // the label heard as an echo
    fs::path root = TestRun::home() / "clips";
    std::shared_ptr<PopProcessingWorker> worker;
    std::int64_t fedSamples = 0;
    std::int64_t fedBuffers = 0;

    explicit WorkerFixture(bool configured = true) {
        PopProcessingWorker::Environment environment;
        environment.queueTarget = queueExecutor;
        environment.saveExecutor = saveExecutor;
        environment.clock = clock.get();
        environment.recorder = &recorder;
        environment.save = [saved = saved](Capture capture) {
            saved->push_back(capture);
            if (capture.onCompletion) capture.onCompletion(nullptr);
        };
        environment.isEcho = [questions = echoQuestions, heard = echoLabel](const std::string& label, double at) {
            questions->emplace_back(label, at);
            return label == *heard;
        };
        worker = PopProcessingWorker::make(std::move(environment));
        if (configured) configure();
    }
    ~WorkerFixture() {
        worker.reset();
        queueExecutor->runUntilIdle();
        saveExecutor->runUntilIdle();
        CaptureSpool::checkpoint();
    }
    WorkerFixture(const WorkerFixture&) = delete;
    WorkerFixture& operator=(const WorkerFixture&) = delete;

    void configure(double rate = 44'100, bool recognisers = false) {
        PopProcessingWorker::Configuration configuration;
        configuration.inputSampleRate = rate;
        configuration.nativeDetectionEnabled = recognisers;
        configuration.hissDetectionEnabled = recognisers;
        configuration.recordingsRoot = root;
        worker->configure(std::move(configuration));
    }

    // `seconds` of marked 44.1 kHz audio in 10 ms buffers; the clock follows each buffer's end.
    void feed(double seconds) {
        post(seconds);
        queueExecutor->runUntilIdle();
    }

    // The same buffers, handed to the worker without running its queue.
    void post(double seconds) {
        const auto buffers = static_cast<int>(std::lround(seconds * 100));
        for (int index = 0; index < buffers; ++index) {
            std::vector<float> buffer(441);
            for (float& sample : buffer) sample = static_cast<float>(fedSamples++);
            // Counted, not summed, so that 9 s of buffers end at exactly 1009.
            const double end = 1000 + static_cast<double>(++fedBuffers) / 100;
            clock->advanceTo(end);
            worker->process(buffer, end);
        }
    }

    PopAudioPipeline& pipeline() { return *worker->pipeline(); }

    // Hands the request to the worker and runs the queue, then the saves; says whether the
    // request was dropped (its completion called on the worker queue, before any save ran).
    bool request(Request request) {
        auto calls = std::make_shared<int>(0);
        request.onCompletion = [calls](const SavedPop*) { ++*calls; };
        worker->capture(std::move(request));
        queueExecutor->runUntilIdle();
        const bool dropped = *calls > 0;
        saveExecutor->runUntilIdle();
        return dropped;
    }
};

// Where a request ended.
enum class Fate { dropped, saved, pending, waiting, sequenceHeld };

Fate fateOf(WorkerFixture& fixture, std::size_t savedBefore, bool dropped) {
    if (dropped) return Fate::dropped;
    if (fixture.saved->size() > savedBefore) return Fate::saved;
    if (!fixture.pipeline().pendingCaptures.empty()) return Fate::pending;
    if (!fixture.pipeline().waitingCaptures.empty()) return Fate::waiting;
    if (!fixture.pipeline().sequenceHeld.empty()) return Fate::sequenceHeld;
    return Fate::dropped;
}

const Capture& onlyCapture(WorkerFixture& fixture, Fate fate) {
    switch (fate) {
        case Fate::saved: return fixture.saved->back();
        case Fate::pending: return fixture.pipeline().pendingCaptures.back();
        case Fate::waiting: return fixture.pipeline().waitingCaptures.back();
        default: return fixture.pipeline().sequenceHeld.back();
    }
}

// --- capture requests -----------------------------------------------------------------------

// 9 s of audio end at uptime 1009: the buffer holds the newest 8.35 s (368,235 samples).
TEST(PopProcessingWorkerCapture, RequestTable) {
    struct Case {
        const char* name;
        Request request;
        Fate fate;
        std::int64_t kept = -1;       // samples in the capture so far
        std::int64_t remaining = -1;  // post-trigger samples still to come
        bool heldUntilEnd = false;
    };
    const double end = 1009;
    const std::vector<Case> cases = {
        {"lookback 8 s, all there", {.triggerUptime = end - 8}, Fate::saved, 15'434 + 19'845, 0},
        {"lookback 9 s", {.triggerUptime = end - 9}, Fate::dropped},
        {"trigger in the future: lookback 0", {.triggerUptime = end + 5}, Fate::pending, 15'434, 19'845},
        {"non-finite trigger", {.triggerUptime = nan}, Fate::dropped},
        {"infinite trigger", {.triggerUptime = infinity}, Fate::dropped},
        {"complete at once: 2 s back, 0.45 s after", {.triggerUptime = end - 2}, Fate::saved, 15'434 + 19'845, 0},
        {"0.1 s back, 0.35 s still to come", {.triggerUptime = end - 0.1}, Fate::pending, 15'434 + 4'410, 15'435},
        {"postSeconds 8", {.triggerUptime = end, .postSeconds = 8}, Fate::pending, 15'434, 352'800},
        {"postSeconds 8.01", {.triggerUptime = end, .postSeconds = 8.01}, Fate::dropped},
        {"postSeconds -1", {.triggerUptime = end, .postSeconds = -1}, Fate::dropped},
        {"postSeconds NaN", {.triggerUptime = end, .postSeconds = nan}, Fate::dropped},
        // 2.3 s × 44100 truncates to 101,429 (2.3 is a hair below itself in binary).
        {"held 2 s", {.held = true, .triggerUptime = end, .heldDuration = 2}, Fate::pending, 15'434, 101'429},
        {"held 5 s: at most 4 s", {.held = true, .triggerUptime = end, .heldDuration = 5}, Fate::pending, 15'434,
         176'400},
        {"held without duration", {.held = true, .triggerUptime = end}, Fate::pending, 15'434, 176'400, true},
        {"held duration NaN", {.held = true, .triggerUptime = end, .heldDuration = nan}, Fate::dropped},
        {"held duration negative", {.held = true, .triggerUptime = end, .heldDuration = -0.1}, Fate::dropped},
        {"sequence call, complete", {.triggerUptime = end - 1, .holdsForSequence = true}, Fate::sequenceHeld,
         15'434 + 19'845, 0},
        {"held sounds never wait for a sequence",
         {.held = true, .triggerUptime = end - 6, .heldDuration = 1, .holdsForSequence = true}, Fate::saved,
         15'434 + 57'330, 0},
        {"awaits the native result", {.triggerUptime = end - 1, .awaitsRoviro = true}, Fate::waiting,
         15'434 + 19'845, 0},
        {"awaits, but paired already", {.triggerUptime = end - 1, .awaitsRoviro = true, .pairedRoviro = PairedRoviroInfo{}},
         Fate::saved, 15'434 + 19'845, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerFixture fixture;
        fixture.feed(9);
        ASSERT_EQ(fixture.worker->lastProcessedAudioTime(), end);
        const bool dropped = fixture.request(c.request);
        const Fate fate = fateOf(fixture, 0, dropped);
        ASSERT_EQ(fate, c.fate);
        if (fate == Fate::dropped) continue;
        const Capture& capture = onlyCapture(fixture, fate);
        EXPECT_EQ(static_cast<std::int64_t>(capture.samples.size()), c.kept);
        EXPECT_EQ(capture.remainingPostSamples, c.remaining);
        EXPECT_EQ(capture.heldUntilEnd, c.heldUntilEnd);
        // The marked audio: the first sample is `startSample`, the trigger sits at its offset.
        ASSERT_FALSE(capture.samples.empty());
        EXPECT_EQ(static_cast<std::int64_t>(capture.samples.front()), capture.startSample);
        EXPECT_EQ(capture.triggerSampleOffset, 15'434);
        EXPECT_EQ(capture.detectionID, capture.spoolID);
        const double lookback = std::max(end - *c.request.triggerUptime, 0.0);
        const auto expectedTrigger = fixture.fedSamples - static_cast<std::int64_t>(lookback * 44'100);
        EXPECT_EQ(capture.startSample + capture.triggerSampleOffset, expectedTrigger);
        // The trigger's date was fixed from the clock when the request was made.
        const double dateOffset =
            std::chrono::duration<double>(capture.detectedAt - fixture.clock->now()).count();
        EXPECT_NEAR(dateOffset, *c.request.triggerUptime - fixture.clock->uptime(), 1e-6);
    }
}

TEST(PopProcessingWorkerCapture, ShortBufferNoPipelineAndNoAudioDrop) {
    {
        WorkerFixture fixture;
        fixture.feed(1);  // just after listening started
        EXPECT_TRUE(fixture.request({.triggerUptime = fixture.clock->uptime() - 2}));
        EXPECT_FALSE(fixture.request({.triggerUptime = fixture.clock->uptime() - 0.9}));
    }
    {
        WorkerFixture fixture;  // configured, but no buffer yet: no lookback can be measured
        EXPECT_TRUE(fixture.request({.triggerUptime = 999}));
    }
    {
        WorkerFixture fixture(false);  // idle worker
        EXPECT_TRUE(fixture.request({.triggerUptime = 999}));
    }
}

// Buffers and requests queued together are handled in the order they were handed over, also
// when more buffers wait than the worker keeps storage for: the request measures its lookback
// from the audio handed over before it, and the audio after it completes the capture intact.
TEST(PopProcessingWorkerCapture, QueuedBuffersAndRequestsKeepTheirOrder) {
    WorkerFixture fixture;
    fixture.post(9);    // 900 buffers wait
    fixture.worker->capture({.triggerUptime = 1008.9});
    fixture.post(0.1);  // ten of the post-trigger buffers wait behind the request
    EXPECT_TRUE(fixture.pipeline().pendingCaptures.empty());
    fixture.queueExecutor->runUntilIdle();
    ASSERT_EQ(fixture.pipeline().pendingCaptures.size(), 1u);
    const Capture& pending = fixture.pipeline().pendingCaptures.front();
    // Taken after the 9 s before it (0.1 s after the trigger there, 0.35 s to come), then
    // the 0.1 s that waited behind it.
    EXPECT_EQ(static_cast<std::int64_t>(pending.samples.size()), 15'434 + 4'410 + 4'410);
    EXPECT_EQ(pending.remainingPostSamples, 15'435 - 4'410);
    fixture.feed(0.25);
    fixture.saveExecutor->runUntilIdle();
    ASSERT_EQ(fixture.saved->size(), 1u);
    const Capture& clip = fixture.saved->front();
    ASSERT_EQ(clip.samples.size(), 15'434u + 19'845u);
    for (std::size_t index = 0; index < clip.samples.size(); ++index) {
        ASSERT_EQ(static_cast<std::int64_t>(clip.samples[index]), clip.startSample + static_cast<std::int64_t>(index));
    }
}

TEST(PopProcessingWorkerCapture, PendingCaptureCompletesWithTheFollowingAudio) {
    WorkerFixture fixture;
    fixture.feed(9);
    fixture.request({.triggerUptime = 1008.9});
    ASSERT_EQ(fixture.pipeline().pendingCaptures.size(), 1u);
    fixture.feed(0.35);
    fixture.saveExecutor->runUntilIdle();
    ASSERT_EQ(fixture.saved->size(), 1u);
    const Capture& clip = fixture.saved->front();
    ASSERT_EQ(clip.samples.size(), 15'434u + 19'845u);
    for (std::size_t index = 0; index < clip.samples.size(); ++index) {
        ASSERT_EQ(static_cast<std::int64_t>(clip.samples[index]), clip.startSample + static_cast<std::int64_t>(index));
    }
}

TEST(PopProcessingWorkerCapture, EchoLabelsRecorderAndShadowNames) {
    struct Case {
        const char* name;
        Request request;
        std::string heardAsEcho;
        bool recording;
        bool dropped;
        std::string askedLabel;
    };
    const std::vector<Case> cases = {
        {"absent sound asks for pop", {.triggerUptime = 1008}, "", false, false, "pop"},
        {"marks stripped", {.sound = "cluck-blocked-rejected", .triggerUptime = 1008}, "", false, false, "cluck"},
        {"an echo is dropped", {.sound = "hiss-rejected", .triggerUptime = 1008}, "hiss", false, true, "hiss"},
        {"the recorder is recording", {.sound = "cluck", .triggerUptime = 1008}, "", true, true, "cluck"},
        {"shadow name with a capital", {.sound = "Cluck", .triggerUptime = 1008, .shadowSound = ShadowSoundCapture{"m", "d", false}},
         "", false, true, "Cluck"},
        {"shadow name with a space", {.sound = "two words", .triggerUptime = 1008, .shadowSound = ShadowSoundCapture{"m", "d", false}},
         "", false, true, "two words"},
        {"shadow without a sound", {.triggerUptime = 1008, .shadowSound = ShadowSoundCapture{"m", "d", false}}, "",
         false, true, "pop"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerFixture fixture;
        fixture.feed(9);
        *fixture.echoLabel = c.heardAsEcho;
        fixture.recorder.state.update(c.recording, 1000);
        Log::Capture log;
        EXPECT_EQ(fixture.request(c.request), c.dropped);
        ASSERT_EQ(fixture.echoQuestions->size(), 1u);
        EXPECT_EQ(fixture.echoQuestions->front(), std::make_pair(c.askedLabel, 1008.0));
        const bool unsafeShadow = c.request.shadowSound.has_value();
        EXPECT_EQ(log.lines(), unsafeShadow ? std::vector<std::string>{"[Burlix] Ignored 1 unsafe shadow capture names"}
                                            : std::vector<std::string>{});
    }
}

// A pop that clicks, from a recogniser of this program or announced over the event socket, has
// its capture's first record written at once: the audio heard from 0.35 s before its trigger up
// to now, in a record that names its detection and that its capture then continues; a capture
// that is dropped removes the record.
TEST(PopProcessingWorkerCapture, ARecordWrittenAtOnceHoldsTheHeardAudioAndItsCaptureContinuesIt) {
    const Uuid detection = Uuid::random();
    const Clock::Date announced = Clock::Date(std::chrono::seconds(1'900'000'000));
    struct Case {
        const char* name;
        Request request;
        bool echo;
        std::optional<Clock::Date> date;  // the capture's date, when the request fixed it
    };
    const std::vector<Case> cases = {
        {"a Roviro pop", {.source = PopEventSource::roviro, .model = "standard", .detectionID = detection,
                          .triggerUptime = 1001.75}, false, std::nullopt},
        {"an announced Talon pop", {.source = PopEventSource::talon, .model = "talon", .modelName = "talon",
                                    .detectionID = detection, .triggerUptime = 1001.75, .detectedAt = announced},
         false, announced},
        {"a pop heard as an echo", {.source = PopEventSource::talon, .detectionID = detection, .triggerUptime = 1001.75},
         true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerFixture fixture;
        fixture.feed(2);  // heard up to 1002: the samples numbered 0 ... 88,199
        const fs::path folder = CaptureSpool::folder(fixture.root);
        Request request = c.request;
        ASSERT_TRUE(fixture.worker->recordAtOnce(request));
        ASSERT_TRUE(request.spoolID);
        if (c.date) {
            EXPECT_EQ(request.detectedAt, c.date);
        }

        auto record = CaptureSpool::storedRecord(*request.spoolID, folder);
        ASSERT_TRUE(record) << "whole on disk before the worker's queue ran";
        const auto payload = json::parse(record->payload);
        ASSERT_TRUE(payload);
        const auto archive = PopAudioPipeline::CaptureArchive::fromJSON(*payload);
        ASSERT_TRUE(archive);
        EXPECT_EQ(archive->capture.source, c.request.source);
        EXPECT_EQ(archive->capture.detectionID, detection);
        // Kept as seconds since 2001 in the record.
        EXPECT_LT(std::chrono::abs(archive->capture.detectedAt - *request.detectedAt), std::chrono::milliseconds(1));
        const auto samples = CaptureSpool::samples(*record, folder);
        ASSERT_TRUE(samples);
        ASSERT_EQ(samples->size(), 15'434u + 11'025u) << "0.35 s before the trigger and the 0.25 s since";
        EXPECT_EQ(samples->front(), 88'200.0f - 26'459.0f);
        EXPECT_EQ(samples->back(), 88'199.0f);

        *fixture.echoLabel = c.echo ? "pop" : "";
        const bool dropped = fixture.request(request);
        EXPECT_EQ(dropped, c.echo);
        CaptureSpool::checkpoint();
        auto after = CaptureSpool::storedRecord(*request.spoolID, folder);
        if (c.echo) {
            EXPECT_FALSE(after) << "a dropped capture leaves no record to recover";
            continue;
        }
        ASSERT_EQ(fixture.pipeline().pendingCaptures.size(), 1u);
        const Capture& capture = fixture.pipeline().pendingCaptures.front();
        EXPECT_EQ(capture.spoolID, *request.spoolID) << "the capture continues the record";
        EXPECT_EQ(capture.detectedAt, request.detectedAt);
        ASSERT_TRUE(after) << "rewritten by the capture's own checkpoint";
        EXPECT_EQ(after->id, *request.spoolID);
    }
}

// A pop that clicks on a disk with no room, no slot and no runtime folder: its first record finds
// no place, and the spool counts the capture at once among those a kill would lose. The capture
// goes on under that same identifier, so the ledger counts it once while its work waits, and a
// capture that is dropped leaves nothing counted.
TEST(PopProcessingWorkerCapture, ACaptureWhoseFirstRecordFoundNoPlaceIsCountedOnceUntilItIsDropped) {
    for (const bool echo : {false, true}) {
        SCOPED_TRACE(echo ? "dropped as an echo" : "kept");
        test::inAFreshProcess([echo] {
            CaptureSpoolOverflow::setRuntimeFolderForTesting(std::nullopt);
            WorkerFixture fixture;
            fixture.feed(2);
            const fs::path folder = CaptureSpool::folder(fixture.root);
            ASSERT_TRUE(CaptureSpool::recoveryRecords(folder, false));  // opens the folder's ledger
            const fs::path ledger = folder / CaptureSpool::reserveFolderName / CaptureSpool::ledgerFileName;
            auto counted = [&] {
                const auto text = nlohmann::json::parse(test::readFile(ledger), nullptr, false);
                return text.is_object() && text.contains("unspooled") ? text["unspooled"].get<std::int64_t>() : -1;
            };
            std::optional<SystemCallOverride> full;
            test::refuseWrites(full, ENOSPC, folder.native());

            Request request{.source = PopEventSource::roviro, .model = "standard", .detectionID = Uuid::random(),
                            .triggerUptime = 1001.75};
            EXPECT_FALSE(fixture.worker->recordAtOnce(request));
            EXPECT_EQ(counted(), 1) << "counted at the click";
            *fixture.echoLabel = echo ? "pop" : "";
            EXPECT_EQ(fixture.request(request), echo);
            (void)CaptureSpool::checkpoint();
            EXPECT_EQ(counted(), echo ? 0 : 1);
            if (echo) return;
            ASSERT_EQ(fixture.pipeline().pendingCaptures.size(), 1u);
            ASSERT_TRUE(request.spoolID);
            EXPECT_EQ(fixture.pipeline().pendingCaptures.front().spoolID, *request.spoolID);
        });
    }
}

TEST(PopProcessingWorkerCapture, ShadowCaptureIsNamedAfterItsModelAndNeverPairedOrHeld) {
    WorkerFixture fixture;
    fixture.feed(9);
    fixture.pipeline().pairCapture(PopEventSource::native, 1008, PairedRoviroInfo{0.5f, 3, "standard", {}});
    ASSERT_FALSE(fixture.request({.sound = "cluck",
                                  .model = "shadow-model",
                                  .triggerUptime = 1008,
                                  .awaitsRoviro = true,
                                  .pairedRoviro = PairedRoviroInfo{},
                                  .holdsForSequence = true,
                                  .shadowSound = ShadowSoundCapture{"shadow-model", "digest", false}}));
    ASSERT_EQ(fixture.saved->size(), 1u);
    const Capture& clip = fixture.saved->front();
    EXPECT_EQ(clip.detectorName, "shadow:shadow-model");
    EXPECT_EQ(clip.modelName, CaptureNameAdmission::modelOutput("shadow-model"));
    EXPECT_FALSE(clip.pairedRoviro);
    EXPECT_FALSE(clip.holdsForSequence);
    EXPECT_FALSE(clip.savesAfterUptime);
}

TEST(PopProcessingWorkerCapture, PairingFindsTheNewestResultOfTheSameSourceAndExactTrigger) {
    WorkerFixture fixture;
    fixture.feed(9);
    fixture.worker->pairCapture(PopEventSource::roviro, 1008, PairedRoviroInfo{0.1f, {}, "old", {}});
    fixture.worker->pairCapture(PopEventSource::roviro, 1008, PairedRoviroInfo{0.2f, {}, "new", {}});
    fixture.worker->pairCapture(PopEventSource::native, 1007, PairedRoviroInfo{0.3f, {}, "other", {}});
    fixture.request({.source = PopEventSource::roviro, .triggerUptime = 1008, .awaitsRoviro = true});
    fixture.request({.source = PopEventSource::roviro, .triggerUptime = std::nextafter(1007.0, 0.0), .awaitsRoviro = true});
    ASSERT_EQ(fixture.saved->size(), 1u);
    EXPECT_EQ(fixture.saved->front().pairedRoviro->model, "new");
    // The other found nothing and waits up to 1.2 s; its result releases it at once.
    ASSERT_EQ(fixture.pipeline().waitingCaptures.size(), 1u);
    EXPECT_EQ(fixture.pipeline().waitingCaptures.front().savesAfterUptime, std::nextafter(1007.0, 0.0) + 1.2);
    fixture.worker->pairCapture(PopEventSource::roviro, std::nextafter(1007.0, 0.0), PairedRoviroInfo{0.9f, {}, "late", {}});
    fixture.queueExecutor->runUntilIdle();
    fixture.saveExecutor->runUntilIdle();
    ASSERT_EQ(fixture.saved->size(), 2u);
    EXPECT_EQ(fixture.saved->back().pairedRoviro->model, "late");
}

TEST(PopProcessingWorkerCapture, HarvestSamplesWaitAndGiveWayToClips) {
    const auto harvest = [](std::optional<double> duration) {
        HarvestInfo info;
        info.recorder = "background";
        info.durationSeconds = duration;
        return info;
    };
    {
        SCOPED_TRACE("delay: 3 s plus the duration after the trigger; NaN counts as none");
        WorkerFixture fixture;
        fixture.feed(9);
        fixture.request({.triggerUptime = 1008, .harvest = harvest(0.5)});
        fixture.request({.triggerUptime = 1008.1, .harvest = harvest(nan)});
        ASSERT_EQ(fixture.pipeline().waitingCaptures.size(), 2u);
        EXPECT_EQ(fixture.pipeline().waitingCaptures[0].savesAfterUptime, 1011.5);
        EXPECT_EQ(fixture.pipeline().waitingCaptures[1].savesAfterUptime, 1008.1 + 3);
        EXPECT_FALSE(fixture.pipeline().waitingCaptures[1].harvest->durationSeconds);
        // Harvest samples leave no span of their own.
        EXPECT_TRUE(fixture.pipeline().recentClipSpans.empty());
        fixture.feed(2.2);
        fixture.saveExecutor->runUntilIdle();
        ASSERT_EQ(fixture.saved->size(), 1u);
        EXPECT_EQ(fixture.saved->front().triggerUptime, 1008.1);
        fixture.feed(0.5);
        fixture.saveExecutor->runUntilIdle();
        EXPECT_EQ(fixture.saved->size(), 2u);
    }
    {
        SCOPED_TRACE("a clip's span knocks out an overlapping sample, not one beside it");
        WorkerFixture fixture;
        fixture.feed(9);
        fixture.request({.triggerUptime = 1006});  // span 1005.65 ... 1006.45
        ASSERT_EQ(fixture.pipeline().recentClipSpans.size(), 1u);
        EXPECT_TRUE(fixture.request({.triggerUptime = 1005.5, .harvest = harvest(0.5)}));
        EXPECT_FALSE(fixture.request({.triggerUptime = 1006.9, .harvest = harvest(0)}));
        EXPECT_EQ(fixture.pipeline().waitingCaptures.size(), 1u);
    }
    {
        SCOPED_TRACE("spans older than 30 s are forgotten");
        WorkerFixture fixture;
        fixture.feed(1);
        fixture.request({.triggerUptime = 1000.5});
        fixture.pipeline().recentClipSpans.push_back({900, 960});
        fixture.request({.triggerUptime = 1000.9});
        ASSERT_EQ(fixture.pipeline().recentClipSpans.size(), 2u);
        EXPECT_EQ(fixture.pipeline().recentClipSpans.back().end, 1000.9 + 0.45);
    }
}

TEST(PopProcessingWorkerCapture, HeldSoundsEndAndSequencesFile) {
    {
        SCOPED_TRACE("a release measured against the newest processed audio");
        WorkerFixture fixture;
        fixture.feed(9);
        const Uuid now = Uuid::random();
        const Uuid earlier = Uuid::random();
        fixture.request({.sound = "hiss", .held = true, .triggerUptime = 1009, .holdID = now});
        fixture.request({.sound = "hiss", .held = true, .triggerUptime = 1009, .holdID = earlier});
        fixture.worker->endHeld(now, 1009);        // released just now: 0.3 s more
        fixture.worker->endHeld(earlier, 1008.9);  // released 0.1 s ago: 0.2 s more
        fixture.queueExecutor->runUntilIdle();
        ASSERT_EQ(fixture.pipeline().pendingCaptures.size(), 2u);
        EXPECT_EQ(fixture.pipeline().pendingCaptures[0].remainingPostSamples, 13'230);
        EXPECT_EQ(fixture.pipeline().pendingCaptures[1].remainingPostSamples, 8'820);
    }
    {
        SCOPED_TRACE("two counted calls become one clip once filed");
        WorkerFixture fixture;
        fixture.feed(9);
        fixture.request({.sound = "cluck", .triggerUptime = 1007, .holdsForSequence = true});
        fixture.request({.sound = "cluck", .triggerUptime = 1007.5, .holdsForSequence = true});
        ASSERT_EQ(fixture.pipeline().sequenceHeld.size(), 2u);
        fixture.worker->fileSequence({"cluck", {1007, 1007.5}, {1007, 1007.5}, 2, 0.5, 1});
        fixture.queueExecutor->runUntilIdle();
        fixture.saveExecutor->runUntilIdle();
        EXPECT_TRUE(fixture.pipeline().sequenceHeld.empty());
        ASSERT_EQ(fixture.saved->size(), 1u);
        EXPECT_TRUE(fixture.saved->front().sequence);
        EXPECT_EQ(fixture.saved->front().supersedes.size(), 1u);
    }
    {
        SCOPED_TRACE("a released sequence saves each call alone");
        WorkerFixture fixture;
        fixture.feed(9);
        fixture.request({.sound = "cluck", .triggerUptime = 1007, .holdsForSequence = true});
        fixture.worker->releaseSequenceCaptures("cluck", {1007});
        fixture.queueExecutor->runUntilIdle();
        fixture.saveExecutor->runUntilIdle();
        EXPECT_EQ(fixture.saved->size(), 1u);
    }
}

// --- missed calls ---------------------------------------------------------------------------

TEST(PopProcessingWorkerMissedCall, PrepareCommitDiscardAndExpiry) {
    WorkerFixture fixture;
    fixture.feed(9);
    const Clock::Date pressed = fixture.clock->now();
    auto prepare = [&](double seconds) {
        std::optional<Uuid> token;
        bool answered = false;
        fixture.worker->prepareMissedCall(seconds, pressed, [&](std::optional<Uuid> result) {
            token = result;
            answered = true;
        });
        fixture.queueExecutor->runUntilIdle();
        EXPECT_TRUE(answered);
        return token;
    };
    struct Committed {
        bool answered = false;
        Clock::Date pressedAt{};
        double seconds = -1;
    };
    auto commit = [&](const Uuid& token) {
        auto result = std::make_shared<Committed>();
        fixture.worker->commitMissedCall(
            token, [result](const SavedPop*, Clock::Date pressedAt, double seconds) { *result = {true, pressedAt, seconds}; },
            {});
        fixture.queueExecutor->runUntilIdle();
        fixture.saveExecutor->runUntilIdle();
        return *result;
    };
    auto discard = [&](const Uuid& token) {
        std::optional<bool> removed;
        fixture.worker->discardMissedCall(token, [&](bool answer) { removed = answer; });
        fixture.queueExecutor->runUntilIdle();
        return removed;
    };

    EXPECT_FALSE(prepare(9));    // lookback beyond 8 s
    EXPECT_FALSE(prepare(-1));   // a negative length is no length
    EXPECT_FALSE(prepare(nan));

    const std::optional<Uuid> token = prepare(6);
    ASSERT_TRUE(token);
    ASSERT_EQ(fixture.pipeline().preparedCaptures.count(*token), 1u);
    const auto& prepared = fixture.pipeline().preparedCaptures.at(*token);
    EXPECT_EQ(prepared.capture.sound, "missed");
    EXPECT_EQ(prepared.capture.detectorName, "manual-missed (⌘E)");
    EXPECT_EQ(prepared.capture.source, PopEventSource::roviro);
    EXPECT_EQ(prepared.capture.triggerUptime, 1003.0);
    EXPECT_EQ(prepared.capture.remainingPostSamples, 0);
    EXPECT_EQ(prepared.capture.samples.size(), 15'434u + 264'600u);
    EXPECT_EQ(prepared.capture.missedPressedAt, pressed);
    EXPECT_EQ(prepared.expires, 1069.0);
    EXPECT_EQ(fixture.echoQuestions->back(), std::make_pair(std::string("missed"), 1003.0));
    EXPECT_TRUE(fixture.pipeline().recentClipSpans.empty());  // only a commit adds the span
    EXPECT_TRUE(fixture.saved->empty());

    const Committed first = commit(*token);
    EXPECT_TRUE(first.answered);
    EXPECT_EQ(first.pressedAt, pressed);
    EXPECT_EQ(first.seconds, 6);
    ASSERT_EQ(fixture.saved->size(), 1u);
    ASSERT_EQ(fixture.pipeline().recentClipSpans.size(), 1u);
    EXPECT_EQ(fixture.pipeline().recentClipSpans.front().end, 1009.0);

    // Gone once committed: a second commit saves nothing and reports the present date.
    const Committed again = commit(*token);
    EXPECT_EQ(again.seconds, 0);
    EXPECT_EQ(again.pressedAt, fixture.clock->now());
    EXPECT_EQ(fixture.saved->size(), 1u);

    const std::optional<Uuid> second = prepare(2);
    ASSERT_TRUE(second);
    EXPECT_EQ(discard(*second), true);
    EXPECT_EQ(discard(*second), false);

    // The 60 s timer removes an uncommitted capture.
    const std::optional<Uuid> third = prepare(2);
    ASSERT_TRUE(third);
    fixture.queueExecutor->advance(60);
    EXPECT_EQ(fixture.pipeline().preparedCaptures.count(*third), 0u);
    EXPECT_EQ(commit(*third).seconds, 0);
}

// After the capture restarts (a new pipeline for the new stream), a press keeps what the new
// stream has heard: not nothing until a whole lookback has been heard again, and nothing of the
// stream before the restart.
TEST(PopProcessingWorkerMissedCall, AfterACaptureRestartThePressKeepsWhatTheNewStreamHeard) {
    WorkerFixture fixture;
    fixture.feed(9);
    fixture.configure();
    EXPECT_FALSE(fixture.worker->lastProcessedAudioTime()) << "no audio of the new stream yet";
    const std::int64_t firstOfNewStream = fixture.fedSamples;
    fixture.feed(2);  // the new stream: 1009 ... 1011

    const Clock::Date pressed = fixture.clock->now();
    std::optional<Uuid> token;
    fixture.worker->prepareMissedCall(6, pressed, [&](std::optional<Uuid> result) { token = result; });
    fixture.queueExecutor->runUntilIdle();
    ASSERT_TRUE(token) << "the look-back follows the new stream";
    const auto& prepared = fixture.pipeline().preparedCaptures.at(*token);
    EXPECT_NEAR(prepared.seconds, 2.0, 1e-6);
    ASSERT_EQ(prepared.capture.samples.size(), 88'200u);
    EXPECT_EQ(prepared.capture.samples.front(), static_cast<float>(firstOfNewStream));
    EXPECT_EQ(prepared.capture.samples.back(), static_cast<float>(fixture.fedSamples - 1));
    EXPECT_NEAR(prepared.capture.triggerUptime.value_or(0), 1009.0, 1e-6);
    EXPECT_EQ(prepared.capture.missedPressedAt, pressed);

    std::optional<double> committed;
    fixture.worker->commitMissedCall(*token, [&](const SavedPop*, Clock::Date, double seconds) { committed = seconds; }, {});
    fixture.queueExecutor->runUntilIdle();
    fixture.saveExecutor->runUntilIdle();
    ASSERT_EQ(fixture.saved->size(), 1u);
    EXPECT_NEAR(committed.value_or(0), 2.0, 1e-6) << "the notice says how much was kept";
}

TEST(PopProcessingWorkerMissedCall, IdleWorkerAnswersNothing) {
    WorkerFixture fixture(false);
    std::optional<std::optional<Uuid>> prepared;
    fixture.worker->prepareMissedCall(2, fixture.clock->now(), [&](std::optional<Uuid> token) { prepared = token; });
    std::optional<double> committedSeconds;
    fixture.worker->commitMissedCall(
        Uuid::random(), [&](const SavedPop*, Clock::Date, double seconds) { committedSeconds = seconds; }, {});
    std::optional<bool> discarded;
    fixture.worker->discardMissedCall(Uuid::random(), [&](bool removed) { discarded = removed; });
    std::optional<std::optional<std::vector<float>>> history;
    fixture.worker->history(1, 2, [&](std::optional<std::vector<float>> audio) { history = std::move(audio); });
    fixture.queueExecutor->runUntilIdle();
    ASSERT_TRUE(prepared);
    EXPECT_FALSE(*prepared);
    EXPECT_EQ(committedSeconds, 0.0);
    EXPECT_EQ(discarded, false);
    ASSERT_TRUE(history);
    EXPECT_FALSE(*history);
}

// --- the pipeline's life --------------------------------------------------------------------

TEST(PopProcessingWorkerLife, BuffersBeforeConfigureAdvanceTheClockOnly) {
    WorkerFixture fixture(false);
    fixture.feed(0.05);
    EXPECT_EQ(fixture.worker->pipeline(), nullptr);
    EXPECT_EQ(fixture.worker->lastProcessedAudioTime(), 1000.05);
    fixture.configure();
    EXPECT_FALSE(fixture.worker->lastProcessedAudioTime());
    ASSERT_NE(fixture.worker->pipeline(), nullptr);
    EXPECT_TRUE(fixture.pipeline().rollingSamples.empty());
}

TEST(PopProcessingWorkerLife, ProcessingIsChargedToTheTemplateRecognisersBucket) {
    WorkerFixture fixture;
    const auto before = CPULedger::shared().totals(CPULedger::legacyRecognizer).calls;
    fixture.feed(0.03);
    EXPECT_EQ(CPULedger::shared().totals(CPULedger::legacyRecognizer).calls, before + 3);
}

TEST(PopProcessingWorkerLife, StopFinishesEveryCaptureAndDrainsParkedPipelines) {
    WorkerFixture fixture;
    fixture.feed(9);
    fixture.request({.triggerUptime = 1009});  // 0.45 s still to come
    fixture.request({.triggerUptime = 1008, .awaitsRoviro = true});
    std::optional<Uuid> token;
    fixture.worker->prepareMissedCall(2, fixture.clock->now(), [&](std::optional<Uuid> t) { token = t; });
    fixture.queueExecutor->runUntilIdle();
    ASSERT_TRUE(token);

    fixture.worker->stop(false);
    EXPECT_EQ(fixture.worker->pipeline(), nullptr);
    EXPECT_EQ(fixture.worker->drainingPipelineCount(), 1u);
    // Finishing queued both saves, the pending one filled with silence; the missed call is gone.
    fixture.worker->stop(true);
    EXPECT_EQ(fixture.worker->drainingPipelineCount(), 0u);
    ASSERT_EQ(fixture.saved->size(), 2u);
    const Capture& waited = fixture.saved->at(0);
    const Capture& padded = fixture.saved->at(1);
    EXPECT_EQ(waited.triggerUptime, 1008.0);
    EXPECT_EQ(padded.samples.size(), 15'434u + 19'845u);
    EXPECT_EQ(padded.samples.back(), 0.0f);
    EXPECT_EQ(padded.remainingPostSamples, 0);
    EXPECT_DOUBLE_EQ(*padded.endUptime, 1009.45);
    // Requests to an idle worker are dropped.
    EXPECT_TRUE(fixture.request({.triggerUptime = 1009}));
}

TEST(PopProcessingWorkerLife, ShutdownParksOncePerPipeline) {
    WorkerFixture fixture;
    fixture.feed(1);
    fixture.request({.triggerUptime = 1001});
    int prepared = 0;
    fixture.worker->prepareForShutdown([&] { ++prepared; });
    fixture.worker->prepareForShutdown([&] { ++prepared; });
    fixture.queueExecutor->runUntilIdle();
    EXPECT_EQ(prepared, 2);
    EXPECT_EQ(fixture.worker->drainingPipelineCount(), 1u);
    EXPECT_TRUE(fixture.saved->empty());  // queued, not yet written
    bool drained = false;
    fixture.worker->drainShutdownWrites([&] { drained = true; });
    fixture.queueExecutor->runUntilIdle();
    EXPECT_TRUE(drained);
    EXPECT_EQ(fixture.worker->drainingPipelineCount(), 0u);
    EXPECT_EQ(fixture.saved->size(), 1u);
}

TEST(PopProcessingWorkerLife, SwitchesReachTheRecognisers) {
    WorkerFixture fixture;
    fixture.configure(44'100, true);
    fixture.feed(0.5);
    EXPECT_GT(fixture.pipeline().lastPublishedHissFrameIndex, 0);
    fixture.worker->setHissDetectionEnabled(false);
    fixture.worker->setNativeDetectionEnabled(false);
    PopDetectorSettings settings = PopDetectorSettings::defaults();
    settings.humFilterHz = 120;
    fixture.worker->update(settings);
    fixture.queueExecutor->runUntilIdle();
    EXPECT_EQ(fixture.pipeline().lastPublishedHissFrameIndex, 0);
    EXPECT_FALSE(fixture.pipeline().hissDetectionEnabled);
    EXPECT_FALSE(fixture.pipeline().nativeDetectionEnabled);
    EXPECT_EQ(fixture.pipeline().detector.settings().humFilterHz, 120);
}

TEST(PopProcessingWorkerDeathTest, ConfigureOrStopOnItsOwnQueueAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            WorkerFixture fixture;
            fixture.worker->queue().async([&] { fixture.worker->stop(true); });
            fixture.queueExecutor->runUntilIdle();
        },
        "");
    EXPECT_DEATH(
        {
            WorkerFixture fixture;
            fixture.worker->queue().async([&] { fixture.configure(); });
            fixture.queueExecutor->runUntilIdle();
        },
        "");
}

// --- callback telemetry ---------------------------------------------------------------------

TEST(AudioCallbackTelemetry, ReportsChangesAndIgnoresEmptyCallbacks) {
    FakeClock clock;
    AudioCallbackTelemetry telemetry(clock);
    telemetry.captureStarted();
    EXPECT_EQ(telemetry.lastCallback(), 1000);
    struct Step {
        double at;
        std::int64_t frames;
        double rate;
        std::optional<AudioCallbackMeasurement> reported;
        double lastCallback;
    };
    const std::vector<Step> steps = {
        {1001, 0, 48'000, std::nullopt, 1000},
        {1002, 512, 0, std::nullopt, 1000},
        {1003, 512, nan, std::nullopt, 1000},
        {1004, 512, 48'000, AudioCallbackMeasurement{512, 48'000}, 1004},
        {1005, 512, 48'000, std::nullopt, 1005},
        {1006, 256, 48'000, AudioCallbackMeasurement{256, 48'000}, 1006},
        {1007, 256, 44'100, AudioCallbackMeasurement{256, 44'100}, 1007},
    };
    for (const Step& step : steps) {
        clock.advanceTo(step.at);
        EXPECT_EQ(telemetry.observe(step.frames, step.rate), step.reported) << step.at;
        EXPECT_EQ(telemetry.lastCallback(), step.lastCallback);
    }
    // A new capture reports its first measurement again, even an unchanged one.
    telemetry.captureStarted();
    EXPECT_EQ(telemetry.observe(256, 44'100), (AudioCallbackMeasurement{256, 44'100}));
}

}  // namespace
}  // namespace pop_processing_worker_tests
}  // namespace burlix
