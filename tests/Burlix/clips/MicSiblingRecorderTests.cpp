// The sibling recorder over an audio layer held in memory, with every queue on one manual
// executor: which devices record, back-off, format changes, removal, release, the rings'
// windows, the delayed writes and the stop.
#include "Burlix/clips/MicSiblingRecorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/Burlix/audio/FakeAudioHardware.h"
#include "Platform/Log.h"

namespace burlix {
namespace mic_sibling_recorder_tests {
namespace {

using test::FakeAudioHardware;

constexpr audio::DeviceID primaryID = 1, usbID = 2, blueID = 3, virtualID = 4, plainID = 5;

FakeAudioHardware::Device device(std::optional<std::uint32_t> transport, double rate = 48'000) {
    FakeAudioHardware::Device made;
    made.transport = transport;
    made.format = {rate, audio::formatLinearPCM, audio::formatFlagIsFloat | audio::formatFlagIsPacked, 4, 1, 4, 1, 32};
    return made;
}

struct MicSiblingRecorderTest : ::testing::Test {
    FakeAudioHardware hardware;
    std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
    std::shared_ptr<MicSiblingRecorder> recorder;
    std::vector<std::vector<std::string>> published;  // the names of every publication

    MicSiblingRecorderTest() {
        hardware.add(primaryID, "builtin-mic", "MacBook Microphone", device(audio::transport::builtIn));
        hardware.add(usbID, "usb-mic", "Studio Mic", device(audio::transport::usb));
        hardware.add(blueID, "bt-mic", "Headset", device(audio::transport::bluetooth));
        hardware.add(virtualID, "virtual-mic", "Loopback", device(audio::transport::isVirtual));
        hardware.add(plainID, "plain-mic", "Another Mic", device(std::nullopt));
        MicSiblingRecorder::Environment environment;
        environment.hardware = &hardware;
        environment.target = executor;
        recorder = MicSiblingRecorder::create(environment);
        recorder->setOnChange([this](std::vector<InputDevice> devices) {
            std::vector<std::string> names;
            for (const InputDevice& opened : devices) names.push_back(opened.name.value_or(""));
            published.push_back(std::move(names));
        });
    }
    ~MicSiblingRecorderTest() override { recorder->stop(true); }

