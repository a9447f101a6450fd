// The running program transcribes what it saves: a pop heard through a private sound server
// becomes a clip whose sidecar holds the transcript an OpenAI stand-in on a loopback server gave,
// tagged "Speech" and commented with it; and a speech sample left waiting in ".pending" before
// the launch is published by it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/AudioFile.h"
#include "Platform/Process.h"
#include "tests/Burlix/app/ListeningProgram.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TestSupport.h"

namespace burlix::TranscriptionProgramTests_tests {

using test::ListeningProgram;

// A shell pipeline's standard output (jq, getfattr, plistutil); empty when it failed.
std::string shell(const std::string& command) {
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string text;
    char buffer[512];
    for (std::size_t count; (count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, count);
    return ::pclose(pipe) == 0 ? text : std::string();
}

TEST(TranscriptionProgram, ASavedClipGetsTheTranscriptItsTagAndItsComment) {
    ListeningProgram road("transcription");
    if (!road.skip.empty()) GTEST_SKIP() << road.skip;
    test::LoopbackHttpServer openAI([](const test::LoopbackHttpServer::Received& request) {
        if (request.target != "/v1/audio/transcriptions") return test::LoopbackHttpServer::Reply{.status = 404};
        return test::LoopbackHttpServer::Reply{.body = R"({"text":" hello there\n"})"};
    });
    // A speech sample that a run before this one left waiting.
    const auto samples = road.home.path() / "Documents/Roviro Warehouse/2026-01-01/Speech Samples";
    std::filesystem::create_directories(samples / ".pending/.metadata");
    ASSERT_TRUE(AudioFile::write(samples / ".pending/s.flac", std::vector<float>(4410, 0.01f), 44100, 1,
                                 AudioFile::Format::flac24));
    test::writeFile(samples / ".pending/.metadata/s.json", "{}");

    ASSERT_NO_FATAL_FAILURE(road.listen("Verdicts", {{"openAIBaseURL", openAI.url()}}, {"OPENAI_API_KEY=sk-end-to-end"}));
    const auto root = road.home.path() / "Documents/Roviro Clips";
    // The pop's clip first: fed again only when the program dropped the pop's audio.
    test::FedSound fed = road.feedUntilHeard([&] { return !test::clipsUnder(root).empty(); });
    std::jthread feeder = std::move(fed.feeder);
    std::string transcript;
    std::filesystem::path clip;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         transcript.empty() && std::chrono::steady_clock::now() < deadline;) {
        const auto clips = test::clipsUnder(root);
        if (!clips.empty()) {
            clip = clips[0];
            transcript = shell("jq -r '.transcript // empty' '" + CaptureLayout::metadataURL(clip).string() + "'");
        }
        if (transcript.empty()) road.program->readFor(test::ListeningProgram::pause);
    }
    feeder.request_stop();
    feeder.join();
    ASSERT_EQ(transcript, "hello there\n") << fed.drops << road.program->err();
    const auto received = openAI.received();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received[0].header("Authorization"), "Bearer sk-end-to-end");

    // Other tags and comments may come first (on a loaded machine the model can miss the pop, and
    // the clip is tagged "Disagree" with a comment saying so): wait for the transcript's own.
    std::string tags, comment;
    const auto transcribed = [&] {
        return tags.find("<string>Speech\n7</string>") != std::string::npos && comment.find("hello there") != std::string::npos;
    };
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !transcribed() && std::chrono::steady_clock::now() < deadline;) {
        tags = shell("getfattr --only-values -n 'user.com.apple.metadata:_kMDItemUserTags' '" + clip.string() +
                     "' 2>/dev/null | plistutil -i - -f xml");
        comment = shell("getfattr --only-values -n user.xdg.comment '" + clip.string() + "' 2>/dev/null");
        if (!transcribed()) road.program->readFor(test::ListeningProgram::pause);
    }
    EXPECT_NE(tags.find("<string>Speech\n7</string>"), std::string::npos) << tags;
    EXPECT_NE(comment.find("hello there"), std::string::npos) << comment << road.program->err();

    EXPECT_TRUE(std::filesystem::exists(samples / "s.flac")) << "the waiting sample is published at launch";
    EXPECT_TRUE(std::filesystem::exists(samples / ".metadata/s.json"));
    EXPECT_FALSE(std::filesystem::exists(samples / ".pending/s.flac"));
    road.quit();
    EXPECT_EQ(road.program->err().find("sk-end-to-end"), std::string::npos) << "the key is never logged";
}

}  // namespace burlix::TranscriptionProgramTests_tests
