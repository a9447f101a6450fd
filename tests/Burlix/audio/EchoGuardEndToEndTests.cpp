// The whole echo road on a private sound server: what is played into its null sink is tapped,
// recognised with the standard model, and decides whether a microphone pop was its echo.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <optional>
#include <mutex>
#include <nlohmann/json.hpp>

#include "Burlix/audio/SystemOutputEcho.h"
#include "Burlix/audio/SystemOutputTap.h"
#include "Platform/UserDefaults.h"
#include "tests/support/CheckoutPaths.h"
#include "tests/support/PrivateSoundServer.h"

namespace burlix {
namespace echo_guard_end_to_end_tests {
namespace {

std::vector<float> fixtureClip(const std::string& name) {
    std::ifstream file(test::fixturesFolder() / "shipped-model-clips" / (name + ".f32"), std::ios::binary);
    std::vector<float> samples;
    float sample;
    while (file.read(reinterpret_cast<char*>(&sample), sizeof sample)) samples.push_back(sample);
    return samples;
}

TEST(EchoGuardEndToEnd, APopPlayedByTheComputerIsItsOwnEchoAndOneNotPlayedPasses) {
    const auto pop = fixtureClip("pop");  // 16 kHz, the pop 0.37 s in
    ASSERT_FALSE(pop.empty());
    auto server = test::PrivateSoundServer::start();
    if (!server) GTEST_SKIP() << server.error();

    UserDefaults defaults;
    SystemOutputEcho::Environment environment;
    environment.defaults = &defaults;
    SystemOutputEcho echo(OutputEchoMatcher{}, false, false, 0, std::move(environment));
    std::mutex mutex;
    std::condition_variable changed;
    bool loaded = false;
    SystemOutputEcho::playbackSettingsChanged = [&] {
        std::lock_guard guard(mutex);
        loaded = true;
        changed.notify_all();
    };
    echo.configure(RoviroModelChoice::standard, false);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return loaded; }));
    }
    SystemOutputEcho::playbackSettingsChanged = nullptr;
    ASSERT_EQ(echo.statusJSON()["tapState"], "unavailable") << "the tap is not reported yet";
    echo.updatePlayback(true, true, 0, Clock::system().uptime());
    ASSERT_EQ(echo.statusJSON()["tapState"], "healthy");

    std::size_t buffers = 0;
    double loudest = -INFINITY;
    double loudestEnd = 0;
    std::optional<double> firstLoudEnd;  // the first buffer of the pop
    std::shared_ptr<audio::OutputTapHardware> hardware = audio::makeSoundServerOutputTap((*server)->address());
    SystemOutputTap tap(
        [&](std::vector<float> samples, double rate, double end, double dbfs) {
            echo.consume(std::move(samples), rate, end, dbfs);
            std::lock_guard guard(mutex);
            ++buffers;
            if (dbfs > -40 && !firstLoudEnd) firstLoudEnd = end;
            if (dbfs > loudest) {
                loudest = dbfs;
                loudestEnd = end;
            }
            changed.notify_all();
        },
        [](audio::OSStatus status) { ADD_FAILURE() << "tap failed: " << status; }, hardware);
    tap.start();
    const auto waitFor = [&](const std::function<bool()>& reached) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), reached);
    };
    ASSERT_TRUE(waitFor([&, target = buffers + 20] { return buffers >= target; }));
    ASSERT_TRUE((*server)->play(pop, 1, 16000));
    // Each question is asked once the guard has analysed the output up to its time, and no later:
    // while its recognition lags on a busy machine the guard sheds output, and the analysis that
    // starts afresh after the gap has forgotten what it heard before, as it should.
    ASSERT_TRUE(waitFor([&] { return firstLoudEnd && echo.matcher().through >= *firstLoudEnd + 0.1; }))
        << "the pop came through the tap and was analysed";
    double popTime;
    {
        std::lock_guard guard(mutex);
        popTime = loudestEnd;
    }
    EXPECT_TRUE(echo.ignore("pop", popTime)) << "heard by the microphone as the computer played it";
    ASSERT_TRUE(waitFor([&] { return echo.matcher().through >= popTime + 0.8; }))
        << "the silence after the pop was analysed";
    EXPECT_FALSE(echo.ignore("pop", popTime + 0.8)) << "the output was silent then";
    tap.stop();
    const auto status = echo.statusJSON();
    EXPECT_EQ(status["suppressed"], 1);
    EXPECT_EQ(status["passed"], 1);
}

}  // namespace
}  // namespace echo_guard_end_to_end_tests
}  // namespace burlix
