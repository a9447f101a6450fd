// The playback guard against a private sound server: a watched player's playback mutes while the
// echo guard has no reference, mute leases and their bounds, the clip's anonymous name, and a
// guard that never waits for itself.
#include "Burlix/guards/QuickLookPlaybackGuard.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "Burlix/audio/SystemOutputEcho.h"
#include "Burlix/audio/PlaybackGuard.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/AudioFile.h"
#include "Platform/Clock.h"
#include "Platform/Digest.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "Platform/Process.h"
#include "Platform/UserDefaults.h"
#include "tests/support/PrivateSoundServer.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace quick_look_playback_guard_tests {
namespace {

using Status = QuickLookPlaybackGuard::Status;
constexpr const char* nowhere = "unix:/nonexistent/burlix-sound";

SystemOutputEcho::Environment echoWithoutModel() {
    SystemOutputEcho::Environment environment;
    environment.loadModel = [](RoviroModelChoice) { return nullptr; };
    return environment;
}

// A guard on the sound server at `address`, with its own defaults, an echo guard that never has
// a usable reference, and a fake clock unless the test wants the real one.
struct GuardFixture {
    explicit GuardFixture(const std::string& address, const Clock* clock = nullptr)
        : outputs(audio::makeSoundServerOutputs(address)), listeners(audio::makeSoundServerHardware(address)) {
        environment.outputs = outputs.get();
        environment.listeners = listeners.get();
        environment.tapHardware = audio::makeSoundServerOutputTap(address);
        environment.defaults = &defaults;
        environment.echo = &echo;
        environment.clock = clock ? clock : &fakeClock;
    }
    QuickLookPlaybackGuard& guard() {
        if (!made) made = std::make_unique<QuickLookPlaybackGuard>(environment);
        return *made;
    }

