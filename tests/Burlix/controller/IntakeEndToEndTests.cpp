// The program's road, from a pop in the microphone's audio to one click and one saved clip, and
// from a pop held back to its rejected clip: the real template and native workers, the real event
// bridge with a counting click, the intake on both, the spool and the pipeline's own save. Every
// queue runs on a manual executor so the test decides when.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <numeric>
#include <optional>
#include <vector>

#include "Burlix/audio/NativeRoviroProcessingWorker.h"
#include "Burlix/clips/CaptureSpool.h"
#include "Burlix/clips/PopProcessingWorker.h"
#include "Burlix/review/RejectionCaptureThrottle.h"
#include "Platform/Files.h"
#include "Platform/Json.h"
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

// The spool's records now: the sound each capture was asked for, and its detection.
struct Spooled {
    std::string sound;
    std::optional<Uuid> detectionID;
};
std::vector<Spooled> spooledIn(const std::filesystem::path& folder) {
    std::vector<Spooled> spooled;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(folder, error); !error && it != std::filesystem::directory_iterator();
         it.increment(error)) {
        if (it->path().extension() != ".json") continue;
        // A record the spool's queue removes meanwhile is simply not read.
        auto text = readFileContents(it->path(), CaptureSpool::maximumPayloadBytes * 2);
        if (!text) continue;
        auto record = CaptureSpool::Record::decode(*text);
        if (!record) continue;
        auto payload = json::parse(record->payload);
        if (!payload) continue;
        auto archive = PopAudioPipeline::CaptureArchive::fromJSON(*payload);
        if (!archive) continue;
        spooled.push_back({archive->capture.sound.value_or("pop"), archive->capture.detectionID});
    }
    return spooled;
}

class IntakeEndToEndTest : public IntakeTest {
public:
    std::shared_ptr<ManualExecutor> templateQueue = std::make_shared<ManualExecutor>(clock);
    std::shared_ptr<ManualExecutor> saveQueue = std::make_shared<ManualExecutor>(clock);
    std::shared_ptr<ManualExecutor> nativeQueue = std::make_shared<ManualExecutor>(clock);
    std::filesystem::path root = TestRun::home() / "clips";
    std::unique_ptr<NativeRoviroProcessingWorker> native;
    std::shared_ptr<PopProcessingWorker> pipelineWorker;
    // Wraps the intake of each sound candidate: given the candidate and the intake's own call.
    std::function<void(const RoviroSoundCandidate&, const std::function<void()>& take)> takingCandidate;

