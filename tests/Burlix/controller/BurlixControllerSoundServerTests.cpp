// Listening against a private sound server: the capture opens the server's default source,
// audio fed into its pipe reaches every receiver, also after the watchdog restarted a silent
// capture and after the server restarted, a burst of default-source changes gives one restart on
// the new default, and a missing server is one plain failure.
#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <set>
#include <thread>

#include "Burlix/controller/ListeningFixture.h"
#include "Platform/Log.h"
#include "support/ExecutorPump.h"
#include "support/PrivateSoundServer.h"

namespace burlix {
namespace burlix_controller_sound_server_tests {
namespace {

class SoundServerListeningTest : public test::ListeningTest {
protected:
    void SetUp() override {
        test::ListeningTest::SetUp();
        MainActor::install(pump);
    }
    void TearDown() override {
        controller.reset();
        pump->manual().runUntilIdle();
        test::ListeningTest::TearDown();
    }

    // A controller listening through `address`'s sound server.
    BurlixController& buildOn(const std::string& address) {
        soundHardware = audio::makeSoundServerHardware(address);
        BurlixController& c = build();
        services.hardware = soundHardware.get();
        services.monitorQueue = pump;
        return c;
    }

    // Starts the private sound server, with `sources` besides its microphone, and a controller
    // listening through it; what the receivers were told so far is taken from the log.
    void listenThroughAPrivateServer(std::initializer_list<const char*> sources = {}) {
        auto started = test::PrivateSoundServer::start();
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
        for (const char* source : sources) ASSERT_TRUE(server->addSource(source));
        BurlixController& c = buildOn(server->address());
        c.start();
        pump->manual().runUntilIdle();
        ASSERT_TRUE(*c.isListening) << *c.status;
        (void)log.take();
    }

