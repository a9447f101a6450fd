// The road from the microphone to a saved clip, on a private sound server: a pop written into
// the pipe source reaches the pipeline, the template recogniser hears it, a capture is cut from
// the rolling buffer as the template worker cuts one, and the save leaves a clip and sidecar
// that the outside tools accept.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "Burlix/audio/CoreAudioInputCapture.h"
#include "Burlix/clips/CaptureSpool.h"
#include "Burlix/clips/PopAudioPipeline.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "tests/Burlix/audio/AudioSignals.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"
#include "tests/support/PrivateSoundServer.h"

namespace burlix {
namespace pop_audio_pipeline_end_to_end_tests {
namespace {

namespace fs = std::filesystem;

TEST(PopAudioPipelineEndToEnd, APopIntoThePipeSourceBecomesAClipTheToolsAccept) {
    auto server = test::PrivateSoundServer::start(44'100);
    ASSERT_TRUE(server) << server.error();
    auto hardware = audio::makeSoundServerHardware((*server)->address());
    auto capture = CoreAudioInputCapture::open(512, std::nullopt, *hardware);
    ASSERT_TRUE(capture) << capture.error().description();

    const fs::path root = TestRun::home() / "clips";
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<SavedPop> saved;

    SerialQueue worker("test.audio-processing");
    PopAudioPipeline::Configuration configuration;
    configuration.inputSampleRate = (*capture)->sampleRate();
    configuration.clipsRoot = root;
    configuration.hissDetectionEnabled = false;
    auto pipeline = std::make_unique<PopAudioPipeline>(std::move(configuration));
    pipeline->onSaved = [&](const SavedPop& clip) {
        std::lock_guard guard(mutex);
        saved = clip;
        changed.notify_all();
    };
    // As the template worker does on a pop: the pre-trigger audio from the rolling buffer, the
    // rest from the blocks that follow.
    PopAudioPipeline& intake = *pipeline;
    intake.onDetection = [&](const PopDetection& detection) {
        if (!intake.pendingCaptures.empty() || saved) return;
        constexpr std::size_t before = 15'434;
        const std::size_t taken = std::min(before, intake.rollingSamples.size());
        PopAudioPipeline::PendingCapture pop;
        pop.source = PopEventSource::native;
        pop.distance = detection.distance;
        pop.powerDBFS = detection.powerDBFS;
        pop.detectedAt = std::chrono::system_clock::now();
        pop.detectionID = pop.spoolID;
        pop.triggerUptime = intake.rollingEndUptime;
        pop.samples = intake.rollingSamples.slice(intake.rollingSamples.size() - taken, intake.rollingSamples.size());
        pop.triggerSampleOffset = static_cast<std::int64_t>(taken);
        pop.startSample = intake.totalSamples - static_cast<std::int64_t>(taken);
        pop.remainingPostSamples = 19'845;
        pop.endUptime = intake.rollingEndUptime;
        intake.checkpoint(pop);
        intake.pendingCaptures.push_back(std::move(pop));
    };

    ASSERT_TRUE((*capture)->start([&](std::vector<float> samples, std::int64_t, double, double endTime) {
        worker.async([&, block = std::move(samples), endTime] { intake.process(block, endTime); });
    }));
    std::vector<float> audio = test::silence(0.6);
    test::addRisingPop(audio, 0.4, 0.3);
    const auto tail = test::silence(1.0);
    audio.insert(audio.end(), tail.begin(), tail.end());
    ASSERT_TRUE((*server)->feed(audio));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return saved.has_value(); }));
    }
    (*capture)->stop();
    worker.sync([] {});
    pipeline.reset();
    CaptureSpool::checkpoint();

    EXPECT_TRUE(saved->audioURL.filename().string().ends_with(" pop korvath.flac")) << saved->audioURL;
    EXPECT_TRUE(test::flacAccepts(saved->audioURL));
    bool embedded = false;
    for (const std::string& tag : test::metaflacTags(saved->audioURL)) embedded |= tag.starts_with("BURLIX_METADATA_JSON={");
    EXPECT_TRUE(embedded);
    auto sidecar = CaptureLayout::readSidecar(saved->audioURL);
    ASSERT_TRUE(sidecar);
    EXPECT_EQ((*sidecar)["source"], "native");
    EXPECT_EQ((*sidecar)["detector"], "korvath-pop-template");
    EXPECT_EQ((*sidecar)["inputSampleRate"], 44'100);
    auto records = CaptureSpool::recoveryRecords(CaptureSpool::folder(root), true);
    ASSERT_TRUE(records);
    EXPECT_TRUE(records->empty());
}

}  // namespace
}  // namespace pop_audio_pipeline_end_to_end_tests
}  // namespace burlix