    void TearDown() override {
        if (native) native->stop();
        if (pipelineWorker) pipelineWorker->stop(true);
        pump();
        native.reset();
        pipelineWorker.reset();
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

    // The road from the microphone to the click and the clip: the template worker with its
    // pipeline, the native worker, the intake on both. With `popPlot`, the pop's live plot is
    // shown: the recogniser then reports the pops it held back, and each asks for a rejected clip.
    void assemble(bool popPlot) {
        native = std::make_unique<NativeRoviroProcessingWorker>(CPULedger::liveRecognizer, nativeQueue, *clock);
        PopProcessingWorker::Environment environment;
        environment.queueTarget = templateQueue;
        environment.saveExecutor = saveQueue;
        environment.clock = clock.get();
        environment.isEcho = [](const std::string&, double) { return false; };
        pipelineWorker = PopProcessingWorker::make(std::move(environment));
        auto requests = Intake::workerRequests(pipelineWorker);

        Intake::TemplatePopWiring templateWiring;
        templateWiring.controller = controller;
        templateWiring.timingTracker = tracker;
        templateWiring.eventBridge = bridge;
        templateWiring.veto = [native = native.get()](double at, float threshold,
                                                      std::function<void(std::optional<std::string>)> done) {
            native->korvathVeto(at, threshold, std::move(done));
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
        pipelineWorker->configure(std::move(templateConfiguration));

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
        if (popPlot) {
            nativeConfiguration.soundVisualization = RoviroSound::pop;
            Intake::NativeReportsWiring reportsWiring;
            reportsWiring.controller = controller;
            reportsWiring.worker = requests;
            reportsWiring.rejectionThrottle = std::make_shared<RejectionCaptureThrottle>();
            reportsWiring.barrier = barrier;
            reportsWiring.clock = clock.get();
            nativeConfiguration.callbacks.onSoundCandidate =
                [this, intake = Intake::makeSoundCandidateIntake(reportsWiring)](const RoviroSoundCandidate& candidate,
                                                                                  double at, RoviroModelChoice model) {
                    const auto take = [&] { intake(candidate, at, model); };
                    takingCandidate ? takingCandidate(candidate, take) : take();
                };
        }
        native->configure(std::move(nativeConfiguration));
        pump();
    }

    // Feeds `audio` (16 kHz) in buffers as the microphone delivers them, the test clock moving
    // with it, and runs every queue after each buffer.
    void feed(const std::vector<float>& audio) {
        constexpr std::size_t bufferFrames = 512;
        double end = clock->uptime();
        for (std::size_t start = 0; start < audio.size(); start += bufferFrames) {
            const std::size_t count = std::min(bufferFrames, audio.size() - start);
            std::vector<float> buffer(audio.begin() + static_cast<std::ptrdiff_t>(start),
                                      audio.begin() + static_cast<std::ptrdiff_t>(start + count));
            end += static_cast<double>(count) / 16'000;
            clock->advanceTo(end);
            pipelineWorker->process(buffer, end);
            native->process(std::move(buffer), end);
            pump();
        }
        pump();
    }

    // The clips the tickets were completed with.
    std::vector<std::filesystem::path> ticketClips() const {
        std::vector<std::filesystem::path> clips;
        for (const auto& ticket : tickets->opened) {
            EXPECT_LE(ticket->completions, 1);
            if (ticket->clip) clips.push_back(*ticket->clip);
        }
        return clips;
    }
};

// `seconds` of silence at 16 kHz appended to `audio`.
void appendSilence(std::vector<float>& audio, double seconds) {
    audio.insert(audio.end(), static_cast<std::size_t>(seconds * 16'000), 0.0f);
}

TEST_F(IntakeEndToEndTest, APopGivesOneClickAndOneClipThatFlacAccepts) {
    assemble(false);
    // Half a second of silence, the pop, then silence until every capture is due.
    std::vector<float> audio;
    appendSilence(audio, 0.5);
    const auto pop = fixtureSamples("pop.f32");
    ASSERT_FALSE(pop.empty());
    audio.insert(audio.end(), pop.begin(), pop.end());
    appendSilence(audio, 4);
    feed(audio);

    EXPECT_EQ(clicks, 1);
    const std::vector<std::filesystem::path> clips = ticketClips();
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
}

// With the pop's live plot shown, the recogniser also reports the pops it held back (below the
// cutoff), and the first of each sound within half a second asks for a clip filed under
// "Rejected". None of that may cost a pop of the user's: a pop that clicks has its spool record
// (which a kill leaves to the next start) before its click, and a held-back pop has its record the
// moment its report comes. (The report closes the plot's window of 7 frames: a pop that fires
// within it drops it.)
TEST_F(IntakeEndToEndTest, WithThePopPlotShownAClickedPopIsSpooledBeforeItsClickAndAHeldBackOneAtItsReport) {
    assemble(true);
    const std::filesystem::path spool = CaptureSpool::folder(root);
    const auto rejectedRecords = [&] {
        return std::ranges::count(spooledIn(spool), std::string("pop-rejected"), &Spooled::sound);
    };
    std::vector<bool> spooledAtClick;
    atClick = [&] {
        const Uuid clicked = tickets->opened.back()->id();
        spooledAtClick.push_back(
            std::ranges::any_of(spooledIn(spool), [&](const Spooled& spooled) { return spooled.detectionID == clicked; }));
    };
    std::string reports;  // what the recogniser reported, for the messages
    std::vector<std::ptrdiff_t> recordsPerHeldBackReport;
    takingCandidate = [&](const RoviroSoundCandidate& report, const std::function<void()>& take) {
        const CluckCandidate& candidate = report.candidate;
        reports += fmt::format("at {:.3f} s: p {:.3f} power {:.1f} reasons {}\n", clock->uptime(), candidate.confidence,
                               candidate.power, candidate.rejectionReasons.rawValue());
        const auto before = rejectedRecords();
        take();
        if (!candidate.rejectionReasons.isEmpty() && !candidate.isOngoing) recordsPerHeldBackReport.push_back(rejectedRecords() - before);
    };

    // A pop, then the same pop fainter and fainter, each after a pause longer than the throttle's.
    const auto pop = fixtureSamples("pop.f32");
    ASSERT_FALSE(pop.empty());
    std::vector<float> audio;
    appendSilence(audio, 0.5);
    for (const float scale : {1.0f, 0.25f, 0.1f, 0.04f}) {
        for (const float sample : pop) audio.push_back(sample * scale);
        appendSilence(audio, 1.2);
    }
    appendSilence(audio, 4);
    feed(audio);

    ASSERT_GE(clicks, 1) << reports;
    EXPECT_EQ(spooledAtClick, std::vector<bool>(static_cast<std::size_t>(clicks), true)) << "a clicked pop's record precedes its click";
    ASSERT_FALSE(recordsPerHeldBackReport.empty()) << "no pop was held back:\n" << reports;
    EXPECT_EQ(recordsPerHeldBackReport.front(), 1) << "the first held-back pop is spooled as it is reported\n" << reports;
    for (const std::ptrdiff_t added : recordsPerHeldBackReport) EXPECT_LE(added, 1) << reports;

    // Every clicked pop has its one clip, and every held-back pop spooled its clip under "Rejected".
    EXPECT_EQ(ticketClips().size(), static_cast<std::size_t>(clicks));
    std::size_t rejectedClips = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        rejectedClips += entry.path().extension() == ".flac" && entry.path().parent_path().filename() == "Rejected";
    }
    EXPECT_EQ(static_cast<std::ptrdiff_t>(rejectedClips),
              std::accumulate(recordsPerHeldBackReport.begin(), recordsPerHeldBackReport.end(), std::ptrdiff_t{0}))
        << reports;
    EXPECT_EQ(rejectedRecords(), 0) << "every record became its clip";
}

}  // namespace
}  // namespace intake_end_to_end_tests
}  // namespace burlix
