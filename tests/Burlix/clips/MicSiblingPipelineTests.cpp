// The clip pipeline's sibling steps with the real recorder behind them: a saved clip gets the
// sibling clip of a second microphone, whether its checkpoints came with the capture or are
// taken once the settle delay has passed.
#include "Burlix/clips/MicSiblingPipeline.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Burlix/clips/MicSiblings.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "tests/Burlix/audio/FakeAudioHardware.h"
#include "tests/support/InstalledClipLocks.h"
#include "tests/Burlix/clips/PopAudioPipelineSaveSupport.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace mic_sibling_pipeline_tests {
namespace {

namespace fs = std::filesystem;
using test::FakeAudioHardware;

struct PipelineSiblings {
    test::SaveFixture save;
    FakeAudioHardware hardware;
    std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
    std::shared_ptr<MicSiblingRecorder> recorder;
    std::shared_ptr<MicSiblingPipeline> siblings;
    test::InstalledClipLocks locks;

    PipelineSiblings() {
        test::requireUserXattrs(save.root);
        FakeAudioHardware::Device usb;
        usb.transport = audio::transport::usb;
        usb.format = {48'000, audio::formatLinearPCM, audio::formatFlagIsFloat | audio::formatFlagIsPacked, 4, 1, 4, 1, 32};
        hardware.add(2, "usb-mic", "Studio Mic", usb);
        MicSiblingRecorder::Environment environment;
        environment.hardware = &hardware;
        environment.target = executor;
        recorder = MicSiblingRecorder::create(environment);
        recorder->update("builtin-mic", {});
        executor->runUntilIdle();

        MicSiblingWriteServices services = MicSiblingWriteServices::standard();
        services.current = [](const fs::path& at) { return at; };
        siblings = std::make_shared<MicSiblingPipeline>(recorder, services);
    }
    ~PipelineSiblings() {
        recorder->stop(true);
    }

    // The second microphone's audio from `from` to `to` (uptime) in 960-frame buffers.
    void hear(double from, double to) {
        std::vector<float> samples(960);
        for (double start = from; start < to; start += 0.02) {
            for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = float(std::sin(start * 1000 + double(i)) * 0.3);
            const audio::InputBuffer buffer{samples.data(), samples.size() * sizeof(float), 1};
            hardware.deliver(std::span(&buffer, 1), {true, std::uint64_t(std::llround(start * 1e9))});
        }
    }
    PopAudioPipeline::SaveContext context() {
        PopAudioPipeline::SaveContext context = save.context();
        context.inputDevice = InputDevice{};
        context.inputDevice->uid = "builtin-mic";
        context.services.siblings = siblings;
        return context;
    }
};

TEST(MicSiblingPipeline, ASavedClipGetsItsSiblingFromTheCheckpointsOrAfterSettling) {
    enum class Mode { withTheCapture, atTheSpool, afterSettling };
    for (const Mode mode : {Mode::withTheCapture, Mode::atTheSpool, Mode::afterSettling}) {
        SCOPED_TRACE(mode == Mode::withTheCapture ? "checkpointed with the capture"
                     : mode == Mode::atTheSpool   ? "taken when the pipeline spools the capture"
                                                  : "taken after settling");
        const bool checkpointedFirst = mode != Mode::afterSettling;
        PipelineSiblings f;
        PopAudioPipeline::PendingCapture capture = f.save.pop(true);
        ASSERT_TRUE(capture.endUptime);
        f.hear(*capture.endUptime - 3, *capture.endUptime + 1);
        if (mode == Mode::atTheSpool) {
            // The pipeline's own checkpoint takes the siblings' audio into the spool, so the save
            // finds them there although the capture in hand has none.
            PopAudioPipeline::Configuration configuration = f.save.configuration;
            configuration.inputDevice = f.context().inputDevice;
            configuration.services.siblings = f.siblings;
            f.save.pipeline = std::make_unique<PopAudioPipeline>(configuration);
        }
        if (mode == Mode::withTheCapture) {
            capture.siblings = f.siblings->snapshot(capture.spoolID, CaptureSpool::folder(f.save.root), capture.samples,
                                                    44'100, *capture.endUptime, "builtin-mic");
            ASSERT_EQ(capture.siblings.size(), 1u);
            EXPECT_FALSE(capture.siblings.front().incomplete);
        }
        f.save.spool(capture);

        auto saved = PopAudioPipeline::save(capture, f.context());
        ASSERT_TRUE(saved) << saved.error().code;
        if (!checkpointedFirst) {
            EXPECT_TRUE(MicSiblings::siblings(saved->audioURL).empty()) << "not before the settle delay";
            f.executor->advance(0.8);
        }
        const std::vector<fs::path> found = MicSiblings::siblings(saved->audioURL);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found.front().filename(), saved->audioURL.stem().string() + " \u00B7 Studio Mic.flac");
        const auto sidecar = CaptureLayout::readSidecar(found.front());
        ASSERT_TRUE(sidecar);
        EXPECT_EQ((*sidecar)["siblingOf"]["detectionID"], capture.detectionID->uuidString());
        EXPECT_TRUE(f.save.records().empty()) << "the spool let the capture go once its siblings were written";
    }
}

}  // namespace
}  // namespace mic_sibling_pipeline_tests
}  // namespace burlix