    FakeClock fakeClock;
    UserDefaults defaults;
    std::unique_ptr<audio::OutputHardware> outputs;
    std::unique_ptr<audio::AudioHardware> listeners;
    SystemOutputEcho echo{OutputEchoMatcher{}, false, false, 0, echoWithoutModel()};
    QuickLookPlaybackGuard::Environment environment;
    std::unique_ptr<QuickLookPlaybackGuard> made;
};

// The playback state is one for the process: each test starts from none.
void clearPlaybackState() {
    std::lock_guard lock(PlaybackGuard::lock());
    PlaybackGuard::stateLocked() = PlaybackGuard::State{};
}

// A main actor of the test's own, on a thread, installed until the test installs none.
std::shared_ptr<ThreadExecutor> installedMainActor() {
    auto main = std::make_shared<ThreadExecutor>("main");
    MainActor::install(main);
    return main;
}

class QuickLookPlaybackGuardLeaseTest : public ::testing::Test {
protected:
    void SetUp() override { clearPlaybackState(); }
    GuardFixture fixture{nowhere};
    QuickLookPlaybackGuard& guard = fixture.guard();
    static std::string leaseID(int n) { return fmt::format("{:016x}", n); }
};

TEST_F(QuickLookPlaybackGuardLeaseTest, ALeaseIsCappedAtThirtySecondsAndZeroReleasesIt) {
    Status status = guard.hold("test", std::nullopt, 45, false);
    EXPECT_TRUE(status.muting);
    EXPECT_EQ(status.mutedFor, std::vector<std::string>{"test"});
    EXPECT_EQ(status.leases, (std::map<std::string, std::int64_t>{{"test", 1}}));
    EXPECT_EQ(status.mutedCount, 1);
    EXPECT_TRUE(PlaybackGuard::snapshot().externalSince.has_value());

    fixture.fakeClock.advance(29.9);
    EXPECT_TRUE(guard.refreshedStatus().muting);
    fixture.fakeClock.advance(0.1);
    status = guard.refreshedStatus();
    EXPECT_FALSE(status.muting) << "expired at 30 s";
    EXPECT_TRUE(status.leases.empty());
    EXPECT_FALSE(PlaybackGuard::snapshot().externalSince.has_value());
    EXPECT_EQ(PlaybackGuard::snapshot().externalIntervals.size(), 1u);

    guard.hold("test", std::nullopt, 10, false);
    status = guard.hold("test", std::nullopt, 0, false);
    EXPECT_FALSE(status.muting);
    EXPECT_EQ(status.mutedCount, 2);
    EXPECT_TRUE(status.mutedFor.empty());
}

TEST_F(QuickLookPlaybackGuardLeaseTest, UnknownSourcesAndMalformedIdentifiersChangeNothing) {
    guard.hold("quennivar", std::nullopt, 5, false);
    const Status before = guard.status();
    struct Case {
        const char* what;
        std::string source;
        std::optional<std::string> lease;
    };
    for (const auto& c : std::vector<Case>{{"unknown source", "player", std::nullopt},
                                           {"upper-case identifier", "test", "ABCDEF0123456789"},
                                           {"15 digits", "test", "abcdef012345678"},
                                           {"17 digits", "test", "abcdef01234567890"},
                                           {"not hexadecimal", "test", "abcdefg123456789"}}) {
        EXPECT_EQ(guard.hold(c.source, c.lease, 10, true), before) << c.what;
    }
    EXPECT_FALSE(QuickLookPlaybackGuard::isLeaseID("ABCDEF0123456789"));
    EXPECT_TRUE(QuickLookPlaybackGuard::isLeaseID("abcdef0123456789"));
    EXPECT_EQ(guard.hold("test", std::nullopt, std::nan(""), true).leases.count("test"), 0u) << "NaN seconds release";
}

TEST_F(QuickLookPlaybackGuardLeaseTest, SixtyFourLeasesAreTheMostButARenewalStillWorks) {
    for (int n = 0; n < 64; ++n) guard.hold("test", leaseID(n), 5, false);
    Status status = guard.hold("test", leaseID(64), 5, false);
    EXPECT_EQ(status.leases.at("test"), 64) << "the 65th key is not stored";
    guard.hold("test", leaseID(7), 20, false);
    fixture.fakeClock.advance(10);
    status = guard.refreshedStatus();
    EXPECT_EQ(status.leases, (std::map<std::string, std::int64_t>{{"test", 1}})) << "only the renewed lease is left";
    EXPECT_TRUE(status.muting);
}

TEST_F(QuickLookPlaybackGuardLeaseTest, LeasesCountPerIdentifierAndNameTheirSourceOnceInOrder) {
    guard.hold("test", leaseID(1), 5, false);
    guard.hold("test", leaseID(2), 5, false);
    guard.hold("roviro-recording", std::nullopt, 5, false);
    const Status status = guard.hold("quennivar", std::nullopt, 5, false);
    EXPECT_EQ(status.leases, (std::map<std::string, std::int64_t>{{"quennivar", 1}, {"roviro-recording", 1}, {"test", 2}}));
    EXPECT_EQ(status.mutedFor, (std::vector<std::string>{"quennivar", "roviro-recording", "test"}));
    EXPECT_EQ(status.mutedCount, 1) << "muting that goes on is one episode";
}

TEST_F(QuickLookPlaybackGuardLeaseTest, WithTheGuardOffOnlyAnyOutputLeasesMuteAndThePollRunsWhileLeasesExist) {
    ASSERT_TRUE(fixture.defaults.set("ignoreQuickLookPlayback", false));
    Status status = guard.hold("quennivar", std::nullopt, 5, false);
    EXPECT_FALSE(status.muting);
    EXPECT_EQ(status.leases.at("quennivar"), 1);
    EXPECT_TRUE(guard.isPolling());
    status = guard.hold("test", std::nullopt, 5, true);
    EXPECT_EQ(status.mutedFor, std::vector<std::string>{"test"});
    guard.hold("test", std::nullopt, 0, true);
    status = guard.hold("quennivar", std::nullopt, 0, false);
    EXPECT_FALSE(status.muting);
    EXPECT_FALSE(guard.isPolling()) << "off and no leases: no poll";
}

TEST_F(QuickLookPlaybackGuardLeaseTest, WithoutASoundServerARefreshStillSucceedsWithNothingPlaying) {
    const Status status = guard.refreshedStatus();
    EXPECT_FALSE(status.muting);
    EXPECT_TRUE(status.playingPIDs.empty());
    EXPECT_EQ(status.output, std::nullopt);
    EXPECT_TRUE(status.outputChosen) << "no default device counts as guarded";
    EXPECT_TRUE(guard.isPolling()) << "enabled by default";
}

TEST(QuickLookPlaybackGuardNames, ClipNamesAreAnonymousAndKeepTheExtensionsCase) {
    struct Case {
        std::string path;
        std::string suffix;
    };
    for (const auto& c : std::vector<Case>{{"/home/user/Clips/Pop 1.FLAC", ".FLAC"},
                                           {"/home/user/Clips/pop.wav", ".wav"},
                                           {"/home/user/Clips/noextension", ""}}) {
        const std::string name = QuickLookPlaybackGuard::displayName(c.path);
        EXPECT_EQ(name, "clip-" + Digest::sha256Hex(c.path).substr(0, 12) + c.suffix);
        EXPECT_EQ(name.find("Pop"), std::string::npos);
    }
}

// Calls back into the guard from the guard's own queue, as no caller may.
struct ReenteringOutputs final : audio::OutputHardware {
    QuickLookPlaybackGuard* guard = nullptr;
    std::expected<std::vector<audio::OutputDevice>, audio::OSStatus> outputDevices() override { return {}; }
    std::expected<std::vector<audio::PlayingProcess>, audio::OSStatus> playingProcesses() override {
        if (guard) guard->hold("test", std::nullopt, 1, true);
        return {};
    }
};

TEST(QuickLookPlaybackGuardDeathTest, HoldOnTheGuardsOwnQueueAbortsInsteadOfHanging) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ReenteringOutputs outputs;
            GuardFixture fixture{nowhere};
            fixture.environment.outputs = &outputs;
            outputs.guard = &fixture.guard();
            (void)fixture.guard().refreshedStatus();
        },
        "called on the guard's own queue");
}