    std::shared_ptr<test::ExecutorPump> pump = std::make_shared<test::ExecutorPump>();
    std::unique_ptr<test::PrivateSoundServer> server;
    std::unique_ptr<audio::AudioHardware> soundHardware;  // outlives the controller (TearDown)
};

TEST_F(SoundServerListeningTest, AudioFedIntoTheDefaultSourceReachesEveryReceiverAndPublishesItsFormat) {
    auto started = test::PrivateSoundServer::start();
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    BurlixController& c = buildOn(server->address());
    c.start();
    pump->manual().runUntilIdle();
    ASSERT_TRUE(*c.isListening) << *c.status;
    EXPECT_EQ(*c.audioInputSampleRate, double(test::PrivateSoundServer::defaultRate));
    ASSERT_TRUE(templateWorker.last);
    EXPECT_EQ(templateWorker.last->inputDevice.uid, "mic");

    std::thread feeder([&] { server->feed(std::vector<float>(4800, 0.1f)); });
    pump->pumpUntil([&] {
        std::lock_guard guard(log.mutex);
        return std::any_of(log.lines.begin(), log.lines.end(), [](const std::string& line) { return line.starts_with("silent "); });
    });
    feeder.join();
    const auto lines = log.take();
    const auto first = std::find_if(lines.begin(), lines.end(), [](const auto& line) { return line.starts_with("template "); });
    ASSERT_NE(first, lines.end());
    const std::string frames = first->substr(std::string("template ").size());
    ASSERT_LE(std::distance(first, lines.end()), 4 * 1000);
    EXPECT_EQ(*(first + 1), "live " + frames);
    EXPECT_EQ(*(first + 2), "shadow " + frames);
    EXPECT_EQ(*(first + 3), "silent " + frames);
    pump->manual().runUntilIdle();
    ASSERT_TRUE(*c.actualAudioCallbackFrames);
    // The published size is the newest callback's. The sound server may hand over two fragments at
    // once on a busy machine, so it is the size of one of the buffers the receivers got, not
    // necessarily the first's.
    std::set<std::string> sizes;
    for (const auto& batch : {lines, log.take()}) {
        for (const auto& line : batch) {
            if (line.starts_with("template ")) sizes.insert(line.substr(std::string("template ").size()));
        }
    }
    EXPECT_TRUE(sizes.contains(std::to_string(**c.actualAudioCallbackFrames)))
        << **c.actualAudioCallbackFrames << " frames published; the receivers got " << testing::PrintToString(sizes);
}

TEST_F(SoundServerListeningTest, ABurstOfDefaultSourceChangesRestartsCaptureOnceOnTheNewSource) {
    Log::Capture captured;
    ASSERT_NO_FATAL_FAILURE(listenThroughAPrivateServer({"headset"}));

    // The watch tells of a change only when the default it reads back differs from the last one
    // it told of: a watch that keeps up tells of all three changes, one that lags behind the burst
    // reads the final default for each and tells of one. Either way every notice is handled after
    // the burst, so the first one already shows the new default.
    for (const char* source : {"headset", "mic", "headset"}) ASSERT_TRUE(server->setDefaultSource(source));
    pump->pumpUntil([&] { return ports.count("BurlixController.defaultInputName") > 0; });
    pump->manual().advance(0.3);
    pump->pumpUntil([&] { return log.count("template.configure 16000") == 1; });
    EXPECT_EQ(templateWorker.last->inputDevice.uid, "headset");
    EXPECT_TRUE(*controller->isListening);
    // Notices of the burst that come late find the right source open and restart nothing.
    pump->manual().advance(0.3);
    EXPECT_EQ(log.count("template.configure 16000"), 1u);
    const auto logged = captured.lines();
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "[Burlix] Restarting capture: default input device changed"), 1);
}

// A microphone can go quiet and come back (a pipe nobody writes to delivers nothing at all): the
// watchdog restarts the silent capture, and audio that arrives afterwards reaches the receivers
// of the new one.
TEST_F(SoundServerListeningTest, AudioThatArrivesAfterTheWatchdogRestartedASilentCaptureIsHeard) {
    Log::Capture captured;
    ASSERT_NO_FATAL_FAILURE(listenThroughAPrivateServer());

    // Six seconds without audio, on the controller's clock and the main actor's.
    clock->advance(6.0);
    pump->manual().advance(6.0);
    const auto logged = captured.lines();
    ASSERT_EQ(std::count_if(logged.begin(), logged.end(),
                            [](const auto& line) { return line.starts_with("[Burlix] Capture watchdog: no audio for "); }),
              1);
    ASSERT_EQ(log.count("template.configure 16000"), 1u);
    ASSERT_TRUE(*controller->isListening) << *controller->status;

    std::thread feeder([&] { server->feed(std::vector<float>(1600, 0.1f)); });
    const auto heard = [&] {
        std::lock_guard guard(log.mutex);
        return std::any_of(log.lines.begin(), log.lines.end(), [](const std::string& line) { return line.starts_with("template "); });
    };
    pump->pumpUntil(heard);
    feeder.join();
}

// A sound server that restarts (after an update, say) ends the capture's stream at once. The
// controller hears of it from the server's connection, not from the watchdog's silence (the
// watchdog's clock stands still here): the capture stops as the server goes, starts anew as soon
// as it answers again, and audio fed from then on is heard.
TEST_F(SoundServerListeningTest, AudioAfterTheSoundServerRestartedIsHeardWithoutWaitingForTheWatchdog) {
    Log::Capture captured;
    ASSERT_NO_FATAL_FAILURE(listenThroughAPrivateServer());
    const auto logged = [&](std::string_view prefix) {
        const auto lines = captured.lines();
        return std::count_if(lines.begin(), lines.end(), [&](const auto& line) { return line.starts_with(prefix); });
    };

    server->stopDaemon();
    pump->pumpUntil([&] { return logged("[Burlix] Audio capture failed: Sound server went away") == 1; });
    EXPECT_FALSE(*controller->isListening);
    ASSERT_TRUE(server->startAgain());
    pump->pumpUntil([&] { return logged("[Burlix] Sound server answers again; restarting capture") == 1; });
    ASSERT_TRUE(*controller->isListening) << *controller->status;
    (void)log.take();

    std::atomic<bool> heard = false;
    std::thread feeder([&] { server->feedWhile([&] { return !heard.load(); }, std::vector<float>(1600, 0.1f)); });
    pump->pumpUntil([&] {
        std::lock_guard guard(log.mutex);
        heard = std::any_of(log.lines.begin(), log.lines.end(), [](const auto& line) { return line.starts_with("template "); });
        return heard.load();
    });
    feeder.join();
    EXPECT_EQ(logged("[Burlix] Capture watchdog"), 0);
    EXPECT_EQ(logged("[Burlix] Sound server answers again"), 1);
}

TEST_F(SoundServerListeningTest, WithoutAServerCaptureFailsOnceWithItsReason) {
    Log::Capture captured;
    BurlixController& c = buildOn("unix:/nonexistent/burlix/native");
    c.start();
    pump->manual().runUntilIdle();
    EXPECT_FALSE(*c.isListening);
    EXPECT_TRUE(c.status->starts_with("Find default input device failed")) << *c.status;
    const auto logged = captured.lines();
    EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                            [](const auto& line) { return line.starts_with("[Burlix] Audio capture failed: "); }),
              1);
}

}  // namespace
}  // namespace burlix_controller_sound_server_tests
}  // namespace burlix
