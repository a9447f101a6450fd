// "restoreTags" through the dispatch: the clip library and the snapshot folder of the test home,
// real tagged clips, attributes checked with getfattr.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/app/BurlixControlServer.h"
#include "Burlix/app/JournalRecovery.h"
#include "Burlix/clips/ClipMetadataSync.h"
#include "Burlix/clips/FinderTags.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/FLACWriter.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/XAttr.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"
#include "tests/support/ExecutorPump.h"
#include "tests/support/InstalledClipLocks.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace clip_maintenance_commands_tests {
namespace {

namespace fs = std::filesystem;

constexpr const char* tagsName = FinderTags::attributeName;

// The tag attribute as getfattr shows it, read by the tool rather than by the code under test.
std::string tagsOnDisk(const fs::path& clip) {
    return test::runTool("getfattr --absolute-names -e base64 -n 'user." + std::string(tagsName) + "' " +
                         test::quoted(clip) + " 2>/dev/null | grep '^user'")
        .output;
}

class RestoreTagsCommand : public ::testing::Test {
protected:
    void SetUp() override {
        JournalRecovery::isReady = true;
        JournalRecovery::isQuitting = false;
        MainActor::install(pump_);
        fs::create_directories(TestRun::documents());
        test::requireUserXattrs(TestRun::documents());
    }
    void TearDown() override { MainActor::install(nullptr); }

    // Sends one line and pumps the main actor until its reply came.
    json::Value ask(const std::string& line) {
        std::optional<json::Value> reply;
        BurlixControlServer::handle(line, nullptr, BurlixControlServer::Completion([&reply](std::optional<json::Value> given) {
                                        reply = given.value_or(json::Value(nullptr));
                                    }));
        pump_->pumpUntil([&] { return reply.has_value(); });
        return *reply;
    }
    static std::string line(json::Value request) {
        request["cmd"] = "restoreTags";
        return request.dump();
    }

    // A clip in the library: FLAC audio, a sidecar, a Red tag and a "note".
    fs::path addClip(const std::string& name) {
        const fs::path clip = CaptureLayout::defaultClipsRoot() / "2026-12-12" / name;
        fs::create_directories(CaptureLayout::metadataURL(clip).parent_path());
        EXPECT_TRUE(FLACWriter::writeMono(test::clickSamples(4410), 44100, clip));
        test::writeFile(CaptureLayout::metadataURL(clip), nlohmann::json{{"sound", "pop"}}.dump());
        EXPECT_TRUE(FinderTags::write({{"Red", 6}}, clip));
        EXPECT_TRUE(XAttr::set(clip, "note", "kept"));
        return clip;
    }