// --- a watched player on a real sound server ---

std::string sha256sum(const std::filesystem::path& file) {
    Process::Options options;
    options.executable = "/usr/bin/sha256sum";
    options.arguments = {file.string()};
    options.environment = Process::currentEnvironment();
    options.outputLimit = 4096;
    options.timeLimitSeconds = 20;
    auto result = Process::run(options);
    return result && result->succeeded() ? result->output.substr(0, 64) : std::string();
}

TEST(QuickLookPlaybackGuardPlayback, AWatchedPlayerMutesUntilItStopsWhileTheEchoGuardHasNoReference) {
    clearPlaybackState();
    auto server = test::PrivateSoundServer::start();
    if (!server) GTEST_SKIP() << server.error();
    const auto main = installedMainActor();

    // A clip at a known path, played by paplay, which the settings name as a watched player.
    const auto clip = TestRun::home() / "Preview Clip.flac";
    std::vector<float> tone(44100 * 20);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.2f * float(std::sin(double(i) * 0.06));
    std::filesystem::create_directories(clip.parent_path());
    const auto written = AudioFile::write(clip, tone, 44100, 1, AudioFile::Format::flac24);
    ASSERT_TRUE(written) << int(written.error().kind);

    GuardFixture fixture{(*server)->address(), &Clock::system()};
    ASSERT_TRUE(fixture.defaults.set("quickLookGuardProcesses", UserDefaults::Value::Array{"paplay"}));
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<bool> mutings;
    QuickLookPlaybackGuard& guard = fixture.guard();
    guard.setOnMutingChanged([&](bool muting) {
        std::lock_guard lock(mutex);
        mutings.push_back(muting);
        changed.notify_all();
    });
    const auto waitForMutings = [&](std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return mutings.size() >= count; });
    };
    Log::Capture capture;
    guard.start();

    auto player = (*server)->launch("paplay", {"--device=speakers", clip.string()});
    ASSERT_TRUE(player) << player.error();
    ASSERT_TRUE(waitForMutings(1)) << "the player's stream should start muting";

    const Status status = guard.status();
    EXPECT_TRUE(status.muting);
    EXPECT_EQ(status.mutedFor, std::vector<std::string>{"quicklook"});
    EXPECT_EQ(status.playingPIDs, std::vector<std::int32_t>{std::int32_t(*player)});
    EXPECT_TRUE(status.outputChosen);
    EXPECT_TRUE(status.output.has_value());
    EXPECT_EQ(status.mutedCount, 1);
    ASSERT_TRUE(status.lastStartedISO);
    EXPECT_EQ(status.lastStartedISO->back(), 'Z');
    // The status names the clip only by a digest of its path.
    const auto pathFile = TestRun::home() / "path.txt";
    { std::ofstream(pathFile) << clip.string(); }
    const std::string digest = sha256sum(pathFile);
    ASSERT_EQ(digest.size(), 64u);
    EXPECT_EQ(status.clip, "clip-" + digest.substr(0, 12) + ".flac");
    EXPECT_TRUE(PlaybackGuard::snapshot().externalSince.has_value());

    // The layer sees the player as one running process on the null sink.
    const auto processes = fixture.outputs->playingProcesses();
    ASSERT_TRUE(processes);
    ASSERT_EQ(processes->size(), 1u);
    EXPECT_TRUE((*processes)[0].applicationName == "paplay" || (*processes)[0].binary == "paplay");
    EXPECT_EQ((*processes)[0].pid, *player);
    EXPECT_TRUE((*processes)[0].runsOutput);

    test::PrivateSoundServer::terminate(*player);
    ASSERT_TRUE(waitForMutings(2)) << "the end of playback should end muting";
    EXPECT_EQ(mutings, (std::vector<bool>{true, false}));
    const Status after = guard.status();
    EXPECT_FALSE(after.muting);
    EXPECT_TRUE(after.playingPIDs.empty());
    EXPECT_EQ(after.clip, status.clip) << "the last episode's clip is kept";
    EXPECT_EQ(after.lastStartedISO, status.lastStartedISO);
    EXPECT_FALSE(PlaybackGuard::snapshot().externalSince.has_value());
    EXPECT_EQ(PlaybackGuard::snapshot().externalIntervals.size(), 1u);
    const auto messages = capture.systemMessages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Playback ended; listening again"), messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "System output reference unavailable; using Quick Look running-output fallback"),
              messages.end());

    fixture.made.reset();
    MainActor::install(nullptr);
}

