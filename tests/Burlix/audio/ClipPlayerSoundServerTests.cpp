// The clip player against a private sound server: a clip sounds as one playback stream while it
// plays and leaves none behind, whether stopped or played to its end; the speakers' monitor hears
// the clip's samples; a file that is not audio makes no player; stopping is safe at any time,
// twice included; without a server nothing plays.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Burlix/review/ClipPlayback.h"
#include "Platform/Audio.h"
#include "Platform/AudioFile.h"
#include "support/PrivateSoundServer.h"
#include "support/TestSupport.h"

namespace burlix {
namespace clip_player_sound_server_tests {
namespace {

namespace fs = std::filesystem;

class ClipPlayerOnASoundServer : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = test::PrivateSoundServer::start();
        if (!started) GTEST_SKIP() << started.error();
        server = std::move(*started);
        // The player finds the server the way the program does: through the environment.
        if (const char* before = std::getenv("PULSE_SERVER")) savedServer = before;
        ::setenv("PULSE_SERVER", server->address().c_str(), 1);
    }
    void TearDown() override {
        if (savedServer) ::setenv("PULSE_SERVER", savedServer->c_str(), 1); else ::unsetenv("PULSE_SERVER");
    }

    // A quiet tone of `seconds` (peak `amplitude`) as a 24-bit FLAC clip.
    fs::path clip(const std::string& name, double seconds, float amplitude = 0.1f) {
        const fs::path file = temp / name;
        std::vector<float> tone(static_cast<std::size_t>(44'100 * seconds));
        for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = amplitude * static_cast<float>(std::sin(double(i) * 0.06));
        EXPECT_TRUE(AudioFile::write(file, tone, 44'100, 1, AudioFile::Format::flac24));
        return file;
    }
    // The playback streams the server has now, by index.
    std::vector<std::string> streams() {
        const std::optional<std::string> listed = server->pactl({"list", "short", "sink-inputs"});
        EXPECT_TRUE(listed);
        std::vector<std::string> indexes;
        const std::string text = listed.value_or("");
        for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            indexes.push_back(text.substr(start, text.find('\t', start) - start));
        }
        return indexes;
    }
    int sinkInputs() { return static_cast<int>(streams().size()); }
    test::TempDir temp{"clip-player"};
    std::unique_ptr<test::PrivateSoundServer> server;
    std::optional<std::string> savedServer;
};

TEST_F(ClipPlayerOnASoundServer, OneStreamWhilePlayingNoneAfterStopOrTheEnd) {
    auto player = ClipPlayer::make(clip("long.flac", 20));
    ASSERT_NE(player, nullptr);
    EXPECT_NEAR(player->duration(), 20, 1e-6);
    EXPECT_FALSE(player->isPlaying());
    EXPECT_EQ(player->currentTime(), 0);

    ASSERT_TRUE(player->play());
    EXPECT_TRUE(player->isPlaying());
    ASSERT_TRUE(test::eventually([&] { return sinkInputs() == 1; }));
    const std::string first = streams().at(0);
    EXPECT_GE(player->currentTime(), 0);
    EXPECT_LE(player->currentTime(), player->duration());

    // Playing again starts over: the first stream gives way to one new one.
    ASSERT_TRUE(player->play());
    EXPECT_TRUE(test::eventually([&] {
        const std::vector<std::string> now = streams();
        return now.size() == 1 && now[0] != first;
    }));

    // Stopped, twice: the stream goes and the player says so at once.
    player->stop();
    player->stop();
    EXPECT_FALSE(player->isPlaying());
    EXPECT_EQ(player->currentTime(), 0);
    EXPECT_TRUE(test::eventually([&] { return sinkInputs() == 0; }));

    // A short clip played to its end ends by itself.
    auto brief = ClipPlayer::make(clip("brief.flac", 0.2));
    ASSERT_NE(brief, nullptr);
    ASSERT_TRUE(brief->play());
    EXPECT_TRUE(test::eventually([&] { return !brief->isPlaying(); }));
    EXPECT_TRUE(test::eventually([&] { return sinkInputs() == 0; }));
    brief->stop();
    EXPECT_FALSE(brief->isPlaying());

    // A player dropped while it sounds takes its stream with it.
    ASSERT_TRUE(player->play());
    ASSERT_TRUE(test::eventually([&] { return sinkInputs() == 1; }));
    player.reset();
    EXPECT_TRUE(test::eventually([&] { return sinkInputs() == 0; }));
}

TEST_F(ClipPlayerOnASoundServer, TheSpeakersMonitorHearsTheClip) {
    const auto hardware = audio::makeSoundServerOutputTap(server->address());
    const auto tap = hardware->createTap("listener");
    ASSERT_TRUE(tap) << tap.error();
    std::mutex mutex;
    float loudest = 0;  // guarded by mutex
    const auto proc = hardware->createTapIOProc(*tap, [&](std::span<const audio::InputBuffer> buffers, const audio::TimeStamp&) {
        std::lock_guard guard(mutex);
        for (const audio::InputBuffer& buffer : buffers) {
            if (buffer.data == nullptr) continue;
            const auto* values = static_cast<const float*>(buffer.data);
            for (std::size_t i = 0; i < buffer.byteSize / sizeof(float); ++i) loudest = std::max(loudest, std::abs(values[i]));
        }
    });
    ASSERT_TRUE(proc);
    ASSERT_EQ(hardware->startTap(*tap, *proc), 0);
    const auto heard = [&] {
        std::lock_guard guard(mutex);
        return loudest;
    };

    auto player = ClipPlayer::make(clip("tone.flac", 1.5, 0.4f));
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(heard(), 0.0f) << "silence before the clip";
    ASSERT_TRUE(player->play());
    EXPECT_TRUE(test::eventually([&] { return heard() > 0.3f; })) << "the tone's own level reaches the monitor";
    EXPECT_LE(heard(), 0.41f);
    EXPECT_TRUE(test::eventually([&] { return player->currentTime() > 0; })) << "the server's clock runs";
    EXPECT_LE(player->currentTime(), player->duration());
    player->stop();
    EXPECT_EQ(hardware->stopTap(*tap, *proc), 0);
    EXPECT_EQ(hardware->destroyTapIOProc(*tap, *proc), 0);
    EXPECT_EQ(hardware->destroyTap(*tap), 0);
}

TEST(ClipPlayerWithoutASoundServer, MakesAPlayerThatDoesNotPlay) {
    test::TempDir temp{"clip-player-no-server"};
    const fs::path file = temp / "tone.flac";
    ASSERT_TRUE(AudioFile::write(file, std::vector<float>(4'410, 0.1f), 44'100, 1, AudioFile::Format::flac24));
    const char* before = std::getenv("PULSE_SERVER");
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("PULSE_SERVER", ("unix:" + (temp / "nobody-listens").string()).c_str(), 1);
    auto player = ClipPlayer::make(file);
    ASSERT_NE(player, nullptr);
    EXPECT_FALSE(player->play());
    EXPECT_FALSE(player->isPlaying());
    EXPECT_EQ(player->currentTime(), 0);
    player->stop();
    if (saved) ::setenv("PULSE_SERVER", saved->c_str(), 1); else ::unsetenv("PULSE_SERVER");
}

TEST_F(ClipPlayerOnASoundServer, AFileThatIsNotAudioMakesNoPlayer) {
    test::writeFile(temp / "not-audio.flac", "fLaC but nothing after");
    test::writeFile(temp / "empty.flac", "");
    for (const fs::path& file : {temp / "not-audio.flac", temp / "empty.flac", temp / "missing.flac", fs::path(temp.path())}) {
        EXPECT_EQ(ClipPlayer::make(file), nullptr) << file;
    }
    EXPECT_EQ(sinkInputs(), 0);
}

// A desktop's sound server restarts after an update: the clip that was playing ends with it (the
// player says so), and the next play, once the server answers, sounds again.
TEST_F(ClipPlayerOnASoundServer, AfterTheSoundServerRestartedTheNextPlaySounds) {
    auto player = ClipPlayer::make(clip("long.flac", 20));
    ASSERT_NE(player, nullptr);
    ASSERT_TRUE(player->play());
    ASSERT_TRUE(test::eventually([&] { return sinkInputs() == 1; }));

    server->stopDaemon();
    EXPECT_TRUE(test::eventually([&] { return !player->isPlaying(); })) << "the stream ended with the server";
    ASSERT_TRUE(server->startAgain());
    ASSERT_TRUE(player->play());
    EXPECT_TRUE(player->isPlaying());
    EXPECT_TRUE(test::eventually([&] { return sinkInputs() == 1; })) << "the clip sounds on the restarted server";
    player->stop();
}

}  // namespace
}  // namespace clip_player_sound_server_tests
}  // namespace burlix
