#include "Platform/Audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "support/ExecutorPump.h"
#include "support/PrivateSoundServer.h"

namespace burlix {
namespace audio_tests {
namespace {

using namespace audio;

std::unique_ptr<test::PrivateSoundServer> startServer() {
    auto server = test::PrivateSoundServer::start();
    if (!server) {
        ADD_FAILURE() << server.error();
        return nullptr;
    }
    return std::move(*server);
}

std::optional<DeviceID> deviceNamed(AudioHardware& hardware, const std::string& uid) {
    auto devices = hardware.devices();
    if (!devices) return std::nullopt;
    for (const DeviceID device : *devices) {
        if (hardware.stringProperty(device, StringProperty::deviceUID) == uid) return device;
    }
    return std::nullopt;
}

// Right after a pipe source starts delivering, the server's interpolated reading was 622 ms
// while the source was configured for 128 ms and the stream held 10 ms. A pipe fed in bursts by a
// writer that had been held up read 551 ms below zero: its audio was dated half a second ahead.
TEST(CaptureLatency, NeverMoreThanTheSourceTransitAndStreamBufferCanHoldNorLessThanTheStreamHolds) {
    struct Case {
        const char* why;
        std::uint64_t reading;
        bool negative;
        std::uint64_t configured, reported, transport, buffered, expected;
    };
    const Case cases[] = {
        {"a settled reading is kept", 31'000, false, 128'000, 10'000, 50, 20'000, 31'000},
        {"a reading still on the source's idle clock", 622'247, false, 128'000, 0, 38, 10'000, 138'038},
        {"the source's own report when above its configured latency", 900'000, false, 128'000, 400'000, 0, 10'000, 410'000},
        {"the stream's own buffer counts in full", 2'000'000, false, 0, 0, 0, 1'500'000, 1'500'000},
        {"a reading exactly at the limit", 148'038, false, 128'000, 0, 38, 20'000, 148'038},
        {"a reading exactly what the stream holds", 20'000, false, 128'000, 0, 38, 20'000, 20'000},
        {"a reading below what the stream holds", 4'000, false, 128'000, 0, 38, 20'000, 20'000},
        {"no reading at all", 0, false, 128'000, 0, 38, 20'000, 20'000},
        {"a reading below zero", 551'764, true, 128'000, 0, 38, 10'000, 10'000},
        {"a reading below zero with nothing held", 7'000, true, 128'000, 0, 38, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(captureLatencyMicros(c.reading, c.negative, c.configured, c.reported, c.transport, c.buffered),
                  c.expected)
            << c.why;
    }
}

// A pipe source at 16 kHz fed 10 ms at a time delivers 160 or 320 frames against a 256-frame
// fragment: cut as full fragments and stubs, the buffer size changed twice per double delivery.
TEST(CapturePieces, ADeliveryIsCutIntoTheFewestEqualPiecesNoLargerThanAFragment) {
    struct Case {
        const char* why;
        std::size_t delivered, fragment;
        std::vector<std::size_t> pieces;
    };
    const std::vector<Case> cases = {
        {"less than a fragment stays whole", 160, 256, {160}},
        {"a fragment and a quarter becomes two halves", 320, 256, {160, 160}},
        {"exactly one fragment", 256, 256, {256}},
        {"exactly two fragments", 512, 256, {256, 256}},
        {"a remainder goes one frame each to the first pieces", 515, 256, {172, 172, 171}},
        {"a single frame", 1, 256, {1}},
        {"nothing delivered", 0, 256, {}},
        {"a fragment of no frames counts as one frame", 3, 0, {1, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_EQ(capturePieceCount(c.delivered, c.fragment), c.pieces.size());
        std::vector<std::size_t> pieces;
        for (std::size_t index = 0; index < c.pieces.size(); ++index) {
            pieces.push_back(capturePieceFrames(c.delivered, c.fragment, index));
        }
        EXPECT_EQ(pieces, c.pieces);
        EXPECT_EQ(capturePieceFrames(c.delivered, c.fragment, c.pieces.size()), 0u) << "past the last piece";
    }
}

TEST(SoundServerAudio, WithoutAServerEveryQueryFailsAtOnce) {
    auto hardware = makeSoundServerHardware("unix:/nonexistent/burlix/native");
    const auto began = std::chrono::steady_clock::now();
    const auto device = hardware->defaultInputDevice();
    ASSERT_FALSE(device);
    EXPECT_NE(device.error(), 0);
    EXPECT_FALSE(hardware->devices());
    EXPECT_FALSE(hardware->addListener(systemObject, WatchedProperty::defaultInputDevice,
                                       std::make_shared<ManualExecutor>(), [] {}));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
}

TEST(SoundServerAudio, SourcesAreDevicesAndMonitorsAreNotInputs) {
    auto server = startServer();
    ASSERT_TRUE(server);
    auto hardware = makeSoundServerHardware(server->address());
    const auto mic = deviceNamed(*hardware, "mic");
    const auto monitor = deviceNamed(*hardware, "speakers.monitor");
    ASSERT_TRUE(mic);
    ASSERT_TRUE(monitor);
    EXPECT_NE(*mic, unknownDevice);
    EXPECT_EQ(hardware->defaultInputDevice(), *mic);
    EXPECT_EQ(hardware->inputStreamCount(*mic), 1u);
    EXPECT_EQ(hardware->inputStreamCount(*monitor), 0u);
    EXPECT_EQ(hardware->transportType(*mic), transport::isVirtual);
    EXPECT_TRUE(hardware->stringProperty(*mic, StringProperty::name)->starts_with("Unix FIFO source"));

    const auto format = hardware->inputStreamFormat(*mic);
    ASSERT_TRUE(format);
    EXPECT_EQ(format->sampleRate, 16000);
    EXPECT_EQ(format->formatID, formatLinearPCM);
    EXPECT_EQ(format->formatFlags & formatFlagIsSignedInteger, formatFlagIsSignedInteger);
    EXPECT_EQ(format->bitsPerChannel, 16u);
    EXPECT_EQ(format->channelsPerFrame, 1u);
    EXPECT_EQ(format->bytesPerFrame, 2u);

    // The buffer size lives per device in the layer, within its range.
    const auto range = hardware->bufferFrameSizeRange(*mic);
    ASSERT_TRUE(range);
    EXPECT_EQ(hardware->setBufferFrameSize(*mic, 256), 0);
    EXPECT_EQ(hardware->bufferFrameSize(*mic), 256u);
    EXPECT_NE(hardware->setBufferFrameSize(*mic, std::uint32_t(range->maximum) + 1), 0);
    EXPECT_FALSE(hardware->bufferFrameSize(unknownDevice));

    // With the default source set to the monitor, there is no default input device.
    ASSERT_TRUE(server->setDefaultSource("speakers.monitor"));
    EXPECT_EQ(hardware->defaultInputDevice(), unknownDevice);
}

TEST(SoundServerAudio, DefaultSourceChangesReachTheListenerUntilItIsRemoved) {
    auto server = startServer();
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->addSource("second"));
    auto hardware = makeSoundServerHardware(server->address());
    auto pump = std::make_shared<test::ExecutorPump>();
    int changes = 0;
    auto listener = hardware->addListener(systemObject, WatchedProperty::defaultInputDevice, pump, [&] { ++changes; });
    ASSERT_TRUE(listener);
    ASSERT_TRUE(server->setDefaultSource("second"));
    pump->pumpUntil([&] { return changes >= 1; });
    EXPECT_EQ(hardware->stringProperty(*hardware->defaultInputDevice(), StringProperty::deviceUID), "second");
    EXPECT_EQ(hardware->removeListener(*listener), 0);
    ASSERT_TRUE(server->setDefaultSource("mic"));
    EXPECT_EQ(*hardware->defaultInputDevice(), *deviceNamed(*hardware, "mic"));
    pump->manual().runUntilIdle();
    EXPECT_EQ(changes, 1);
}

TEST(SoundServerAudio, SettingTheDefaultInputMovesTheServersDefaultSource) {
    auto server = startServer();
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->addSource("second"));
    auto hardware = makeSoundServerHardware(server->address());
    const auto second = deviceNamed(*hardware, "second");
    const auto monitor = deviceNamed(*hardware, "speakers.monitor");
    ASSERT_TRUE(second && monitor);
    EXPECT_EQ(hardware->setDefaultInputDevice(*second), 0);
    EXPECT_EQ(hardware->defaultInputDevice(), *second);
    EXPECT_EQ(server->pactl({"get-default-source"}).value_or(""), "second\n") << "the server itself moved";

    // A monitor, the unknown device and a vanished source are refused and change nothing.
    EXPECT_NE(hardware->setDefaultInputDevice(*monitor), 0);
    EXPECT_NE(hardware->setDefaultInputDevice(unknownDevice), 0);
    EXPECT_NE(hardware->setDefaultInputDevice(*second + 1000), 0);
    EXPECT_EQ(hardware->defaultInputDevice(), *second);

    auto absent = makeSoundServerHardware("unix:/nonexistent/burlix/native");
    EXPECT_NE(absent->setDefaultInputDevice(*second), 0);
}

// Collects what the I/O procedure delivers, for a waiting test thread.
struct Received {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::int16_t> samples;
    std::vector<TimeStamp> stamps;
    std::vector<std::size_t> bufferFrames;

    IOBlock block() {
        return [this](std::span<const InputBuffer> buffers, const TimeStamp& stamp) {
            std::lock_guard guard(mutex);
            const auto* values = static_cast<const std::int16_t*>(buffers[0].data);
            samples.insert(samples.end(), values, values + buffers[0].byteSize / 2);
            stamps.push_back(stamp);
            bufferFrames.push_back(buffers[0].byteSize / 2);
            arrived.notify_all();
        };
    }

    bool waitFor(const std::function<bool()>& condition) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(10), condition);
    }
};

TEST(SoundServerAudio, TheIOProcedureDeliversTheFedSamplesWithUptimeStamps) {
    auto server = startServer();
    ASSERT_TRUE(server);
    auto hardware = makeSoundServerHardware(server->address());
    const auto mic = deviceNamed(*hardware, "mic");
    ASSERT_TRUE(mic);
    Received received;
    auto proc = hardware->createIOProc(*mic, received.block());
    ASSERT_TRUE(proc);
    ASSERT_EQ(hardware->startDevice(*mic, *proc), 0);
    std::vector<float> marker(1600, 0.5f);
    ASSERT_TRUE(server->feed(marker));
    ASSERT_TRUE(received.waitFor([&] {
        return std::count(received.samples.begin(), received.samples.end(), std::int16_t(16384)) >= 1600;
    }));
    EXPECT_EQ(hardware->stopDevice(*mic, *proc), 0);
    EXPECT_EQ(hardware->destroyIOProc(*mic, *proc), 0);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const double uptime = double(now.tv_sec) + double(now.tv_nsec) / 1e9;
    std::lock_guard guard(received.mutex);
    bool anyValid = false;
    for (const auto& stamp : received.stamps) {
        if (!stamp.hostTimeValid) continue;
        anyValid = true;
        EXPECT_LT(hostTimeSeconds(stamp.hostTimeNanos), uptime);
        EXPECT_GT(hostTimeSeconds(stamp.hostTimeNanos), uptime - 30);
    }
    EXPECT_TRUE(anyValid);
}

// The server grants the fragment it can (a pipe source keeps its own latency), not always the
// one asked for: whatever it grants, every sample arrives once and in order, in buffers no
// larger than the largest size the device takes.
TEST(SoundServerAudio, AnyGrantedFragmentSizeDeliversEverySampleOnceInOrder) {
    auto server = startServer();
    ASSERT_TRUE(server);
    auto hardware = makeSoundServerHardware(server->address());
    const auto mic = deviceNamed(*hardware, "mic");
    ASSERT_TRUE(mic);
    auto range = hardware->bufferFrameSizeRange(*mic);
    ASSERT_TRUE(range);
    constexpr int rampLength = 4800;  // 0.1 s at 48 kHz; values 1 … 4800 as 16-bit samples
    std::vector<float> ramp(rampLength);
    for (int index = 0; index < rampLength; ++index) ramp[std::size_t(index)] = float(index + 1) / 32767.0f;
    for (const double requested : {range->minimum, 512.0, range->maximum}) {
        SCOPED_TRACE(requested);
        ASSERT_EQ(hardware->setBufferFrameSize(*mic, std::uint32_t(requested)), 0);
        Received received;
        auto proc = hardware->createIOProc(*mic, received.block());
        ASSERT_TRUE(proc);
        ASSERT_EQ(hardware->startDevice(*mic, *proc), 0);
        ASSERT_TRUE(server->feed(ramp));
        const bool arrived = received.waitFor([&] {
            return std::find(received.samples.begin(), received.samples.end(), std::int16_t(rampLength)) !=
                   received.samples.end();
        });
        EXPECT_EQ(hardware->stopDevice(*mic, *proc), 0);
        EXPECT_EQ(hardware->destroyIOProc(*mic, *proc), 0);
        ASSERT_TRUE(arrived);
        std::lock_guard guard(received.mutex);
        std::vector<std::int16_t> heard;
        std::copy_if(received.samples.begin(), received.samples.end(), std::back_inserter(heard),
                     [](std::int16_t value) { return value != 0; });
        ASSERT_EQ(heard.size(), std::size_t(rampLength));
        for (int index = 0; index < rampLength; ++index) {
            ASSERT_EQ(heard[std::size_t(index)], std::int16_t(index + 1)) << "at " << index;
        }
        for (const std::size_t frames : received.bufferFrames) EXPECT_LE(double(frames), range->maximum);
    }
}

// A sound server that restarts (after an update, say) ends every connection to it at once. The
// server connection's listener hears of the loss and, as soon as the server answers again, of its
// return; the other listeners are connected again and follow the new server.
TEST(SoundServerAudio, ARestartedServerIsToldOfAndTheListenersFollowTheNewOne) {
    auto server = startServer();
    ASSERT_TRUE(server);
    auto hardware = makeSoundServerHardware(server->address());
    auto pump = std::make_shared<test::ExecutorPump>();
    int connectionChanges = 0;
    int defaultChanges = 0;
    auto connection = hardware->addListener(systemObject, WatchedProperty::serverConnection, pump,
                                            [&] { ++connectionChanges; });
    auto defaultInput = hardware->addListener(systemObject, WatchedProperty::defaultInputDevice, pump,
                                              [&] { ++defaultChanges; });
    ASSERT_TRUE(connection);
    ASSERT_TRUE(defaultInput);
    EXPECT_FALSE(hardware->addListener(*deviceNamed(*hardware, "mic"), WatchedProperty::serverConnection, pump, [] {}));
    const auto mic = deviceNamed(*hardware, "mic");
    Received received;
    auto proc = hardware->createIOProc(*mic, received.block());
    ASSERT_TRUE(proc);
    ASSERT_EQ(hardware->startDevice(*mic, *proc), 0);
    EXPECT_TRUE(hardware->isRunning(*mic, *proc));

    server->stopDaemon();
    pump->pumpUntil([&] { return connectionChanges == 1; });
    EXPECT_FALSE(hardware->defaultInputDevice());
    ASSERT_TRUE(server->startAgain());
    pump->pumpUntil([&] { return connectionChanges == 2; });
    EXPECT_TRUE(hardware->defaultInputDevice());
    // The default source is the same as before the restart: nothing to tell of.
    EXPECT_EQ(defaultChanges, 0);

    ASSERT_TRUE(server->addSource("second"));
    ASSERT_TRUE(server->setDefaultSource("second"));
    pump->pumpUntil([&] { return defaultChanges == 1; });
    EXPECT_EQ(hardware->stopDevice(*mic, *proc), 0);
    EXPECT_FALSE(hardware->isRunning(*mic, *proc));
    EXPECT_EQ(hardware->destroyIOProc(*mic, *proc), 0);
    EXPECT_EQ(hardware->removeListener(*connection), 0);
    EXPECT_EQ(hardware->removeListener(*defaultInput), 0);
}

TEST(SoundServerAudio, AVanishedSourceEndsCaptureCleanly) {
    auto server = startServer();
    ASSERT_TRUE(server);
    const auto second = server->addSource("second");
    ASSERT_TRUE(second);
    auto hardware = makeSoundServerHardware(server->address());
    const auto device = deviceNamed(*hardware, "second");
    ASSERT_TRUE(device);
    Received received;
    auto proc = hardware->createIOProc(*device, received.block());
    ASSERT_TRUE(proc);
    ASSERT_EQ(hardware->startDevice(*device, *proc), 0);
    ASSERT_TRUE(server->removeSource(*second));
    EXPECT_FALSE(deviceNamed(*hardware, "second"));
    EXPECT_EQ(hardware->stopDevice(*device, *proc), 0);
    EXPECT_EQ(hardware->destroyIOProc(*device, *proc), 0);
    EXPECT_NE(hardware->startDevice(*device, *proc), 0);
}

}  // namespace
}  // namespace audio_tests
}  // namespace burlix
