// The sibling recorder on a real sound server: a private pulseaudio with the primary pipe source
// "mic" and a second pipe source at 48 kHz that the test feeds. The second one records, its
// window holds what was fed, and removing it from the server closes it through the device-list
// listener.
#include <time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "Burlix/clips/MicSiblingRecorder.h"
#include "Platform/Audio.h"
#include "Platform/Log.h"
#include "tests/support/PrivateSoundServer.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace mic_sibling_sound_server_tests {
namespace {

double uptime() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

TEST(MicSiblingSoundServer, ASecondPipeSourceRecordsWhatItIsFedUntilItIsRemoved) {
    auto server = test::PrivateSoundServer::start();
    ASSERT_TRUE(server) << server.error();
    auto second = (*server)->addSource("second", 48'000);
    ASSERT_TRUE(second);
    auto hardware = audio::makeSoundServerHardware((*server)->address());

    MicSiblingRecorder::Environment environment;
    environment.hardware = hardware.get();
    auto recorder = MicSiblingRecorder::create(environment);
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<std::string>> published;
    recorder->setOnChange([&](std::vector<InputDevice> devices) {
        std::vector<std::string> uids;
        for (const InputDevice& device : devices) uids.push_back(device.uid.value_or(""));
        std::lock_guard guard(mutex);
        published.push_back(std::move(uids));
        changed.notify_all();
    });
    auto waitFor = [&](const std::vector<std::string>& uids) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20),
                                [&] { return !published.empty() && published.back() == uids; });
    };

    // Pipe sources are virtual devices: off by default, so the user chose this one.
    recorder->update("mic", MicSiblingSettings{true, {{"second", true}}});
    ASSERT_TRUE(waitFor({"second"}));

    // 1 s of a constant level, then 0.5 s of silence, fed at the pace of a microphone: by the
    // time the silence is in, the level has reached the ring.
    ASSERT_TRUE((*server)->feed(std::vector<float>(48'000, 0.5f), "second"));
    const double levelEnd = uptime();
    ASSERT_TRUE((*server)->feed(std::vector<float>(24'000, 0.0f), "second"));
    // A 0.5 s clip ending 0.4 s before the level ended: the window [end - 0.8, end + 0.3] lies
    // mostly in the level. On a busy machine the server may hand the fed audio on later than it
    // was written: the window is taken again until the level has reached the ring.
    const auto levelIn = [](const MicSiblingSnapshot& snapshot) {
        return std::ranges::count_if(snapshot.samples, [](float s) { return std::fabs(s - 0.5f) < 0.001f; });
    };
    std::vector<MicSiblingSnapshot> snapshots;
    EXPECT_TRUE(test::eventually([&] {
        snapshots = recorder->snapshot(std::vector<float>(22'050), 44'100, levelEnd - 0.4, "mic");
        return snapshots.size() == 1 && levelIn(snapshots.front()) > 30'000;
    })) << "the window holds the fed level";
    ASSERT_EQ(snapshots.size(), 1u);
    const MicSiblingSnapshot& snapshot = snapshots.front();
    EXPECT_EQ(snapshot.device.uid, "second");
    EXPECT_EQ(snapshot.sampleRate, 48'000);
    EXPECT_EQ(snapshot.samples.size(), 52'800u) << "(0.5 + 0.6) s at 48 kHz";
    EXPECT_TRUE(recorder->snapshot(std::vector<float>(22'050), 44'100, levelEnd - 0.4, "second").empty());

    ASSERT_TRUE((*server)->removeSource(*second));
    EXPECT_TRUE(waitFor({})) << "the device-list listener closed the removed source";
    recorder->stop(true);
}

// A desktop's sound server restarts after an update: gone for a moment, back on the same socket
// with its sources anew. The sibling that recorded before records again once the server answers,
// on the server's own notice, and the log says so.
TEST(MicSiblingSoundServer, ASiblingRecordsAgainAfterTheSoundServerRestarted) {
    auto server = test::PrivateSoundServer::start();
    ASSERT_TRUE(server) << server.error();
    auto hardware = audio::makeSoundServerHardware((*server)->address());
    MicSiblingRecorder::Environment environment;
    environment.hardware = hardware.get();
    auto recorder = MicSiblingRecorder::create(environment);
    Log::Capture capture;
    // The primary microphone is elsewhere; the server's "mic" (a virtual device, so chosen) is
    // the sibling, and it comes back with the server.
    recorder->update("elsewhere", MicSiblingSettings{true, {{"mic", true}}});
    const auto levelIn = [](const std::vector<MicSiblingSnapshot>& snapshots) -> long {
        if (snapshots.size() != 1) return 0;
        return std::ranges::count_if(snapshots.front().samples, [](float s) { return std::fabs(s - 0.5f) < 0.001f; });
    };
    // 0.5 s of a level fed into "mic" reaches the sibling's ring: tried again (a new level each
    // time, its window taken anew) until it has, as the capture may not run yet when one is fed.
    const auto recordsWhatIsFed = [&] {
        return test::eventually([&] {
            (void)(*server)->feed(std::vector<float>(8'000, 0.5f));
            const double levelEnd = uptime();
            (void)(*server)->feed(std::vector<float>(1'600, 0.0f));
            return levelIn(recorder->snapshot(std::vector<float>(4'410), 44'100, levelEnd - 0.1, "elsewhere")) > 4'000;
        });
    };
    ASSERT_TRUE(recordsWhatIsFed()) << "the sibling records";

    (*server)->stopDaemon();
    ASSERT_TRUE((*server)->startAgain());
    EXPECT_TRUE(recordsWhatIsFed()) << "the sibling records again after the restart";
    const auto lines = capture.lines();
    EXPECT_EQ(std::ranges::count_if(lines,
                                    [](const std::string& line) {
                                        return line.starts_with("[Burlix] Mic sibling ") &&
                                               line.ends_with(" ended by the sound server; reopening");
                                    }),
              1);
    recorder->stop(true);
}

}  // namespace
}  // namespace mic_sibling_sound_server_tests
}  // namespace burlix
