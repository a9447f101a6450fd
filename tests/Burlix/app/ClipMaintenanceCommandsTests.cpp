// "restoreTags" through the dispatch: the clip library and the snapshot folder of the test home,
// real tagged clips, attributes checked with getfattr.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/app/BurlixControlServer.h"
#include "Burlix/app/ClipMaintenanceCommands.h"
#include "Burlix/clips/ClipBackfill.h"
#include "Burlix/persistence/JournalRecovery.h"
#include "Burlix/clips/ClipMetadataSync.h"
#include "Burlix/clips/FinderTags.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/FLACWriter.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/XAttr.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"
#include "tests/support/CountingPublications.h"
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
        // The snapshot folder is the program's: other clip work in this process writes there too.
        std::error_code ignored;
        fs::remove_all(ClipMetadataSync::snapshotFolder(), ignored);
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


// "backfill" on a runner with scripted jobs: one running job, held at a gate, stands for any.
class BackfillCommand : public ::testing::Test {
protected:
    std::shared_ptr<ManualExecutor> main_ = std::make_shared<ManualExecutor>();
    test::CountingPublications counters_;
    std::promise<void> opened_;
    std::shared_future<void> gate_ = opened_.get_future().share();
    std::shared_ptr<ClipBackfill> runner_;

    void SetUp() override {
        MainActor::install(main_);
        ClipBackfill::Work work;
        work.horseSingles = [this](const fs::path&, const ClipBackfill::Progress&, const ClipBackfill::ShouldStop&) {
            gate_.wait();
            return ClipBackfill::MoveCounts{2, 0};
        };
        runner_ = ClipBackfill::make(std::move(work), counters_);
    }
    void TearDown() override {
        opened_.set_value();
        runner_->shutdown();
        runner_.reset();
        main_->runUntilIdle();
        ClipMaintenanceCommands::transcriptionHasKey = nullptr;
        ClipMaintenanceCommands::transcriptionModel = nullptr;
        MainActor::install(nullptr);
    }
    json::Value ask(const json::Value& request) { return ClipMaintenanceCommands::backfill(request, *runner_); }
};

TEST_F(BackfillCommand, ReportsStartsStopsAndRefuses) {
    const json::Value idle = ask({{"cmd", "backfill"}});
    EXPECT_EQ(idle["ok"], true);
    EXPECT_EQ(idle["running"], nullptr);
    ASSERT_EQ(idle["jobs"].size(), 15u);
    EXPECT_EQ(idle["jobs"][0], "trimExtendedHorse");
    EXPECT_EQ(idle["jobs"][14], "checkSpeechSamples");
    EXPECT_EQ(idle["status"], json::Value::object());

    const std::string names = "trimExtendedHorse, dedupeDoubles, transcribe, tagKorvath, modelUsage, horseSingles, "
                              "sequenceTags, trashBackground, recolorTags, speechSingles, retireOrange, removeSoundTags, "
                              "explainMissed, syncFLACMetadata, checkSpeechSamples";
    EXPECT_EQ(ask({{"cmd", "backfill"}, {"start", "HorseSingles"}}), BurlixControlServer::failure("unknown job; jobs: " + names));

    const json::Value started = ask({{"cmd", "backfill"}, {"start", "horseSingles"}});
    EXPECT_EQ(started["running"], "horseSingles") << "the reply already names the job it started";
    EXPECT_EQ(started["status"]["horseSingles"], "Scanning\u2026");

    // A stop and a start in one request: the job is asked to stop, and still runs until it notices.
    EXPECT_EQ(ask({{"cmd", "backfill"}, {"stop", true}, {"start", "transcribe"}}),
              BurlixControlServer::failure("horseSingles is running"));
    EXPECT_TRUE(runner_->stopping.value());
    opened_.set_value();
    opened_ = {};
    runner_->join();
    main_->runUntilIdle();
    const json::Value done = ask({{"cmd", "backfill"}});
    EXPECT_EQ(done["running"], nullptr);
    EXPECT_EQ(done["status"]["horseSingles"], "Stopped \u00B7 Moved 2 to Horse Singles");

    EXPECT_EQ(ask({{"cmd", "backfill"}, {"start", "explainMissed"}})["status"]["explainMissed"], "Not built yet");
}