    std::shared_ptr<test::ExecutorPump> pump_ = std::make_shared<test::ExecutorPump>();
    test::InstalledClipLocks locks_;
};

TEST_F(RestoreTagsCommand, WithoutASnapshotPathTheSnapshotFolderIsListedSorted) {
    const fs::path folder = ClipMetadataSync::snapshotFolder();
    const std::string prefix = "snapshot: a path; in " + folder.string() + ": ";
    for (const std::string request : {R"({"cmd":"restoreTags"})", R"({"cmd":"restoreTags","snapshot":5})"}) {
        EXPECT_EQ(ask(request), BurlixControlServer::failure(prefix)) << "no folder yet: " << request;
    }
    fs::create_directories(folder);
    test::writeFile(folder / "flac-metadata-xattrs-B.json", "{}");
    test::writeFile(folder / "flac-metadata-xattrs-A.json", "{}");
    EXPECT_EQ(ask(R"({"cmd":"restoreTags","apply":true})"),
              BurlixControlServer::failure(prefix + "flac-metadata-xattrs-A.json, flac-metadata-xattrs-B.json"));
}

TEST_F(RestoreTagsCommand, ComparesAndOnlyWithApplyPutsBackWhatAClipLacks) {
    const fs::path lost = addClip("pop 1.flac");
    const fs::path noteless = addClip("pop 2.flac");
    const fs::path retagged = addClip("pop 3.flac");
    const fs::path deleted = addClip("pop 4.flac");
    const std::string redTags = tagsOnDisk(lost);
    ASSERT_NE(redTags, "");
    const auto snapshot = ClipMetadataSync::writeSnapshot({lost, noteless, retagged, deleted},
                                                          CaptureLayout::defaultClipsRoot(),
                                                          ClipMetadataSync::snapshotFolder());
    ASSERT_TRUE(snapshot);

    test::runTool("setfattr -x 'user." + std::string(tagsName) + "' " + test::quoted(lost));
    ASSERT_EQ(tagsOnDisk(lost), "");
    ASSERT_TRUE(XAttr::remove(noteless, "note"));
    ASSERT_TRUE(FinderTags::write({{"Green", 2}}, retagged));
    const std::string greenTags = tagsOnDisk(retagged);
    fs::remove(deleted);

    const std::string path = snapshot->string();
    struct Case {
        std::string what;
        json::Value request;
        json::Value reply;
    };
    auto counts = [](bool applied, int differing, int restored, int failed) {
        return json::Value{{"ok", failed == 0}, {"applied", applied}, {"differing", differing},
                           {"restored", restored},  {"missing", 1},     {"failed", failed}};
    };
    const std::vector<Case> cases = {
        {"a dry run", {{"snapshot", path}}, counts(false, 3, 0, 0)},
        {"apply that is not a Boolean, tags only as 1", {{"snapshot", path}, {"apply", "yes"}, {"tagsOnly", 1}},
         counts(false, 2, 0, 0)},
        // Another tag on a clip is never overwritten: that clip fails.
        {"tags only, the path under ~",
         {{"snapshot", TestRun::abbreviatingWithTilde(*snapshot)}, {"apply", true}, {"tagsOnly", true}},
         counts(true, 2, 1, 1)},
        {"everything, apply as 1", {{"snapshot", path}, {"apply", 1}}, counts(true, 2, 1, 1)},
        {"again", {{"snapshot", path}, {"apply", true}, {"tagsOnly", false}}, counts(true, 1, 0, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ask(line(c.request)), c.reply);
        if (c.what == "a dry run") {
            EXPECT_EQ(tagsOnDisk(lost), "") << "a dry run writes nothing";
            EXPECT_FALSE(XAttr::get(noteless, "note"));
        }
        if (c.what.starts_with("tags only,")) {
            EXPECT_EQ(tagsOnDisk(lost), redTags) << "the removed tags are back";
            EXPECT_FALSE(XAttr::get(noteless, "note")) << "only the tags were asked for";
        }
    }
    EXPECT_EQ(*XAttr::get(noteless, "note"), "kept");
    EXPECT_EQ(tagsOnDisk(retagged), greenTags);
    EXPECT_FALSE(fs::exists(deleted));
}

TEST_F(RestoreTagsCommand, ASnapshotThatCannotBeReadFailsAsAWhole) {
    addClip("pop 1.flac");
    const fs::path folder = ClipMetadataSync::snapshotFolder();
    fs::create_directories(folder / "a folder");
    test::writeFile(folder / "not json.json", "{\"clips\": [");
    test::writeFile(folder / "outside.json", R"({"clips":[{"path":"../elsewhere.flac","xattrs":{}}]})");
    for (const fs::path& snapshot : {folder / "missing.json", folder / "a folder", folder / "not json.json",
                                     folder / "outside.json"}) {
        EXPECT_EQ(ask(line({{"snapshot", snapshot.string()}, {"apply", true}})),
                  BurlixControlServer::failure("couldn't read that snapshot"))
            << snapshot;
    }
}

}  // namespace
}  // namespace clip_maintenance_commands_tests
}  // namespace burlix
