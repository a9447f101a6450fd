#include "Burlix/audio/SystemOutputTap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <thread>

#include "Platform/Log.h"
#include "tests/support/PrivateSoundServer.h"

namespace burlix {
namespace system_output_tap_tests {
namespace {

using audio::InputBuffer;

std::uint64_t nanosAt(double seconds) { return std::uint64_t(std::llround(seconds * 1e9)); }

TEST(SystemOutputTap, ReceivingKeepsTheLoudestChannelAndDropsWhatCannotBeTrusted) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::vector<std::vector<float>> buffers;  // interleaved, two channels each
        double endAgo;                            // seconds before "now" the list ends
        std::optional<std::vector<float>> kept;
    };
    const std::vector<Case> cases{
        {"right louder", {{0.1f, 0.5f, -0.1f, -0.5f}}, 0.0, std::vector<float>{0.5f, -0.5f}},
        {"equal channels give the left", {{0.3f, -0.3f, -0.3f, 0.3f}}, 0.0, std::vector<float>{0.3f, -0.3f}},
        {"a later buffer louder still", {{0.1f, 0.2f}, {0.9f, 0.0f}}, 0.0, std::vector<float>{0.9f}},
        {"not a number drops everything", {{0.1f, 0.2f}, {nan, 0.0f}}, 0.0, std::nullopt},
        {"infinity drops everything", {{inf, 0.2f}}, 0.0, std::nullopt},
        {"a buffer 1.5 s old", {{0.1f, 0.5f}}, 1.5, std::nullopt},
        {"a buffer 0.9 s old", {{0.1f, 0.5f}}, 0.9, std::vector<float>{0.5f}},
        {"no usable buffer", {{}}, 0.0, std::nullopt},
    };
    const double rate = 48000;
    const double now = 5000;
    for (const auto& c : cases) {
        std::vector<InputBuffer> list;
        std::size_t frames = 0;
        for (const auto& buffer : c.buffers) {
            list.push_back({buffer.empty() ? nullptr : buffer.data(), buffer.size() * 4, 2});
            frames = buffer.size() / 2;
        }
        const double end = now - c.endAgo;
        const auto start = nanosAt(end - double(frames) / rate);
        const auto received = SystemOutputTap::receive(list, start, rate, now);
        ASSERT_EQ(received.has_value(), c.kept.has_value()) << c.name;
        if (received) {
            EXPECT_EQ(received->samples, *c.kept) << c.name;
            EXPECT_NEAR(received->end, end, 1e-6) << c.name;
        }
    }
    EXPECT_EQ(SystemOutputTap::level(0), -std::numeric_limits<double>::infinity());
    EXPECT_NEAR(SystemOutputTap::level(0.5), -3.0103, 1e-3);  // a full-scale sine
}

// An output tap whose format and refusals the test sets; it records what was created and keeps
// the I/O block so that the test can deliver buffers itself.
class FakeOutputTap final : public audio::OutputTapHardware {
public:
    audio::StreamFormat format{48000, audio::formatLinearPCM, audio::formatFlagIsFloat | audio::formatFlagIsPacked,
                               8, 1, 8, 2, 32};
    std::map<std::string, audio::OSStatus> refusals;
    std::function<void()> duringOpening;
    std::function<void()> whenDestroyed;

    ~FakeOutputTap() override {
        if (whenDestroyed) whenDestroyed();
    }