TEST_F(BackfillCommand, TranscribeNeedsAKeyOnlyForAnOpenAIModel) {
    ClipMaintenanceCommands::transcriptionHasKey = [] { return false; };
    struct Row {
        const char* model;
        bool refused;
    };
    for (const Row row : {Row{"gpt-transcribe", true}, Row{"apple-speech", false}, Row{"apple-dictation", false}}) {
        SCOPED_TRACE(row.model);
        ClipMaintenanceCommands::transcriptionModel = [model = std::string(row.model)] { return model; };
        const json::Value reply = ask({{"cmd", "backfill"}, {"start", "transcribe"}});
        if (row.refused) {
            EXPECT_EQ(reply, BurlixControlServer::failure("no OpenAI key"));
        } else {
            EXPECT_EQ(reply["status"]["transcribe"], "Not built yet");
        }
    }
}

// "trim-extended-horse" on a runner whose trim job answers with scripted reports.
class TrimCommand : public ::testing::Test {
protected:
    std::shared_ptr<ManualExecutor> main_ = std::make_shared<ManualExecutor>();
    test::CountingPublications counters_;
    std::shared_ptr<ClipBackfill> runner_;
    std::vector<bool> runs_;  // dryRun of each run

    void SetUp() override {
        MainActor::install(main_);
        ClipBackfill::Work work;
        work.clips = [] { return fs::path("/clips"); };
        work.trimExtendedHorse = [this](const fs::path&, bool dryRun, bool, const ClipBackfill::ShouldStop&,
                                        const ClipBackfill::Progress&) {
            runs_.push_back(dryRun);
            ClipBackfill::Report report;
            report.id = "RUN-" + std::to_string(runs_.size());
            report.dryRun = dryRun;
            report.summary = "1 to trim";
            report.encoded = R"({"id":")" + report.id + R"(","clips":1})";
            return report;
        };
        runner_ = ClipBackfill::make(std::move(work), counters_);
    }
    void TearDown() override {
        runner_->shutdown();
        runner_.reset();
        main_->runUntilIdle();
        MainActor::install(nullptr);
    }
    json::Value ask(const json::Value& request) {
        std::optional<json::Value> reply;
        ClipMaintenanceCommands::trimExtendedHorse(request, *runner_, [&](json::Value answer) { reply = std::move(answer); });
        runner_->join();
        main_->runUntilIdle();
        return reply.value_or(json::Value());
    }
};

TEST_F(TrimCommand, ADryRunComesFirstAndOnlyItsIdConfirmsARealRun) {
    struct Refusal {
        const char* name;
        json::Value request;
        const char* error;
    };
    const std::vector<Refusal> refusals = {
        {"a number", {{"dryRun", 0}}, "invalid dryRun"},
        {"a text", {{"dryRun", "false"}}, "invalid dryRun"},
        {"null", {{"dryRun", nullptr}}, "invalid dryRun"},
        {"no confirm", {{"dryRun", false}}, "confirm required"},
        {"confirm false", {{"dryRun", false}, {"confirm", false}}, "confirm required"},
        {"confirm as a number", {{"dryRun", false}, {"confirm", 1}}, "confirm required"},
        {"no dry run yet", {{"dryRun", false}, {"confirm", true}, {"reportID", "RUN-1"}},
         "backfill busy or matching dry run required"},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        json::Value request = refusal.request;
        request["cmd"] = "trim-extended-horse";
        EXPECT_EQ(ask(request), BurlixControlServer::failure(refusal.error));
    }
    EXPECT_TRUE(runs_.empty());

    const json::Value preview = ask({{"cmd", "trim-extended-horse"}});
    EXPECT_EQ(preview, (json::Value{{"ok", true}, {"report", {{"id", "RUN-1"}, {"clips", 1}}}}));
    EXPECT_EQ(ask({{"cmd", "trim-extended-horse"}, {"dryRun", false}, {"confirm", true}, {"reportID", "RUN-0"}}),
              BurlixControlServer::failure("backfill busy or matching dry run required"));
    const json::Value applied = ask({{"cmd", "trim-extended-horse"}, {"dryRun", false}, {"confirm", true}, {"reportID", "RUN-1"}});
    EXPECT_EQ(applied["ok"], true);
    EXPECT_EQ(runs_, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace clip_maintenance_commands_tests
}  // namespace burlix