// The output tap of the real server with every block wrapped, so that the test hears what the
// guard's tap hands on to the echo guard: the loudest sample since the last `clear`.
class HeardOutputTap final : public audio::OutputTapHardware {
public:
    explicit HeardOutputTap(std::unique_ptr<audio::OutputTapHardware> real) : real_(std::move(real)) {}

    std::expected<audio::TapID, audio::OSStatus> createTap(const std::string& name) override { return real_->createTap(name); }
    std::expected<audio::StreamFormat, audio::OSStatus> tapFormat(audio::TapID tap) override { return real_->tapFormat(tap); }
    std::expected<audio::IOProcID, audio::OSStatus> createTapIOProc(audio::TapID tap, audio::IOBlock block) override {
        return real_->createTapIOProc(tap, [this, block = std::move(block)](std::span<const audio::InputBuffer> buffers,
                                                                            const audio::TimeStamp& stamp) {
            float loudest = 0;
            for (const auto& buffer : buffers) {
                const auto* values = static_cast<const float*>(buffer.data);
                for (std::size_t i = 0; values && i < buffer.byteSize / sizeof(float); ++i) {
                    loudest = std::max(loudest, std::abs(values[i]));
                }
            }
            {
                std::lock_guard guard(mutex_);
                peak_ = std::max(peak_, loudest);
            }
            block(buffers, stamp);
        });
    }
    audio::OSStatus startTap(audio::TapID tap, audio::IOProcID proc) override { return real_->startTap(tap, proc); }
    audio::OSStatus stopTap(audio::TapID tap, audio::IOProcID proc) override { return real_->stopTap(tap, proc); }
    audio::OSStatus destroyTapIOProc(audio::TapID tap, audio::IOProcID proc) override {
        return real_->destroyTapIOProc(tap, proc);
    }
    audio::OSStatus destroyTap(audio::TapID tap) override { return real_->destroyTap(tap); }
    audio::OSStatus setTapPace(audio::TapID tap, audio::IOProcID proc, audio::TapPace pace) override {
        return real_->setTapPace(tap, proc, pace);
    }
    bool isTapRunning(audio::TapID tap, audio::IOProcID proc) override { return real_->isTapRunning(tap, proc); }

    float peak() const {
        std::lock_guard guard(mutex_);
        return peak_;
    }
    void clear() {
        std::lock_guard guard(mutex_);
        peak_ = 0;
    }

private:
    std::unique_ptr<audio::OutputTapHardware> real_;
    mutable std::mutex mutex_;
    float peak_ = 0;
};

// A desktop's sound server restarts after an update: gone for a moment, back on the same socket.
// The echo guard's tap hears what the computer plays again once the server answers, without
// waiting for anything but the server's own notice, and the log says so.
TEST(QuickLookPlaybackGuardPlayback, TheEchoGuardsTapHearsThePlaybackAgainAfterTheSoundServerRestarted) {
    clearPlaybackState();
    auto server = test::PrivateSoundServer::start();
    if (!server) GTEST_SKIP() << server.error();
    const auto main = installedMainActor();

    GuardFixture fixture{(*server)->address(), &Clock::system()};
    auto heard = std::make_shared<HeardOutputTap>(audio::makeSoundServerOutputTap((*server)->address()));
    fixture.environment.tapHardware = heard;
    Log::Capture capture;
    fixture.guard().start();

    constexpr unsigned rate = 44'100;
    std::vector<float> tone(rate * 3 / 10);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * float(std::sin(double(i) * 0.06));
    // Each try plays the tone once, in real time: the tap may not be open yet when one plays.
    const auto heardTheTone = [&] {
        return test::eventually([&] {
            EXPECT_TRUE((*server)->play(tone, 1, rate));
            return heard->peak() > 0.4f;
        });
    };
    ASSERT_TRUE(heardTheTone()) << "the tap hears the computer's playback";

    (*server)->stopDaemon();
    ASSERT_TRUE((*server)->startAgain());
    heard->clear();
    EXPECT_TRUE(heardTheTone()) << "the tap hears the computer's playback again after the restart";
    const auto lines = capture.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[Burlix] Sound server answers again; reopened the system output tap"),
              1);

    fixture.made.reset();
    MainActor::install(nullptr);
}

}  // namespace
}  // namespace quick_look_playback_guard_tests
}  // namespace burlix