    std::expected<audio::TapID, audio::OSStatus> createTap(const std::string& name) override {
        std::lock_guard guard(mutex_);
        ++creations;
        changed_.notify_all();
        if (refusals.contains("createTap")) return std::unexpected(refusals["createTap"]);
        names.push_back(name);
        ++live;
        return 7;
    }
    std::expected<audio::StreamFormat, audio::OSStatus> tapFormat(audio::TapID) override { return format; }
    std::expected<audio::IOProcID, audio::OSStatus> createTapIOProc(audio::TapID, audio::IOBlock block) override {
        if (duringOpening) duringOpening();
        std::lock_guard guard(mutex_);
        this->block = std::move(block);
        ++procs;
        return 3;
    }
    audio::OSStatus startTap(audio::TapID, audio::IOProcID) override {
        std::lock_guard guard(mutex_);
        if (refusals.contains("startTap")) return refusals["startTap"];
        started = true;
        ended = false;
        changed_.notify_all();
        return 0;
    }
    audio::OSStatus stopTap(audio::TapID, audio::IOProcID) override { return 0; }
    bool isTapRunning(audio::TapID, audio::IOProcID) override {
        std::lock_guard guard(mutex_);
        return started && !ended;
    }
    audio::OSStatus setTapPace(audio::TapID, audio::IOProcID, audio::TapPace pace) override {
        std::lock_guard guard(mutex_);
        paces.push_back(pace);
        changed_.notify_all();
        return 0;
    }
    audio::OSStatus destroyTapIOProc(audio::TapID, audio::IOProcID) override {
        std::lock_guard guard(mutex_);
        --procs;
        return 0;
    }
    audio::OSStatus destroyTap(audio::TapID) override {
        std::lock_guard guard(mutex_);
        --live;
        ++closings;
        changed_.notify_all();
        return 0;
    }

    // The sound server went away: the started stream delivers no more, and while `refused` the
    // server does not answer the next creations.
    void endStream(bool refused) {
        std::lock_guard guard(mutex_);
        ended = true;
        if (refused) refusals["createTap"] = 111;
    }
    void answerAgain() {
        std::lock_guard guard(mutex_);
        refusals.erase("createTap");
    }

    // Waits (at most 10 s of real time) until the lifecycle queue has reached a state.
    bool waitUntil(const std::function<bool()>& reached) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), reached);
    }

    std::vector<std::string> names;
    audio::IOBlock block;
    int live = 0;
    int procs = 0;
    int closings = 0;
    int creations = 0;  // asked for, refused ones too
    bool started = false;
    bool ended = false;
    std::vector<audio::TapPace> paces;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
};

TEST(SystemOutputTap, AnUnusableFormatReportsOnceAndClosesEverything) {
    auto fake = std::make_shared<FakeOutputTap>();
    FakeOutputTap& hardware = *fake;
    hardware.format.formatFlags = audio::formatFlagIsSignedInteger | audio::formatFlagIsPacked;
    hardware.format.bitsPerChannel = 16;
    std::mutex mutex;
    std::condition_variable reported;
    std::vector<audio::OSStatus> failures;
    SystemOutputTap tap({}, [&](audio::OSStatus status) {
        std::lock_guard guard(mutex);
        failures.push_back(status);
        reported.notify_all();
    }, fake);
    tap.start();
    std::unique_lock lock(mutex);
    ASSERT_TRUE(reported.wait_for(lock, std::chrono::seconds(10), [&] { return !failures.empty(); }));
    EXPECT_EQ(failures, std::vector<audio::OSStatus>{audio::unsupportedOperationError});
    EXPECT_EQ(hardware.live, 0);
    EXPECT_EQ(hardware.procs, 0);
    EXPECT_FALSE(hardware.started);
    EXPECT_EQ(hardware.names, std::vector<std::string>{"Burlix Playback Reference"});
}

