// The whole road of a microphone buffer into the native recogniser, on a private sound server:
// a pop written into the pipe source reaches onDetection once, with the standard model.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "Burlix/audio/CoreAudioInputCapture.h"
#include "Burlix/audio/InputDeviceDescription.h"
#include "Burlix/audio/InputDeviceMonitors.h"
#include "Burlix/audio/NativeRoviroProcessingWorker.h"
#include "support/CheckoutPaths.h"
#include "support/ExecutorPump.h"
#include "support/PrivateSoundServer.h"

namespace burlix {
namespace microphone_to_recognizer_tests {
namespace {

std::vector<float> popClip() {
    std::ifstream file(test::fixturesFolder() / "shipped-model-clips/pop.f32", std::ios::binary);
    std::vector<float> samples;
    float sample;
    while (file.read(reinterpret_cast<char*>(&sample), sizeof sample)) samples.push_back(sample);
    return samples;
}

TEST(MicrophoneToRecognizer, APopWrittenIntoThePipeSourceIsDetectedOnce) {
    auto server = test::PrivateSoundServer::start();
    ASSERT_TRUE(server) << server.error();
    auto hardware = audio::makeSoundServerHardware((*server)->address());

    auto capture = CoreAudioInputCapture::open(512, std::nullopt, *hardware);
    ASSERT_TRUE(capture) << capture.error().description();
    EXPECT_EQ((*capture)->sampleRate(), 16000);
    EXPECT_EQ((*capture)->actualBufferFrameCount(), 512);
    const InputDevice device = describeInputDevice((*capture)->deviceID(), *hardware);
    EXPECT_EQ(device.uid, "mic");
    EXPECT_EQ(device.transport, "virtual");

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, double>> detections;
    bool judged = false;
    NativeRoviroProcessingWorker worker(CPULedger::liveRecognizer);
    NativeRoviroProcessingWorker::Configuration configuration;
    configuration.inputSampleRate = (*capture)->sampleRate();
    configuration.settings = RoviroRecognizerSettings::defaults(RoviroModelChoice::standard);
    configuration.callbacks.onDetection = [&](const RoviroDetection& detection, double at, RoviroModelChoice) {
        std::lock_guard guard(mutex);
        detections.emplace_back(detection.label, at);
        changed.notify_all();
    };
    std::vector<int> statuses;
    configuration.callbacks.onStatus = [&](const NativeRoviroWorkerStatus& status, RoviroModelChoice) {
        std::lock_guard guard(mutex);
        statuses.push_back(int(status.kind));
    };
    worker.configure(std::move(configuration));

    std::atomic<double> lastEnd = 0;
    std::atomic<int> buffers = 0;
    std::atomic<float> peak = 0;
    ASSERT_TRUE((*capture)->start([&](std::vector<float> samples, std::int64_t, double, double endTime) {
        lastEnd = endTime;
        ++buffers;
        for (const float sample : samples) peak = std::max(peak.load(), std::fabs(sample));
        worker.process(std::move(samples), endTime);
    }));
    std::vector<float> audio(8000, 0.0f);  // half a second of silence first
    const auto pop = popClip();
    audio.insert(audio.end(), pop.begin(), pop.end());
    audio.insert(audio.end(), 8000, 0.0f);
    // A worker more than 75 ms behind the microphone rightly drops the audio and says so with an
    // audio gap: on a busy machine the pop is then fed again (three feeds at most). A pop that was
    // heard is never fed again.
    for (int feeds = 1;; ++feeds) {
        std::size_t statusesBefore = 0;
        {
            std::lock_guard guard(mutex);
            statusesBefore = statuses.size();
        }
        ASSERT_TRUE((*server)->feed(audio));
        std::unique_lock lock(mutex);
        if (changed.wait_for(lock, std::chrono::seconds(10), [&] { return !detections.empty(); })) break;
        const bool gap = std::find(statuses.begin() + std::ptrdiff_t(statusesBefore), statuses.end(),
                                   int(NativeRoviroWorkerStatus::Kind::audioGap)) != statuses.end();
        ASSERT_TRUE(gap && feeds < 3) << "buffers " << buffers.load() << ", peak " << peak.load() << ", statuses "
                                      << statuses.size() << ", last " << (statuses.empty() ? -1 : statuses.back())
                                      << ", feeds " << feeds;
    }
    // Once the model has judged half a second past the pop, nothing else may have come.
    const double detectedAt = detections.front().second;
    worker.whenJudged(detectedAt + 0.5, 10.0, [&](bool done) {
        std::lock_guard guard(mutex);
        judged = done;
        changed.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(12), [&] { return judged; });
        EXPECT_TRUE(judged);
        ASSERT_EQ(detections.size(), 1u);
        EXPECT_EQ(detections[0].first, "pop");
    }
    (*capture)->stop();
    worker.stop();
    EXPECT_GT(lastEnd, detectedAt);
}

TEST(MicrophoneToRecognizer, TheDefaultInputMonitorHearsSetDefaultSource) {
    auto server = test::PrivateSoundServer::start();
    ASSERT_TRUE(server) << server.error();
    ASSERT_TRUE((*server)->addSource("headset"));
    auto hardware = audio::makeSoundServerHardware((*server)->address());
    auto pump = std::make_shared<test::ExecutorPump>();
    DefaultInputDeviceMonitor monitor(*hardware, pump);
    int changes = 0;
    ASSERT_TRUE(monitor.start([&] { ++changes; }));
    ASSERT_TRUE((*server)->setDefaultSource("headset"));
    pump->pumpUntil([&] { return changes == 1; });
    auto device = CoreAudioInputCapture::defaultInputDevice(*hardware);
    ASSERT_TRUE(device);
    EXPECT_EQ(describeInputDevice(*device, *hardware).uid, "headset");
    const auto listed = CoreAudioInputCapture::inputDevices(*hardware);
    ASSERT_EQ(listed.size(), 2u);  // the speakers' monitor is not an input
    EXPECT_EQ(CoreAudioInputCapture::device(std::string("headset"), *hardware), *device);
    monitor.stop();
}

TEST(MicrophoneToRecognizer, NoServerFailsOpeningAtOnce) {
    auto hardware = audio::makeSoundServerHardware("unix:/nonexistent/burlix/native");
    auto capture = CoreAudioInputCapture::open(512, std::nullopt, *hardware);
    ASSERT_FALSE(capture);
    EXPECT_TRUE(capture.error().description().starts_with("Find default input device failed (Core Audio status "));
}

}  // namespace
}  // namespace microphone_to_recognizer_tests
}  // namespace burlix
