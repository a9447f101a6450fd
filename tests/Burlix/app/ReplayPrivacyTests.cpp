#include "Burlix/app/ReplayPrivacy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace burlix {
namespace replay_privacy_tests {
namespace {

std::string printed(const std::vector<std::string>& arguments, std::optional<std::int32_t>& status) {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    status = ReplayPrivacyCommand::run(arguments, out);
    std::fclose(out);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

TEST(ReplayPrivacyCommand, AnswersOnlyItsTwoExactArgumentLists) {
    struct Case {
        std::vector<std::string> arguments;
        bool answers;
    };
    const std::vector<Case> cases{
        {{"--replay-privacy-version"}, true},
        {{"--dump-frames", "--replay-privacy-version", "--help"}, true},
        {{}, false},
        {{"--replay-privacy-version", "--help"}, false},
        {{"--replay-privacy-version", "--replay-privacy-version"}, false},
        {{"--dump-frames", "--help", "--replay-privacy-version"}, false},
        {{"--dump-frames", "--replay-privacy-version", "--help", "x"}, false},
        {{"--dump-frames", "--replay-privacy-version"}, false},
        {{"--Replay-Privacy-Version"}, false},
        {{"--replay-privacy-version "}, false},
    };
    for (const auto& testCase : cases) {
        std::optional<std::int32_t> status;
        const auto text = printed(testCase.arguments, status);
        if (testCase.answers) {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(text, "burlix-replay-privacy-v1\n");
        } else {
            EXPECT_EQ(status, std::nullopt) << testCase.arguments.size();
            EXPECT_EQ(text, "");
        }
    }
}

TEST(ReplayLabelOutput, RefusedLabelsBecomeTheirPosition) {
    struct Case {
        std::vector<std::string> labels;
        std::vector<std::string> shown;
    };
    const std::string longLabel = "a" + std::string(64, 'b');  // 65 characters
    const std::vector<Case> cases{
        {{}, {}},
        {{"pop", "a label", "hiss"}, {"pop", "label#2", "hiss"}},
        {{longLabel, "a" + std::string(63, 'b')}, {"label#1", "a" + std::string(63, 'b')}},
        {{"Pop", "9pop", "", "cluck_2", "tut-tut"}, {"label#1", "label#2", "label#3", "cluck_2", "tut-tut"}},
        {{"../etc", "pop/x", "pöp"}, {"label#1", "label#2", "label#3"}},
        {{"pop", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f", "x2024-05-01t10-00-00"},
         {"pop", "label#2", "label#3"}},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(ReplayLabelOutput::labels(testCase.labels), testCase.shown);
    }
}

class ReplayClipIdentityTest : public ::testing::Test {
protected:
    test::TempDir folder{"replay-identity"};

    std::filesystem::path clipWithSidecar(const std::string& name, const std::string& sidecar) {
        std::filesystem::create_directories(folder / ".metadata");
        test::writeFile(folder / name, "not audio");
        test::writeFile(folder.path() / ".metadata" / (std::filesystem::path(name).stem().string() + ".json"),
                        sidecar);
        return folder / name;
    }

    std::filesystem::path sidecarOf(const std::filesystem::path& clip) {
        return folder.path() / ".metadata" / (clip.stem().string() + ".json");
    }
};

TEST_F(ReplayClipIdentityTest, SidecarDetectionIDsComeOutUpperCase) {
    const std::string lower = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f";
    const std::string upper = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    const std::string other = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
    struct Case {
        std::string sidecar;
        std::optional<std::string> clipID;  // nothing: the hashed path
    };
    const std::vector<Case> cases{
        {R"({"detectionID":")" + lower + R"("})", upper},
        {R"({"detectionID":"nope","detection":{"id":")" + other + R"("}})", other},
        {R"({"detectionID":")" + upper + R"(","detection":{"id":")" + other + R"("}})", upper},
        {R"({"detectionID":17,"detection":{"id":")" + lower + R"("}})", upper},
        {R"({"detection":{"id":"E621E1F8C36C495A93FC0C247A3E6E5F"}})", std::nullopt},
        {R"({"detection":")" + upper + R"("})", std::nullopt},
        {R"({"id":")" + upper + R"("})", std::nullopt},
        {R"([{"detectionID":")" + upper + R"("}])", std::nullopt},
        {R"({"detectionID":")" + upper, std::nullopt},
        {"", std::nullopt},
    };
    int index = 0;
    for (const auto& testCase : cases) {
        const auto clip = clipWithSidecar("clip " + std::to_string(++index) + ".flac", testCase.sidecar);
        const ReplayClipIdentity identity(clip, index);
        EXPECT_EQ(identity.argumentIndex, index);
        if (testCase.clipID) {
            EXPECT_EQ(identity.clipID, *testCase.clipID) << testCase.sidecar;
        } else {
            // The same as for the clip with no sidecar at all.
            std::filesystem::remove(sidecarOf(clip));
            EXPECT_EQ(identity.clipID, ReplayClipIdentity(clip, index).clipID) << testCase.sidecar;
            EXPECT_EQ(identity.clipID.size(), 17u);
            EXPECT_EQ(identity.clipID.rfind("clip-", 0), 0u);
        }
    }
}

TEST_F(ReplayClipIdentityTest, WithoutSidecarTheIDHashesThePathOnly) {
    // The first six bytes of the SHA-256 of the path text.
    EXPECT_EQ(ReplayClipIdentity("/clips/a pop.flac", 1).clipID, "clip-7ef7c300db8f");
    EXPECT_EQ(ReplayClipIdentity("/clips/b.flac", 2).clipID, "clip-216e0ce5238a");

    const ReplayClipIdentity first("/clips/b.flac", 1);
    const ReplayClipIdentity second("/clips/b.flac", 4);
    EXPECT_EQ(first.clipID, second.clipID);
    EXPECT_EQ(first.text(), "#1 clip-216e0ce5238a");
    EXPECT_EQ(second.text(), "#4 clip-216e0ce5238a");

    // A folder where the sidecar would be, or a file too large to be a sidecar, is no sidecar.
    std::filesystem::create_directories(folder.path() / ".metadata" / "c.json");
    EXPECT_EQ(ReplayClipIdentity(folder / "c.flac", 1).clipID.rfind("clip-", 0), 0u);
}

TEST_F(ReplayClipIdentityTest, ReadFailureLineNamesNoPath) {
    const auto clip = clipWithSidecar("secret name.flac", R"({"detectionID":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f"})");
    const ReplayClipIdentity identity(clip, 3);
    const std::string expected = "#3 E621E1F8-C36C-495A-93FC-0C247A3E6E5F: couldn't read clip\n";
    EXPECT_EQ(identity.readFailureLine(), expected);

    std::array<int, 2> ends{};
    ASSERT_EQ(::pipe(ends.data()), 0);
    identity.reportReadFailure(ends[1]);
    ::close(ends[1]);
    std::string received(256, '\0');
    const auto count = ::read(ends[0], received.data(), received.size());
    ::close(ends[0]);
    ASSERT_GT(count, 0);
    received.resize(static_cast<std::size_t>(count));
    EXPECT_EQ(received, expected);

    const auto hashed = ReplayClipIdentity(folder / "other secret.flac", 2).readFailureLine();
    EXPECT_EQ(hashed.find("secret"), std::string::npos);
    EXPECT_EQ(hashed.find('/'), std::string::npos);
}

}  // namespace
}  // namespace replay_privacy_tests
}  // namespace burlix