TEST(SystemOutputTap, AvailabilityFollowsSoundThatArrivesAndEndsWithStop) {
    auto fake = std::make_shared<FakeOutputTap>();
    FakeOutputTap& hardware = *fake;
    FakeClock clock;
    std::vector<double> levels;
    std::mutex mutex;
    SystemOutputTap tap(
        [&](std::vector<float>, double, double, double dbfs) {
            std::lock_guard guard(mutex);
            levels.push_back(dbfs);
        },
        [](audio::OSStatus) { ADD_FAILURE() << "no failure expected"; }, fake, clock);
    tap.start();
    ASSERT_TRUE(hardware.waitUntil([&] { return hardware.started; }));
    const auto deliver = [&](float value, double endAgo) {
        const std::vector<float> frames(960, value);  // 480 stereo frames, 10 ms at 48 kHz
        const InputBuffer buffer{frames.data(), frames.size() * 4, 2};
        hardware.block(std::span(&buffer, 1), {true, nanosAt(clock.uptime() - endAgo - 0.01)});
    };
    deliver(0.0f, 0);
    EXPECT_FALSE(tap.isAvailable()) << "silence alone shows nothing is tapped";
    deliver(0.25f, 0);
    EXPECT_TRUE(tap.isAvailable());
    clock.advance(0.999);
    EXPECT_TRUE(tap.isAvailable());
    deliver(0.25f, 1.5);  // stale: does not refresh the last delivery
    clock.advance(0.001);
    EXPECT_FALSE(tap.isAvailable()) << "a second after the output stopped";
    deliver(0.0f, 0);  // silent output still counts as output once sound was heard
    EXPECT_TRUE(tap.isAvailable());
    tap.stop();
    EXPECT_FALSE(tap.isAvailable()) << "at once after stop";
    deliver(0.25f, 0);
    ASSERT_TRUE(hardware.waitUntil([&] { return hardware.closings == 1; }));
    std::lock_guard guard(mutex);
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_EQ(levels[0], -std::numeric_limits<double>::infinity());
    EXPECT_NEAR(levels[1], 10 * std::log10(0.0625), 1e-6);
}

TEST(SystemOutputTap, ThePaceFollowsWhetherOutputPlaysOnceTheTapRuns) {
    using audio::TapPace;
    auto fake = std::make_shared<FakeOutputTap>();
    FakeOutputTap& hardware = *fake;
    SystemOutputTap tap({}, [](audio::OSStatus) { ADD_FAILURE() << "no failure expected"; }, fake);
    tap.setOutputPlaying(false);  // before the opening: applied once the tap has started
    tap.start();
    ASSERT_TRUE(hardware.waitUntil([&] { return hardware.paces.size() == 1; }));
    EXPECT_TRUE(hardware.started);
    tap.setOutputPlaying(false);  // no change, nothing asked
    tap.setOutputPlaying(true);
    ASSERT_TRUE(hardware.waitUntil([&] { return hardware.paces.size() >= 2; }));
    EXPECT_EQ(hardware.paces, (std::vector<TapPace>{TapPace::relaxed, TapPace::prompt}));
    tap.stop();
    tap.setOutputPlaying(false);  // a stopped tap asks nothing
    ASSERT_TRUE(hardware.waitUntil([&] { return hardware.closings == 1; }));
    EXPECT_EQ(hardware.paces.size(), 2u);
}

// The sound server went away, which ended the tap's stream. The owner's look when the server
// tells of a change leaves a running tap alone, opens an ended one anew, and when the server does
// not take it yet, leaves it closed for the next look without giving the tap up; the log says
// what became of it.
TEST(SystemOutputTap, ATapTheServerEndedOpensAnewOnTheNextLookAndAFailedTryWaitsForTheOneAfter) {
    auto fake = std::make_shared<FakeOutputTap>();
    FakeOutputTap& hardware = *fake;
    std::atomic<int> delivered{0};
    SystemOutputTap tap([&](std::vector<float>, double, double, double) { ++delivered; },
                        [](audio::OSStatus status) { ADD_FAILURE() << "the tap is not given up: " << status; }, fake);
    Log::Capture capture;
    tap.resume();  // not started yet: nothing to look at
    tap.start();
    ASSERT_TRUE(hardware.waitUntil([&] { return hardware.started; }));
    tap.resume();  // still running
    tap.setOutputPlaying(false);  // queued behind the look: once the pace arrives, the look is done
    ASSERT_TRUE(hardware.waitUntil([&] { return hardware.paces.size() == 1; }));
    EXPECT_EQ(hardware.creations, 1);
    EXPECT_EQ(hardware.closings, 0);
    hardware.endStream(/*refused=*/true);
    tap.resume();
    tap.resume();  // a second refusal: said once
    ASSERT_TRUE(hardware.waitUntil([&] { return hardware.creations == 3; }));
    EXPECT_EQ(hardware.closings, 1);
    hardware.answerAgain();
    tap.resume();
    ASSERT_TRUE(hardware.waitUntil([&] { return hardware.names.size() == 2 && !hardware.ended; }));
    ASSERT_TRUE(hardware.waitUntil([&] { return hardware.live == 1 && hardware.procs == 1; }));
    const std::vector<float> frames(960, 0.25f);
    const InputBuffer buffer{frames.data(), frames.size() * 4, 2};
    hardware.block(std::span(&buffer, 1), {true, nanosAt(Clock::system().uptime() - 0.01)});
    EXPECT_EQ(delivered.load(), 1) << "the new stream's buffers are handed on";
    tap.stop();
    ASSERT_TRUE(hardware.waitUntil([&] { return hardware.closings == 2; }));
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{
                  "[Burlix] System output tap not reopened yet (status=111); trying again when the sound server tells of a change",
                  "[Burlix] Sound server answers again; reopened the system output tap"}));
}

