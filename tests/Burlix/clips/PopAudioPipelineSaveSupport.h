#pragma once
// A clip root of its own, captures to save into it (0.8 s of audio around a trigger at 0.35 s,
// with or without a pop the template recogniser hears), and the program's save services with
// the clip index and tag history replaced by recorders.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Burlix/clips/CaptureSpool.h"
#include "Burlix/clips/PopAudioPipeline.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Clock.h"
#include "Platform/Text.h"
#include "tests/Burlix/audio/AudioSignals.h"
#include "tests/Burlix/clips/CaptureSpoolTestSupport.h"

namespace burlix::test {

struct SaveFixture {
    using Capture = PopAudioPipeline::PendingCapture;

    std::filesystem::path root;
    std::vector<std::string> recorded;               // "sound source clip" per index record
    std::vector<std::filesystem::path> observed;     // clips whose tags were observed
    PopAudioPipeline::Configuration configuration;   // a pipeline for checkpoints into the root
    std::unique_ptr<PopAudioPipeline> pipeline;

    explicit SaveFixture(std::filesystem::path clipsRoot = TestRun::home() / ("clips-" + Uuid::random().uuidString()))
        : root(std::move(clipsRoot)) {
        std::filesystem::create_directories(root);
        configuration.clipsRoot = root;
        configuration.nativeDetectionEnabled = configuration.hissDetectionEnabled = false;
        configuration.save = [](Capture) {};
        pipeline = std::make_unique<PopAudioPipeline>(configuration);
    }
    // Records a test leaves (a save that failed on purpose) are finished.
    ~SaveFixture() {
        pipeline.reset();
        CaptureSpool::checkpoint();
        test::finishLeftRecords(CaptureSpool::folder(root));
    }
    SaveFixture(const SaveFixture&) = delete;
    SaveFixture& operator=(const SaveFixture&) = delete;

    static Clock::Date detectedAt() { return *dateFromUnixSeconds(1'767'366'245); }  // 2026-01-02 15:04:05 UTC
    std::string day() const { return text::dayString(detectedAt(), text::Zone::local); }

    // An unlabelled Roviro pop: 15,434 samples before the trigger and 19,845 after it.
    Capture pop(bool withPop) const {
        Capture capture;
        capture.source = PopEventSource::roviro;
        capture.detectedAt = detectedAt();
        capture.detectionID = Uuid::random();
        capture.triggerSampleOffset = 15'434;
        capture.powerDBFS = -20.5f;
        capture.endUptime = 100.5;
        capture.samples = whiteNoise(0.8, -70);
        capture.samples.resize(15'434 + 19'845, 0.0f);
        if (withPop) addRisingPop(capture.samples, 15'434 / 44'100.0, 0.3);
        return capture;
    }

    // A call of a horse-call sequence held for filing: `pop(true)` triggered at `trigger` (uptime)
    // on running sample `triggerSample`, detected `trigger` seconds after `detectedAt()`.
    Capture sequenceCall(double trigger, std::int64_t triggerSample) const {
        Capture call = pop(true);
        call.sound = "horse_call";
        call.holdsForSequence = true;
        call.triggerUptime = trigger;
        call.startSample = triggerSample - call.triggerSampleOffset;
        call.detectedAt += std::chrono::duration_cast<Clock::Date::duration>(std::chrono::duration<double>(trigger));
        call.endUptime = trigger + 19'845 / 44'100.0;
        return call;
    }

    // The capture's spool record, on disk, as the pipeline's checkpoint writes it.
    void spool(const Capture& capture) const {
        pipeline->checkpoint(capture);
        CaptureSpool::checkpoint();
    }

    std::vector<CaptureSpool::Record> records() const {
        CaptureSpool::checkpoint();
        auto found = CaptureSpool::recoveryRecords(CaptureSpool::folder(root), true);
        return found ? *found : std::vector<CaptureSpool::Record>{};
    }

    // A pipeline's configuration that saves into the root through the program's save services,
    // its save jobs run by `executor`, with neither recogniser.
    PopAudioPipeline::Configuration savingConfiguration(std::shared_ptr<Executor> executor) {
        PopAudioPipeline::Configuration saving;
        saving.clipsRoot = root;
        saving.nativeDetectionEnabled = saving.hissDetectionEnabled = false;
        saving.saveExecutor = std::move(executor);
        saving.services = context().services;
        return saving;
    }

    PopAudioPipeline::SaveContext context() {
        PopAudioPipeline::SaveContext context;
        context.clipsRoot = root;
        context.inputSampleRate = 48'000;
        context.services.recordClip = [this](const std::string& sound, Clock::Date, const std::filesystem::path& clip,
                                             const std::string& source) {
            recorded.push_back(sound + " " + source + " " + clip.string());
        };
        context.services.observeTags = [this](const std::filesystem::path& clip) { observed.push_back(clip); };
        return context;
    }
};

}  // namespace burlix::test
