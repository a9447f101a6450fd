// The program's road, from a pop in the microphone's audio to one click and one saved clip: the
// real template and native workers, the real event bridge with a counting click, the intake on
// both, the pipeline's own save. Every queue runs on a manual executor so the test decides when.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "Burlix/audio/NativeRoviroProcessingWorker.h"
#include "Burlix/clips/CaptureSpool.h"
#include "Burlix/clips/PopProcessingWorker.h"
#include "IntakeFixture.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Process.h"
#include "support/CheckoutPaths.h"

namespace burlix {
namespace intake_end_to_end_tests {
namespace {

using test::IntakeTest;

std::vector<float> fixtureSamples(const std::string& name) {
    std::ifstream file(test::fixturesFolder() / "shipped-model-clips" / name, std::ios::binary);
    std::vector<float> samples;
    float sample;
    while (file.read(reinterpret_cast<char*>(&sample), sizeof sample)) samples.push_back(sample);
    return samples;
}

class IntakeEndToEndTest : public IntakeTest {
public:
    std::shared_ptr<ManualExecutor> templateQueue = std::make_shared<ManualExecutor>(clock);
    std::shared_ptr<ManualExecutor> saveQueue = std::make_shared<ManualExecutor>(clock);
    std::shared_ptr<ManualExecutor> nativeQueue = std::make_shared<ManualExecutor>(clock);
    std::filesystem::path root = TestRun::home() / "clips";

    void TearDown() override {
        pump();
        CaptureSpool::checkpoint();
        IntakeTest::TearDown();
    }

    // Runs every queue until none has work left.
    void pump() {
        for (int round = 0; round < 50; ++round) {
            std::size_t ran = nativeQueue->runUntilIdle();
            ran += templateQueue->runUntilIdle();
            ran += main->runUntilIdle();
            ran += saveQueue->runUntilIdle();
            if (ran == 0) return;
        }
    }
};

TEST_F(IntakeEndToEndTest, APopGivesOneClickAndOneClipThatFlacAccepts) {
    NativeRoviroProcessingWorker native(CPULedger::liveRecognizer, nativeQueue, *clock);
    PopProcessingWorker::Environment environment;
    environment.queueTarget = templateQueue;
    environment.saveExecutor = saveQueue;
    environment.clock = clock.get();
    environment.isEcho = [](const std::string&, double) { return false; };
    auto worker = PopProcessingWorker::make(std::move(environment));
    auto requests = Intake::workerRequests(worker);

    Intake::TemplatePopWiring templateWiring;
    templateWiring.controller = controller;
    templateWiring.timingTracker = tracker;
    templateWiring.eventBridge = bridge;
    templateWiring.veto = [&native](double at, float threshold, std::function<void(std::optional<std::string>)> done) {
        native.korvathVeto(at, threshold, std::move(done));
    };
    templateWiring.worker = requests;
    templateWiring.tickets = tickets;
    templateWiring.journal = &journal;
    templateWiring.comparisons = comparisons;
    templateWiring.clock = clock.get();

    PopProcessingWorker::Configuration templateConfiguration;
    templateConfiguration.inputSampleRate = 16'000;
    templateConfiguration.recordingsRoot = root;
    templateConfiguration.onDetection = Intake::makeTemplatePopIntake(std::move(templateWiring));
    worker->configure(std::move(templateConfiguration));

    Intake::NativeDetectionWiring nativeWiring;
    nativeWiring.marks = marks;
    nativeWiring.controller = controller;
    nativeWiring.popSourcePolicy = policy;
    nativeWiring.timingTracker = tracker;
    nativeWiring.recognitionSettings = [] { return RoviroRecognizerSettings::defaults(RoviroModelChoice::standard); };
    nativeWiring.eventBridge = bridge;
    nativeWiring.worker = requests;
    nativeWiring.popBlockedCaptures = std::make_shared<BlockedCaptureChoice>();
    nativeWiring.sequenceClipSounds = std::make_shared<SequenceClipSounds>();
    nativeWiring.barrier = barrier;
    nativeWiring.tickets = tickets;
    nativeWiring.clock = clock.get();

    NativeRoviroProcessingWorker::Configuration nativeConfiguration;
    nativeConfiguration.inputSampleRate = 16'000;
    nativeConfiguration.settings = RoviroRecognizerSettings::defaults(RoviroModelChoice::standard);
    nativeConfiguration.callbacks.onDetection = Intake::makeNativeDetectionIntake(std::move(nativeWiring));
    nativeConfiguration.callbacks.onStatus = [](const NativeRoviroWorkerStatus&, RoviroModelChoice) {};
    native.configure(std::move(nativeConfiguration));
    pump();

    // Half a second of silence, the pop, then silence until every capture is due.
    std::vector<float> audio(8'000, 0.0f);
    const auto pop = fixtureSamples("pop.f32");
    ASSERT_FALSE(pop.empty());
    audio.insert(audio.end(), pop.begin(), pop.end());
    audio.insert(audio.end(), 16'000 * 4, 0.0f);
    constexpr std::size_t bufferFrames = 512;
    double end = clock->uptime();
    for (std::size_t start = 0; start < audio.size(); start += bufferFrames) {
        const std::size_t count = std::min(bufferFrames, audio.size() - start);
        std::vector<float> buffer(audio.begin() + static_cast<std::ptrdiff_t>(start),
                                  audio.begin() + static_cast<std::ptrdiff_t>(start + count));
        end += static_cast<double>(count) / 16'000;
        clock->advanceTo(end);
        worker->process(buffer, end);
        native.process(std::move(buffer), end);
        pump();
    }
    pump();

    EXPECT_EQ(clicks, 1);
    std::vector<std::filesystem::path> clips;
    for (const auto& ticket : tickets->opened) {
        EXPECT_LE(ticket->completions, 1);
        if (ticket->clip) clips.push_back(*ticket->clip);
    }
    ASSERT_EQ(clips.size(), 1u) << "of " << tickets->opened.size() << " tickets";
    EXPECT_TRUE(barrier->allHandled());
    ASSERT_TRUE(std::filesystem::exists(clips[0])) << clips[0];
    EXPECT_EQ(*controller->detectionCount, 1);

    Process::Options flac;
    flac.executable = "/usr/bin/flac";
    flac.arguments = {"-t", "--silent", clips[0].string()};
    flac.environment = Process::currentEnvironment();
    flac.timeLimitSeconds = 30;
    auto tested = Process::run(flac);
    ASSERT_TRUE(tested) << tested.error().message;
    EXPECT_TRUE(tested->succeeded()) << "flac -t " << clips[0];

    native.stop();
    worker->stop(true);
}

}  // namespace
}  // namespace intake_end_to_end_tests
}  // namespace burlix