// A buffer already being handed on when the owner stops (or drops) the tap: stop waits for it,
// and nothing reaches the owner afterwards, so that the owner may go away at once.
TEST(SystemOutputTap, StopAndTheEndWaitForABufferBeingHandedOn) {
    for (const bool dropped : {false, true}) {
        auto fake = std::make_shared<FakeOutputTap>();
        FakeOutputTap& hardware = *fake;
        std::mutex mutex;
        std::condition_variable changed;
        bool inside = false, release = false;
        int deliveries = 0;
        auto tap = std::make_unique<SystemOutputTap>(
            [&](std::vector<float>, double, double, double) {
                std::unique_lock lock(mutex);
                inside = true;
                changed.notify_all();
                changed.wait(lock, [&] { return release; });
                ++deliveries;
            },
            [](audio::OSStatus) {}, fake);
        tap->start();
        ASSERT_TRUE(hardware.waitUntil([&] { return hardware.started; }));
        const std::vector<float> frames(960, 0.25f);
        const InputBuffer buffer{frames.data(), frames.size() * 4, 2};
        const auto deliver = [&] { hardware.block(std::span(&buffer, 1), {true, nanosAt(Clock::system().uptime() - 0.01)}); };
        std::thread io(deliver);
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return inside; }));
        }
        bool stopped = false;
        std::thread owner([&] {
            if (dropped) {
                tap.reset();
            } else {
                tap->stop();
            }
            std::lock_guard lock(mutex);
            stopped = true;
            changed.notify_all();
        });
        {
            // The owner cannot be done while the buffer is still being handed on: give it a
            // tenth of a second to finish wrongly.
            std::unique_lock lock(mutex);
            EXPECT_FALSE(changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return stopped; }))
                << (dropped ? "dropped" : "stopped");
        }
        {
            std::lock_guard lock(mutex);
            release = true;
            changed.notify_all();
        }
        owner.join();
        io.join();
        if (!dropped) deliver();  // a later buffer is abandoned
        std::lock_guard lock(mutex);
        EXPECT_EQ(deliveries, 1) << (dropped ? "dropped" : "stopped");
        tap.reset();
        while (fake.use_count() > 1) std::this_thread::yield();
    }
}

// A clock that keeps whichever thread reads it waiting while it is held: the tap reads the time
// first in every delivery, so a held clock keeps the I/O thread inside one.
class HeldClock final : public Clock {
public:
    double uptime() const override {
        std::unique_lock lock(mutex_);
        waiting_ += held_ ? 1 : 0;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !held_; });
        return Clock::system().uptime();
    }
    double continuous() const override { return Clock::system().continuous(); }
    Date now() const override { return Clock::system().now(); }

    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    bool waitForReader() const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ > 0; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool held_ = false;
    mutable int waiting_ = 0;
};

