// The controller driving the real live native worker through the program's port: the cluck
// switch and a live model switch reach the recogniser itself, and a switch refuses audio before
// the worker's queue has run.
#include "DetectionFixture.h"

#include <algorithm>
#include <fstream>

#include "Burlix/audio/NativeRoviroProcessingWorker.h"
#include "Burlix/controller/ControllerCollaborators.h"
#include "BurlixCore/library/BundledRoviroModel.h"
#include "support/CheckoutPaths.h"

namespace burlix::detectiontest {
namespace native_judging_port_tests {
namespace {

using Kind = NativeRoviroWorkerStatus::Kind;

std::vector<float> clip(const std::string& name) {
    std::ifstream file(test::fixturesFolder() / "shipped-model-clips" / (name + ".f32"), std::ios::binary);
    std::vector<float> samples;
    float sample;
    while (file.read(reinterpret_cast<char*>(&sample), sizeof sample)) samples.push_back(sample);
    return samples;
}

std::shared_ptr<RoviroModel> standardModel() {
    static std::shared_ptr<RoviroModel> model = [] {
        auto loaded = loadBundled(RoviroModelChoice::standard);
        return loaded ? *loaded : nullptr;
    }();
    return model;
}

// A real worker on a manual queue at 16 kHz, counting its model loads (every choice loads the
// standard model) and recording its reports, behind the port the program hands the controller.
class NativeJudgingPort : public DetectionFixture {
protected:
    void SetUp() override {
        DetectionFixture::SetUp();
        worker.setModelLoader([this]() -> std::expected<std::shared_ptr<RoviroModel>, std::string> {
            ++loads;
            return standardModel();
        });
        NativeRoviroProcessingWorker::Configuration configuration;
        configuration.inputSampleRate = 16000;
        configuration.settings = RoviroRecognizerSettings::defaults(RoviroModelChoice::standard);
        configuration.callbacks.onDetection = [this](const RoviroDetection& detection, double, RoviroModelChoice) {
            heard.push_back(detection.label);
        };
        configuration.callbacks.onStatus = [this](const NativeRoviroWorkerStatus& status, RoviroModelChoice choice) {
            statuses.emplace_back(status.kind, choice);
        };
        worker.configure(std::move(configuration));
        queue->runUntilIdle();
        liveNative = &port;
    }
    void TearDown() override {
        DetectionFixture::TearDown();
        queue->runUntilIdle();
    }

    // The cluck's stored settings with its switch as given, set as the settings page sets them.
    void switchCluck(bool on) {
        RoviroSoundSettings cluck = controller->settingsFor(RoviroSound::cluck);
        cluck.enabled = on;
        controller->setRoviroSoundSettings(cluck, RoviroSound::cluck, false);
        queue->runUntilIdle();
    }

    // Plays samples in buffers of 240 samples, draining the worker after each.
    void play(const std::vector<float>& samples) {
        for (std::size_t start = 0; start < samples.size(); start += 240) {
            const std::size_t end = std::min(samples.size(), start + 240);
            playedThrough += double(end - start) / 16000.0;
            worker.process(std::vector<float>(samples.begin() + std::ptrdiff_t(start), samples.begin() + std::ptrdiff_t(end)),
                           playedThrough);
            queue->runUntilIdle();
        }
    }

    std::shared_ptr<ManualExecutor> queue = std::make_shared<ManualExecutor>();
    NativeRoviroProcessingWorker worker{CPULedger::liveRecognizer, queue, queue->fakeClock()};
    NativeRoviroJudgingPort port{worker, nullptr};
    std::vector<std::string> heard;
    std::vector<std::pair<Kind, RoviroModelChoice>> statuses;
    int loads = 0;
    double playedThrough = 100.0;
};

TEST_F(NativeJudgingPort, TheCluckSwitchOnTheControllerReachesTheRecogniser) {
    ASSERT_TRUE(standardModel());
    build(RoviroModelChoice::standard);
    const auto sounds = ModelChoice::sounds(RoviroModelChoice::standard);
    ASSERT_NE(std::ranges::find(sounds, RoviroSound::cluck), sounds.end());

    switchCluck(false);
    play(clip("cluck"));
    EXPECT_EQ(std::ranges::count(heard, "cluck"), 0);

    switchCluck(true);
    play(clip("cluck"));
    EXPECT_EQ(std::ranges::count(heard, "cluck"), 1);

    // A model switch hands the worker whether cluck is recognised now.
    switchCluck(false);
    controller->setRoviroModel(RoviroModelChoice::expanded, false);
    queue->runUntilIdle();
    play(clip("cluck"));
    EXPECT_EQ(std::ranges::count(heard, "cluck"), 1);
}

TEST_F(NativeJudgingPort, ALiveModelSwitchRefusesAudioAtOnceAndTheWorkerTakesTheNewModel) {
    ASSERT_TRUE(standardModel());
    build(RoviroModelChoice::standard);
    switchCluck(true);  // the native model is needed
    ASSERT_TRUE(controller->needsNativeRoviroModel());
    controller->isCapturing = true;
    statuses.clear();
    const int loadsBefore = loads;

    controller->setRoviroModel(RoviroModelChoice::expanded, false);
    // The worker's queue has not run yet: audio of the switch's moment is not queued.
    worker.process(std::vector<float>(240, 0.1f), playedThrough + 0.015);
    EXPECT_EQ(worker.mailbox().pendingSampleCount(), 0);
    queue->runUntilIdle();
    EXPECT_EQ(statuses, (std::vector<std::pair<Kind, RoviroModelChoice>>{{Kind::loading, RoviroModelChoice::expanded},
                                                                          {Kind::listening, RoviroModelChoice::expanded}}));
    EXPECT_EQ(loads, loadsBefore + 1);  // the old model was dropped

    // The same choice reloads only when asked.
    controller->setRoviroModel(RoviroModelChoice::expanded, false);
    queue->runUntilIdle();
    EXPECT_EQ(loads, loadsBefore + 1);
    controller->setRoviroModel(RoviroModelChoice::expanded, true);
    queue->runUntilIdle();
    EXPECT_EQ(loads, loadsBefore + 2);

    // Recognition goes on with the new model: the mailbox takes audio again.
    worker.process(std::vector<float>(240, 0.1f), playedThrough + 0.03);
    EXPECT_EQ(worker.mailbox().pendingSampleCount(), 240);
    queue->runUntilIdle();
    controller->isCapturing = false;
}

}  // namespace
}  // namespace native_judging_port_tests
}  // namespace burlix::detectiontest
