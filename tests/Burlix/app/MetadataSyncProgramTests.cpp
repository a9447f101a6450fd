// The running program keeps a clip's embedded metadata in step: with "flacMetadataSync" on, a clip
// in the clips folder that another program retags (its tag attribute written) is rewritten once,
// its sidecar records that one rewrite and the retag in its tag history, and its FLAC comments
// carry the tag. The retag's observation is a journal intent: the quit makes it durable but does
// not wait for it to be applied, so the history entry is looked for across a second launch.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/clips/FinderTags.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/FLACWriter.h"
#include "tests/Burlix/app/ListeningProgram.h"
#include "tests/Burlix/app/RunningProgram.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"
#include "tests/support/ControlClient.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace metadata_sync_program_tests {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

using test::reply;

Json sidecarOf(const fs::path& clip) {
    return Json::parse(test::readFile(CaptureLayout::metadataURL(clip)), nullptr, false);
}

std::size_t rewritesOf(const fs::path& clip) {
    const Json sidecar = sidecarOf(clip);
    return sidecar.is_object() ? sidecar.value("metadataRewrites", Json::array()).size() : 0;
}

// The tag history's entries that record the retag to "Red" as a change made outside.
std::size_t finderRedEntries(const fs::path& clip) {
    const Json sidecar = sidecarOf(clip);
    if (!sidecar.is_object()) return 0;
    return static_cast<std::size_t>(std::ranges::count_if(sidecar.value("tagHistory", Json::array()), [](const Json& entry) {
        return entry.value("source", "") == "finder" && entry.value("tags", Json::array()) == Json::array({"Red"});
    }));
}

// Asks the program for its CPU figures until `done` holds or 30 s have passed: the work looked
// for runs on the program's own queues, and each answer gives it a moment.
bool waitUntil(test::ControlClient& client, const std::function<bool()>& done) {
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < deadline;) {
        if (done()) return true;
        (void)reply(client, "cpu");
    }
    return done();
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
    ASSERT_TRUE(waitUntil(client, [&] { return rewritesOf(clip) != 0; })) << program.err();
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

    // The folder watch saw the retag: its observation was applied before the quit or is still in
    // the journal, and then the next launch applies it. Either way the tag history holds the
    // retag as a change made outside, and the clip is not rewritten again.
    test::RunningProgram relaunched({}, home.path());
    ASSERT_TRUE(relaunched.started());
    ASSERT_TRUE(relaunched.waitForLine("Control socket listening")) << relaunched.err();
    test::ControlClient again(relaunched.socketPath());
    EXPECT_TRUE(waitUntil(again, [&] { return finderRedEntries(clip) != 0; }))
        << sidecarOf(clip).value("tagHistory", Json::array()).dump() << relaunched.err();
    EXPECT_EQ(reply(again, "quit"), (Json{{"ok", true}}));
    EXPECT_EQ(relaunched.waitForExit(std::chrono::seconds(30)), 0) << relaunched.err();
    EXPECT_GE(finderRedEntries(clip), 1u) << sidecarOf(clip).value("tagHistory", Json::array()).dump();
    EXPECT_EQ(rewritesOf(clip), 1u) << sidecarOf(clip).dump();
}

}  // namespace
}  // namespace metadata_sync_program_tests
}  // namespace burlix