// The owner lets go without stopping while a buffer is on its way in: the sound server's side
// (the hardware, and with it the stream) goes with the owner at once, never later on the I/O
// thread, where closing a stream would take the server connection's lock on its own thread.
TEST(SystemOutputTap, AnOwnerGoneDuringADeliveryTakesTheHardwareWithItNotTheIOThread) {
    auto fake = std::make_shared<FakeOutputTap>();
    std::mutex mutex;
    std::condition_variable destroyed;
    std::optional<std::thread::id> destroyedOn;
    fake->whenDestroyed = [&] {
        std::lock_guard lock(mutex);
        destroyedOn = std::this_thread::get_id();
        destroyed.notify_all();
    };
    HeldClock clock;
    auto tap = std::make_unique<SystemOutputTap>([](std::vector<float>, double, double, double) {},
                                                 [](audio::OSStatus) {}, fake, clock);
    tap->start();
    ASSERT_TRUE(fake->waitUntil([&] { return fake->started; }));
    const audio::IOBlock block = fake->block;  // the stream's copy, which outlives the hardware here
    const std::vector<float> frames(960, 0.25f);
    const InputBuffer buffer{frames.data(), frames.size() * 4, 2};
    clock.hold();
    std::thread io([&] { block(std::span(&buffer, 1), {true, nanosAt(Clock::system().uptime() - 0.01)}); });
    const std::thread::id ioThread = io.get_id();
    const bool inside = clock.waitForReader();
    if (inside) {
        tap.reset();
        fake.reset();
        std::unique_lock lock(mutex);
        EXPECT_TRUE(destroyed.wait_for(lock, std::chrono::seconds(10), [&] { return destroyedOn.has_value(); }))
            << "the delivery in progress keeps the hardware";
    }
    clock.release();
    io.join();
    ASSERT_TRUE(inside) << "the delivery never read the clock";
    std::lock_guard lock(mutex);
    ASSERT_TRUE(destroyedOn.has_value());
    EXPECT_NE(*destroyedOn, ioThread) << "the hardware was let go on the I/O thread";
}

TEST(SystemOutputTap, StopDuringTheOpeningClosesWithoutReporting) {
    auto fake = std::make_shared<FakeOutputTap>();
    FakeOutputTap& hardware = *fake;
    int failures = 0;
    std::unique_ptr<SystemOutputTap> tap;
    // The stop arrives while the opening is under way, before the device starts.
    hardware.duringOpening = [&] { tap->stop(); };
    tap = std::make_unique<SystemOutputTap>(SystemOutputTap::OnSamples{}, [&](audio::OSStatus) { ++failures; },
                                            fake);
    tap->start();
    ASSERT_TRUE(hardware.waitUntil([&] { return hardware.closings == 1; }));
    tap.reset();
    // The queued closing holds the hardware until it has finished; let it finish first.
    while (fake.use_count() > 1) std::this_thread::yield();
    EXPECT_EQ(failures, 0);
    EXPECT_FALSE(hardware.started);
    EXPECT_EQ(hardware.live, 0);
    EXPECT_EQ(hardware.procs, 0);
}

// --- the real sound server: what is played into its null sink comes back through the tap ---

struct Delivered {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::vector<float>> buffers;
    std::vector<double> levels;

    void add(std::vector<float> samples, double dbfs) {
        std::lock_guard guard(mutex);
        buffers.push_back(std::move(samples));
        levels.push_back(dbfs);
        arrived.notify_all();
    }
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(10), [&] { return levels.size() >= count; });
    }
};

std::vector<float> stereoTone(double seconds, float left, float right, unsigned rate) {
    std::vector<float> frames;
    const auto count = std::size_t(seconds * rate);
    for (std::size_t i = 0; i < count; ++i) {
        const float value = float(std::sin(2 * std::numbers::pi * 440.0 * double(i) / rate));
        frames.push_back(value * left);
        frames.push_back(value * right);
    }
    return frames;
}