    void update(const MicSiblingSettings& settings = {}, std::optional<std::string> primary = "builtin-mic") {
        recorder->update(primary, settings);
        executor->runUntilIdle();
    }
    std::vector<std::string> recording() const { return published.empty() ? std::vector<std::string>{} : published.back(); }
    // The devices with a running I/O procedure.
    std::set<audio::DeviceID> running() const {
        std::set<audio::DeviceID> devices;
        for (const auto& [id, proc] : hardware.procs) {
            if (proc.started) devices.insert(proc.device);
        }
        return devices;
    }
    // One buffer of `frames` samples valued `value`, whose first frame is at `startUptime`.
    void deliver(double startUptime, std::size_t frames, float value) {
        std::vector<float> samples(frames, value);
        const audio::InputBuffer buffer{samples.data(), samples.size() * sizeof(float), 1};
        hardware.deliver(std::span(&buffer, 1), {true, std::uint64_t(std::llround(startUptime * 1e9))});
    }
    double now() const { return executor->clock().uptime(); }
};

// GCC 12 follows the destruction of a case's empty map of choices into libstdc++'s tree and takes
// its root for uninitialised ("may be used uninitialized"). Silenced around this test only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST_F(MicSiblingRecorderTest, RecordsTheChosenDevicesButNeverThePrimary) {
    struct Case {
        const char* name;
        MicSiblingSettings settings;
        std::vector<std::string> recorded;  // sorted by name
    };
    const Case cases[] = {
        {"defaults: USB and no transport, not Bluetooth or virtual", {}, {"Another Mic", "Studio Mic"}},
        {"explicit choices win", {true, {{"bt-mic", true}, {"usb-mic", false}}}, {"Another Mic", "Headset"}},
        {"the primary never records, even when chosen", {true, {{"builtin-mic", true}}}, {"Another Mic", "Studio Mic"}},
        {"off", {false, {}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        update(c.settings);
        EXPECT_EQ(recording(), c.recorded);
        EXPECT_EQ(running().size(), c.recorded.size());
        EXPECT_FALSE(running().contains(primaryID));
    }
    EXPECT_TRUE(MicSiblingSettings::defaultChoice(std::nullopt));
    for (const char* on : {"usb", "built-in", "thunderbolt", "Bluetooth"}) EXPECT_TRUE(MicSiblingSettings::defaultChoice(on)) << on;
    for (const char* off : {"bluetooth", "bluetooth-le", "virtual", "aggregate", "airplay", "continuity", "hdmi"}) {
        EXPECT_FALSE(MicSiblingSettings::defaultChoice(off)) << off;
    }
}
#pragma GCC diagnostic pop

TEST_F(MicSiblingRecorderTest, AFailingDeviceBacksOffUntilTheSettingsChange) {
    hardware.order = {usbID};
    hardware.refusals["format"] = 1;  // every opening fails
    Log::Capture log;
    auto attempts = [&] { return log.lines().size(); };
    update();
    EXPECT_EQ(attempts(), 1u);
    EXPECT_EQ(log.lines().front(), "[Burlix] Mic sibling Studio Mic unavailable count=1");
    for (double delay : {15.0, 30.0, 60.0, 120.0, 240.0, 300.0, 300.0}) {
        SCOPED_TRACE(delay);
        const std::size_t before = attempts();
        executor->advance(delay - 0.01);
        EXPECT_EQ(attempts(), before) << "not before its time";
        executor->advance(0.01);
        EXPECT_EQ(attempts(), before + 1);
    }
    // A change of the primary alone keeps the back-off; new settings retry at once.
    update({}, "other-primary");
    EXPECT_EQ(attempts(), 8u);
    hardware.refusals.clear();
    update({true, {{"bt-mic", false}}});
    EXPECT_EQ(attempts(), 8u);
    EXPECT_EQ(recording(), (std::vector<std::string>{"Studio Mic"}));
}

TEST_F(MicSiblingRecorderTest, AFormatChangeReopensWithANewRingAndARemovedDeviceCloses) {
    hardware.order = {primaryID, usbID};
    update();
    ASSERT_EQ(running(), (std::set<audio::DeviceID>{usbID}));
    const int procs = hardware.createdProcs;
    const double start = now();
    for (int i = 0; i < 100; ++i) deliver(start - 2 + i * 0.02, 960, 0.25f);  // 2 s up to `start`

    hardware.devicesByID[usbID].format.sampleRate = 44'100;
    hardware.change(usbID, audio::WatchedProperty::inputStreamFormat);
    executor->runUntilIdle();
    EXPECT_EQ(hardware.createdProcs, procs + 1) << "closed and opened again";
    EXPECT_EQ(running(), (std::set<audio::DeviceID>{usbID}));
    auto snapshots = recorder->snapshot(std::vector<float>(44'100), 44'100, start - 0.5, "builtin-mic");
    EXPECT_TRUE(snapshots.empty()) << "the new ring has no audio of the old format";

    // A second change that arrives while the reopening is under way discards that opening and
    // opens once more.
    const int reopened = hardware.createdProcs;
    hardware.change(usbID, audio::WatchedProperty::inputStreamFormat);
    hardware.change(usbID, audio::WatchedProperty::inputStreamFormat);
    executor->runUntilIdle();
    EXPECT_EQ(hardware.createdProcs, reopened + 2);
    EXPECT_EQ(running(), (std::set<audio::DeviceID>{usbID}));

    // Removed from the system: closed at once.
    hardware.order = {primaryID};
    hardware.change(audio::systemObject, audio::WatchedProperty::deviceList);
    executor->runUntilIdle();
    EXPECT_TRUE(running().empty());
    EXPECT_EQ(recording(), std::vector<std::string>{});
}

TEST_F(MicSiblingRecorderTest, SnapshotsCopyEveryRingButThePrimarysForTheClipsWindow) {
    hardware.order = {primaryID, usbID};
    update();
    const double end = now() + 1;
    // 3 s of audio at 48 kHz in 960-frame buffers, valued by the buffer's number.
    for (int i = 0; i < 150; ++i) deliver(end - 2.7 + i * 0.02, 960, float(i));
    std::vector<float> clip(44'100);

    auto snapshots = recorder->snapshot(clip, 44'100, end, "builtin-mic");
    ASSERT_EQ(snapshots.size(), 1u);
    const MicSiblingSnapshot& snapshot = snapshots.front();
    EXPECT_EQ(snapshot.device.uid, "usb-mic");
    EXPECT_EQ(snapshot.sampleRate, 48'000);
    ASSERT_EQ(snapshot.samples.size(), 76'800u) << "[T - 1.3, T + 0.3] at 48 kHz";
    EXPECT_FALSE(snapshot.incomplete);
    EXPECT_EQ(snapshot.samples.front(), float((2.7 - 1.3) / 0.02));  // buffer 70 starts at T - 1.3
    EXPECT_EQ(snapshot.samples.back(), 149.0f);

    EXPECT_TRUE(recorder->snapshot(clip, 44'100, end, "usb-mic").empty()) << "the primary's ring is left out";
    EXPECT_TRUE(recorder->snapshot(clip, 44'100, std::nan(""), "builtin-mic").empty());
    EXPECT_TRUE(recorder->snapshot(clip, 0, end, "builtin-mic").empty());
    auto later = recorder->snapshot(clip, 44'100, end + 1, "builtin-mic");
    ASSERT_EQ(later.size(), 1u);
    EXPECT_TRUE(later.front().incomplete) << "reaches past the newest audio";

    // Closed: the ring stays readable until a reconcile finds its audio 16 s old.
    update({true, {{"usb-mic", false}}});
    EXPECT_TRUE(running().empty());
    EXPECT_EQ(recorder->snapshot(clip, 44'100, end, "builtin-mic").size(), 1u);
    executor->advance(end + 0.3 - now() + 15.9);
    update({true, {{"usb-mic", false}, {"bt-mic", false}}});
    EXPECT_EQ(recorder->snapshot(clip, 44'100, end, "builtin-mic").size(), 1u) << "15.9 s after its last audio";
    executor->advance(0.2);
    update({true, {{"usb-mic", false}}});
    EXPECT_TRUE(recorder->snapshot(clip, 44'100, end, "builtin-mic").empty()) << "16 s after its last audio";
}

TEST_F(MicSiblingRecorderTest, ReleaseFreesTheDeviceEvenWhileItIsBeingOpened) {
    hardware.order = {primaryID, usbID};
    update();
    ASSERT_EQ(running(), (std::set<audio::DeviceID>{usbID}));
    recorder->release("usb-mic");
    EXPECT_TRUE(running().empty());
    EXPECT_EQ(recording(), std::vector<std::string>{});

    // The opening is queued but has not run when the device becomes primary.
    recorder->update("builtin-mic", {});
    recorder->release("usb-mic");
    executor->runUntilIdle();
    EXPECT_TRUE(running().empty());
    EXPECT_TRUE(hardware.procs.empty()) << "the late opening was stopped and discarded";
    recorder->release(std::nullopt);  // nothing to do
}

TEST_F(MicSiblingRecorderTest, WritesRunAfterTheSettleDelayAndAFailureIsLoggedWithoutStoppingTheNext) {
    Log::Capture log;
    std::vector<std::string> ran;
    const Uuid failing = *Uuid::parse("0B5E1D6A-2F4C-4E8B-9A37-5C1D2E3F4A5B");
    recorder->afterSettling(failing, [&]() -> std::expected<void, ClipFileError> {
        ran.push_back("first");
        return std::unexpected(ClipFileError::posix(28));
    });
    recorder->afterSettling(Uuid::random(), [&]() -> std::expected<void, ClipFileError> {
        ran.push_back("second");
        return {};
    });
    bool flushed = false;
    recorder->flushWrites([&] { flushed = true; });
    executor->advance(0.79);
    EXPECT_TRUE(ran.empty());
    EXPECT_FALSE(flushed);
    executor->advance(0.01);
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(flushed);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[Burlix] mic sibling save failed domain=2 code=28 detection=" + failing.uuidString()}));
}

// A device whose stop never returns until the test lets it.
class HangingHardware : public FakeAudioHardware {
public:
    audio::OSStatus stopDevice(audio::DeviceID device, audio::IOProcID proc) override {
        std::unique_lock lock(mutex_);
        hung_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        return FakeAudioHardware::stopDevice(device, proc);
    }
    void release() {
        std::lock_guard guard(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    // Whether a stop has reached the device, waiting for it at most 20 s.
    bool waitUntilHung() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return hung_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool hung_ = false;
    bool released_ = false;
};

// A recorder on queues of its own over `hardware`, once it records the one sibling beside the
// primary microphone; none when the sibling did not open within 30 s.
std::shared_ptr<MicSiblingRecorder> recordingOneSibling(HangingHardware& hardware) {
    hardware.add(primaryID, "builtin-mic", "MacBook Microphone", device(audio::transport::builtIn));
    hardware.add(usbID, "usb-mic", "Studio Mic", device(audio::transport::usb));
    MicSiblingRecorder::Environment environment;
    environment.hardware = &hardware;
    auto recorder = MicSiblingRecorder::create(environment);
    auto opened = std::make_shared<std::promise<void>>();
    auto told = std::make_shared<bool>(false);  // on the control queue
    recorder->setOnChange([opened, told](std::vector<InputDevice> devices) {
        if (!devices.empty() && !*told) {
            *told = true;
            opened->set_value();
        }
    });
    recorder->update("builtin-mic", {});
    if (opened->get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) return nullptr;
    return recorder;
}

TEST(MicSiblingRecorder, StopWithoutWaitingReturnsDespiteAHungDevice) {
    HangingHardware hardware;
    auto recorder = recordingOneSibling(hardware);
    ASSERT_TRUE(recorder);

    const auto before = std::chrono::steady_clock::now();
    recorder->stop(false);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    EXPECT_LT(waited, 3.5);
    EXPECT_GE(waited, 2.9) << "it waited for the device up to its limit";
    hardware.release();
    recorder->stop(true);
}

// The quit's stop runs in the background; an owner that lets the recorder go meanwhile waits for
// that stop, so no thread of the recorder goes on using the hardware once its owner is gone.
TEST(MicSiblingRecorder, ReleasingTheRecorderWaitsForAStopUnderWay) {
    HangingHardware hardware;
    auto recorder = recordingOneSibling(hardware);
    ASSERT_TRUE(recorder);

    std::atomic<bool> stopped = false;
    recorder->stopAsync([&stopped] { stopped = true; });
    ASSERT_TRUE(hardware.waitUntilHung());
    const std::weak_ptr<MicSiblingRecorder> watched = recorder;
    std::atomic<bool> stoppedWhenReleased = false;
    std::thread owner([&] {
        recorder.reset();
        stoppedWhenReleased = stopped.load();
    });
    // The owner's release begins the destruction at once; the device is let go only then.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!watched.expired() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    EXPECT_TRUE(watched.expired()) << "the stop under way kept the recorder alive beyond its owner";
    hardware.release();
    owner.join();
    EXPECT_TRUE(stoppedWhenReleased) << "the release returned before the stop had ended";
}

}  // namespace
}  // namespace mic_sibling_recorder_tests
}  // namespace burlix
