// The running program keeps a clip's embedded metadata in step: with "flacMetadataSync" on, a clip
// in the clips folder that another program retags (its tag attribute written) is rewritten once,
// its sidecar records that one rewrite and the retag in its tag history, and its FLAC comments
// carry the tag.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/clips/FinderTags.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/FLACWriter.h"
#include "tests/Burlix/app/RunningProgram.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"
#include "tests/support/ControlClient.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace metadata_sync_program_tests {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

Json reply(test::ControlClient& client, std::string_view command) {
    const auto line = client.request(std::string(R"({"cmd":")") + std::string(command) + "\"}");
    if (!line) return Json();
    return Json::parse(*line, nullptr, false);
}

Json sidecarOf(const fs::path& clip) {
    return Json::parse(test::readFile(CaptureLayout::metadataURL(clip)), nullptr, false);
}

std::size_t rewritesOf(const fs::path& clip) {
    const Json sidecar = sidecarOf(clip);
    return sidecar.is_object() ? sidecar.value("metadataRewrites", Json::array()).size() : 0;
}

TEST(MetadataSyncProgram, AClipRetaggedOutsideTheProgramIsRewrittenOnce) {
    test::TempDir home("metadata-sync-program");
    test::requireUserXattrs(home.path());
    fs::create_directories(home / ".config" / "burlix");
    test::writeFile(home / ".config" / "burlix" / "defaults.json", R"({"flacMetadataSync":true})");
    const fs::path clip = home / "Documents" / "Roviro Clips" / "2026-12-12" / "pop 1.flac";
    fs::create_directories(CaptureLayout::metadataURL(clip).parent_path());
    ASSERT_TRUE(FLACWriter::writeMono(test::clickSamples(22050), 44100, clip));
    test::writeFile(CaptureLayout::metadataURL(clip),
                    Json{{"detectionID", "6F9619FF-8B86-4011-B42D-00C04FC964FF"}, {"sound", "pop"}}.dump());
    const std::string audio =
        test::runTool("flac -s -d -c --force-raw-format --endian=little --sign=signed " + test::quoted(clip) + " | sha256sum")
            .output;

    test::RunningProgram program({}, home.path());
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.waitForLine("Control socket listening")) << program.err();
    test::ControlClient client(program.socketPath());
    // The clip folder's watch starts in the background; the retag must come after it.
    bool watching = false;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !watching && std::chrono::steady_clock::now() < deadline;) {
        watching = reply(client, "status").value("clipWatcher", Json::object()).value("running", false);
    }
    ASSERT_TRUE(watching) << program.err();

    ASSERT_TRUE(FinderTags::write({{"Red", 6}}, clip));
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         rewritesOf(clip) == 0 && std::chrono::steady_clock::now() < deadline;) {
        // The rewrite runs on the program's own queues; ask again once it had a moment.
        (void)reply(client, "cpu");
    }
    ASSERT_EQ(rewritesOf(clip), 1u) << program.err();

    // The quit drains whatever the rewrite's own file events asked for: still one rewrite.
    EXPECT_EQ(reply(client, "quit"), (Json{{"ok", true}}));
    EXPECT_EQ(program.waitForExit(std::chrono::seconds(30)), 0) << program.err();
    EXPECT_EQ(rewritesOf(clip), 1u) << sidecarOf(clip).dump();
    const std::vector<std::string> tags = test::metaflacTags(clip);
    EXPECT_NE(std::ranges::find(tags, "BURLIX_VERDICT_TAGS=Red"), tags.end()) << testing::PrintToString(tags);
    EXPECT_TRUE(test::flacAccepts(clip));
    EXPECT_EQ(test::runTool("flac -s -d -c --force-raw-format --endian=little --sign=signed " + test::quoted(clip) +
                            " | sha256sum")
                  .output,
              audio);
    EXPECT_EQ(FinderTags::readChecked(clip), (std::vector<FinderTags::Tag>{{"Red", 6}}));
    // The folder watch saw the retag: the tag history holds it as a change made outside.
    const Json history = sidecarOf(clip).value("tagHistory", Json::array());
    const auto seen = std::ranges::find_if(history, [](const Json& entry) {
        return entry.value("source", "") == "finder" && entry.value("tags", Json::array()) == Json::array({"Red"});
    });
    EXPECT_NE(seen, history.end()) << history.dump();
}

}  // namespace
}  // namespace metadata_sync_program_tests
}  // namespace burlix