TEST(SystemOutputTap, TheSoundServersOutputArrivesAsItsLoudestChannel) {
    auto server = test::PrivateSoundServer::start();
    if (!server) GTEST_SKIP() << server.error();
    std::shared_ptr<audio::OutputTapHardware> hardware = audio::makeSoundServerOutputTap((*server)->address());
    Delivered delivered;
    std::atomic<int> failures{0};
    double rate = 0;
    SystemOutputTap tap(
        [&](std::vector<float> samples, double sampleRate, double, double dbfs) {
            rate = sampleRate;
            delivered.add(std::move(samples), dbfs);
        },
        [&](audio::OSStatus) { ++failures; }, hardware);
    tap.start();
    ASSERT_TRUE(delivered.waitFor(5)) << "the monitor delivers while nothing plays";
    {
        std::lock_guard guard(delivered.mutex);
        for (double level : delivered.levels) EXPECT_EQ(level, -std::numeric_limits<double>::infinity());
    }
    EXPECT_FALSE(tap.isAvailable()) << "silence alone";
    ASSERT_GT(rate, 0);

    const auto loudestPeak = [&](float left, float right) {
        {
            std::lock_guard guard(delivered.mutex);
            delivered.buffers.clear();
            delivered.levels.clear();
        }
        EXPECT_TRUE((*server)->play(stereoTone(0.3, left, right, unsigned(rate)), 2, unsigned(rate)));
        std::lock_guard guard(delivered.mutex);
        float peak = 0;
        for (const auto& buffer : delivered.buffers) {
            for (float value : buffer) peak = std::max(peak, std::abs(value));
        }
        return peak;
    };
    EXPECT_NEAR(loudestPeak(0.2f, 0.6f), 0.6f, 0.02f) << "the louder right channel wins";
    EXPECT_TRUE(tap.isAvailable());
    EXPECT_NEAR(loudestPeak(0.4f, 0.4f), 0.4f, 0.02f);
    tap.stop();
    EXPECT_FALSE(tap.isAvailable());
    EXPECT_EQ(failures.load(), 0);
}

// While nothing plays the server gathers the monitor's buffers for longer; they still arrive in
// pieces of about 10 ms, and output played after the tap turned prompt again comes through.
TEST(SystemOutputTap, ARelaxedTapKeepsItsPiecesAndTurnsPromptForPlayback) {
    auto server = test::PrivateSoundServer::start();
    if (!server) GTEST_SKIP() << server.error();
    std::shared_ptr<audio::OutputTapHardware> hardware = audio::makeSoundServerOutputTap((*server)->address());
    Delivered delivered;
    std::atomic<double> rate{0};
    SystemOutputTap tap(
        [&](std::vector<float> samples, double sampleRate, double, double dbfs) {
            rate = sampleRate;
            delivered.add(std::move(samples), dbfs);
        },
        [](audio::OSStatus status) { ADD_FAILURE() << "tap failed: " << status; }, hardware);
    tap.setOutputPlaying(false);
    tap.start();
    ASSERT_TRUE(delivered.waitFor(40)) << "a relaxed tap keeps delivering";
    {
        std::lock_guard guard(delivered.mutex);
        for (const auto& buffer : delivered.buffers) {
            EXPECT_LE(double(buffer.size()), rate.load() * 0.01 + 1) << "cut into the prompt pieces";
        }
        delivered.buffers.clear();
        delivered.levels.clear();
    }
    tap.setOutputPlaying(true);
    const unsigned toneRate = unsigned(rate.load());
    EXPECT_TRUE((*server)->play(stereoTone(0.3, 0.5f, 0.5f, toneRate), 2, toneRate));
    std::unique_lock lock(delivered.mutex);
    float peak = 0;
    delivered.arrived.wait_for(lock, std::chrono::seconds(10), [&] {
        for (const auto& buffer : delivered.buffers) {
            for (float value : buffer) peak = std::max(peak, std::abs(value));
        }
        return peak > 0.45f;
    });
    EXPECT_NEAR(peak, 0.5f, 0.02f);
}

TEST(SystemOutputTap, WithoutASoundServerTheOpeningReportsItsStatus) {
    std::shared_ptr<audio::OutputTapHardware> hardware = audio::makeSoundServerOutputTap("unix:/nonexistent/burlix-no-server");
    std::mutex mutex;
    std::condition_variable reported;
    std::vector<audio::OSStatus> failures;
    SystemOutputTap tap({}, [&](audio::OSStatus status) {
        std::lock_guard guard(mutex);
        failures.push_back(status);
        reported.notify_all();
    }, hardware);
    tap.start();
    std::unique_lock lock(mutex);
    ASSERT_TRUE(reported.wait_for(lock, std::chrono::seconds(10), [&] { return !failures.empty(); }));
    EXPECT_NE(failures.front(), 0);
    EXPECT_FALSE(tap.isAvailable());
}

}  // namespace
}  // namespace system_output_tap_tests
}  // namespace burlix
