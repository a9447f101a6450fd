#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/clips/ClipMetadataRecovery.h"
#include "Burlix/clips/ClipMetadataSync.h"
#include "Burlix/clips/FinderTags.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/FLACWriter.h"
#include "Platform/Dispatch.h"
#include "Platform/Files.h"
#include "Platform/UserDefaults.h"
#include "Platform/XAttr.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"
#include "tests/support/ExecutorPump.h"
#include "tests/support/InstalledClipLocks.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace clip_metadata_rewrite_tests {
namespace {

namespace fs = std::filesystem;
using ClipMetadataSync::Outcome;
using ClipMetadataSync::RewriteStep;

// What "untouched" means for a clip that may be a sparse gigabyte: the same inode, size and
// modification time, and the same first 64 KiB. Reading the whole file twice took about a minute
// on a loaded machine.
std::string fingerprint(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return "missing";
    std::string head(static_cast<size_t>(std::min<off_t>(status.st_size, 64 * 1024)), '\0');
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return "unreadable";
    const ssize_t got = ::pread(descriptor, head.data(), head.size(), 0);
    ::close(descriptor);
    head.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return std::to_string(status.st_ino) + " " + std::to_string(status.st_size) + " " +
           std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec) + " " + head;
}

std::string shell(const std::string& command) {
    const test::ToolResult result = test::runTool(command);
    EXPECT_EQ(result.exitCode, 0) << command;
    return result.output;
}

// A real tagged clip with a sidecar in a day folder, and a recovery folder beside the library.
class ClipRewrite : public ::testing::Test {
protected:
    void SetUp() override {
        test::requireUserXattrs(root_.path());
        ClipMetadataRecovery::folderOverride = root_ / "Support" / "FLACRecovery";
        fs::create_directories(CaptureLayout::metadataURL(clip_).parent_path());
        const std::vector<float> samples = test::clickSamples(22050);
        ASSERT_TRUE(FLACWriter::writeMono(samples, 44100, clip_));
        writeSidecar({{"detectionID", "6F9619FF-8B86-4011-B42D-00C04FC964FF"}, {"sound", "pop"}});
        ASSERT_TRUE(FinderTags::write({{"Red", 6}}, clip_));
        ASSERT_TRUE(XAttr::set(clip_, "note", "kept"));
        ASSERT_EQ(::chmod(clip_.c_str(), 0640), 0);
        shell("setfacl -m u:nobody:r " + test::quoted(clip_));
        shell("touch -d '2026-01-02 03:04:05.123456789' " + test::quoted(clip_));
        (void)UserDefaults::standard().set(ClipMetadataSync::enabledKey, UserDefaults::Value(true));
    }
    void TearDown() override {
        ClipMetadataSync::testHook = nullptr;
        ClipMetadataRecovery::folderOverride.reset();
        // The switch is in the defaults every test of the process shares: off, as installed.
        (void)UserDefaults::standard().remove(ClipMetadataSync::enabledKey);
    }

    void writeSidecar(const nlohmann::json& sidecar) {
        test::writeFile(CaptureLayout::metadataURL(clip_), sidecar.dump());
    }
    nlohmann::json sidecar() const { return nlohmann::json::parse(test::readFile(CaptureLayout::metadataURL(clip_))); }
    std::string audioDigest() const {
        return shell("flac -s -d -c --force-raw-format --endian=little --sign=signed " + test::quoted(clip_) +
                     " | sha256sum");
    }
    // What the rewrite must carry over: attributes, mode and modification time, ACL.
    std::string fileMetadata() const {
        return shell("getfattr -d -m - --absolute-names " + test::quoted(clip_) + " | tail -n +2") +
               shell("stat -c '%a %Y' " + test::quoted(clip_)) +
               shell("getfacl --absolute-names -c " + test::quoted(clip_));
    }
    std::vector<fs::path> hiddenCopies() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(clip_.parent_path())) {
            if (entry.path().filename().string().ends_with(".burlix-metadata.flac")) found.push_back(entry.path());
        }
        return found;
    }
    ClipMetadataSync::Synced sync(std::string_view reason = "sidecar") {
        return ClipMetadataSync::syncDetailed(clip_, reason);
    }

    test::TempDir root_{"rewrite"};
    fs::path clip_ = root_ / "Clips" / "2026-12-12" / "pop 1.flac";
    test::InstalledClipLocks locks_;
};

TEST_F(ClipRewrite, ARewriteKeepsAudioAndMetadataAndIsRecordedOnce) {
    const std::string audio = audioDigest();
    const std::string metadata = fileMetadata();
    const std::string before = test::readFile(clip_);

    const auto first = sync();
    ASSERT_EQ(first.outcome, Outcome::rewritten());
    EXPECT_TRUE(test::flacAccepts(clip_));
    EXPECT_EQ(audioDigest(), audio);
    EXPECT_EQ(fileMetadata(), metadata);
    const std::vector<std::string> tags = test::metaflacTags(clip_);
    ASSERT_FALSE(tags.empty());
    EXPECT_TRUE(tags.front().starts_with("BURLIX_METADATA_JSON={"));
    EXPECT_NE(std::ranges::find(tags, "BURLIX_VERDICT_TAGS=Red"), tags.end());
    EXPECT_EQ(FLACMetadata::layout(test::readFile(clip_))->vendor, "Burlix");

    const nlohmann::json records = sidecar()["metadataRewrites"];
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["reason"], "sidecar");
    EXPECT_EQ(records[0]["fileSha256"].get<std::string>() + "  " + clip_.string() + "\n",
              shell("sha256sum " + test::quoted(clip_)));
    EXPECT_EQ(records[0]["previousFileSha256"], ClipMetadataSync::sha256(before));
    EXPECT_EQ(records[0]["pcmMD5"].get<std::string>().size(), 32u);
    EXPECT_FALSE(records[0].contains("xattrConflicts"));
    EXPECT_TRUE(hiddenCopies().empty());
    EXPECT_TRUE(*ClipMetadataRecovery::hasRetainedCopy(clip_));

    // Already right: nothing written, no copy made, no second record.
    const std::string after = test::readFile(clip_);
    bool staged = false;
    ClipMetadataSync::testHook = [&](RewriteStep, const fs::path&) { staged = true; };
    EXPECT_EQ(sync().outcome, Outcome::unchanged());
    EXPECT_FALSE(staged);
    EXPECT_EQ(test::readFile(clip_), after);
    EXPECT_EQ(sidecar()["metadataRewrites"].size(), 1u);
    EXPECT_TRUE(ClipMetadataSync::isEnabled());
}

TEST_F(ClipRewrite, EachCaseEndsAsTheFilesAllow) {
    struct Case {
        std::string name;
        std::function<void()> arrange;                                     // before the sync
        std::function<void(RewriteStep, const fs::path&)> hook;           // between steps
        Outcome outcome;
        bool clipUntouched;
        std::optional<std::string> stopped;  // the safety stop's reason, none: sync stays on
    };
    const std::vector<Case> cases = {
        {"picture block",
         [&] {
             test::writeFile(root_ / "cover.png",
                             std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0\x90\x77\x53\xde", 33));
             shell("metaflac --import-picture-from=" + test::quoted(root_ / "cover.png") + " " + test::quoted(clip_));
         },
         nullptr, Outcome::skipped("unadmitted-metadata-block"), true, std::nullopt},
        {"not FLAC", [&] { test::writeFile(clip_, "not a flac stream"); }, nullptr, Outcome::failed("invalid-flac"), true,
         std::nullopt},
        {"above the recovery limit",
         [&] { ASSERT_EQ(::truncate(clip_.c_str(), ClipMetadataSync::maximumClipBytes + 1), 0); }, nullptr,
         Outcome::failed("read-failed"), true, std::nullopt},
        {"attribute lost and dates moved on the copy", nullptr,
         [](RewriteStep step, const fs::path& temporary) {
             if (step != RewriteStep::copied) return;
             ASSERT_TRUE(XAttr::remove(temporary, "note"));
             shell("touch " + test::quoted(temporary));
         },
         Outcome::failed("attributes-not-copied"), true, "attributes-not-copied"},
        {"clip replaced before the swap", nullptr,
         [&](RewriteStep step, const fs::path&) {
             if (step != RewriteStep::anchored) return;
             test::writeFile(root_ / "other.flac", "someone else's file");
             fs::rename(root_ / "other.flac", clip_);
         },
         // The file put in its place lacks the clip's tags: the copy handed back is a conflict.
         Outcome::skipped("changed-during-sync"), false, "xattr-conflict-retained"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(clip_.parent_path());
        fs::remove_all(root_ / "Support");
        SetUp();
        if (c.arrange) c.arrange();
        const std::string before = fingerprint(clip_);
        ClipMetadataSync::testHook = c.hook;
        const auto synced = sync();
        ClipMetadataSync::testHook = nullptr;
        EXPECT_EQ(synced.outcome, c.outcome);
        EXPECT_EQ(synced.record, nullptr);
        if (c.clipUntouched) {
            EXPECT_EQ(fingerprint(clip_), before);
        } else {
            EXPECT_EQ(test::readFile(clip_), "someone else's file");
        }
        EXPECT_TRUE(hiddenCopies().empty() || c.name == "clip replaced before the swap");
        EXPECT_EQ(UserDefaults::standard().string(ClipMetadataSync::stoppedKey).has_value(), c.stopped.has_value());
        if (c.stopped) {
            EXPECT_TRUE(UserDefaults::standard().string(ClipMetadataSync::stoppedKey)->starts_with(*c.stopped + " clip="));
            EXPECT_FALSE(ClipMetadataSync::isEnabled());
            (void)UserDefaults::standard().remove(ClipMetadataSync::stoppedKey);
        }
    }
}

TEST_F(ClipRewrite, ATagAddedBeforeTheSwapIsKeptAsAConflictAndStopsSync) {
    ClipMetadataSync::testHook = [&](RewriteStep step, const fs::path&) {
        if (step == RewriteStep::anchored) {
            ASSERT_TRUE(FinderTags::write({{"Red", 6}, {"Green", 2}}, clip_));
        }
    };
    const auto synced = sync();
    EXPECT_EQ(synced.outcome, Outcome::rewritten());
    ASSERT_NE(synced.record, nullptr);
    EXPECT_EQ((*synced.record)["xattrConflicts"], nlohmann::json::array({FinderTags::attributeName}));
    const nlohmann::json history = sidecar()["tagHistory"];
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history.back()["retainedTags"], nlohmann::json::array({"Green", "Red"}));
    EXPECT_TRUE(*ClipMetadataRecovery::hasDivergentCopy(clip_));
    EXPECT_FALSE(ClipMetadataSync::isEnabled());
    EXPECT_TRUE(UserDefaults::standard().string(ClipMetadataSync::stoppedKey)->starts_with("xattr-conflict-retained clip="));
    EXPECT_TRUE(test::flacAccepts(clip_));
}

TEST_F(ClipRewrite, ElevenRewritesKeepTheFirstAndTheNineNewestRecords) {
    for (int n = 0; n <= 10; ++n) {
        ASSERT_TRUE(FinderTags::write({{n % 2 == 0 ? "Green" : "Red", 0}}, clip_));
        ASSERT_EQ(sync("r" + std::to_string(n)).outcome, Outcome::rewritten()) << n;
    }
    std::vector<std::string> reasons;
    const nlohmann::json records = sidecar()["metadataRewrites"];
    for (const auto& record : records) reasons.push_back(record["reason"]);
    EXPECT_EQ(reasons, (std::vector<std::string>{"r0", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10"}));
}

TEST_F(ClipRewrite, AFailedWriteFlushOrSwapLeavesTheClipAndNoCopy) {
    struct Case {
        std::string name;
        RewriteStep armAt;  // the failure is armed from this step on (write: from the start)
        std::function<void(SystemCalls&)> fail;
    };
    const std::vector<Case> cases = {
        {"no space while writing the copy", RewriteStep::temporaryCreated, [](SystemCalls& calls) {
             // Only the hidden copy runs out of space.
             auto open = calls.open;
             auto write = calls.write;
             auto copy = std::make_shared<int>(-1);
             calls.open = [open, copy](const char* path, int flags, mode_t mode) {
                 const int fd = open(path, flags, mode);
                 if ((flags & O_CREAT) != 0 && std::string_view(path).ends_with(".burlix-metadata.flac")) *copy = fd;
                 return fd;
             };
             calls.write = [write, copy](int fd, const void* buffer, size_t count) -> ssize_t {
                 if (fd != *copy) return write(fd, buffer, count);
                 errno = ENOSPC;
                 return -1;
             };
         }},
        {"flush fails", RewriteStep::copyChecked,
         [](SystemCalls& calls) { calls.fsync = [](int) { errno = EIO; return -1; }; }},
        {"swap fails", RewriteStep::anchored, [](SystemCalls& calls) {
             auto real = calls.renameat2;
             calls.renameat2 = [real](int a, const char* from, int b, const char* to, unsigned flags) {
                 if (flags == RENAME_EXCHANGE) {
                     errno = EIO;
                     return -1;
                 }
                 return real(a, from, b, to, flags);
             };
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = test::readFile(clip_);
        const std::string metadata = fileMetadata();
        std::optional<SystemCallOverride> failing;
        if (c.armAt == RewriteStep::temporaryCreated) failing.emplace(c.fail);
        ClipMetadataSync::testHook = [&](RewriteStep step, const fs::path&) {
            if (step == c.armAt && !failing) failing.emplace(c.fail);
        };
        const auto synced = sync();
        ClipMetadataSync::testHook = nullptr;
        failing.reset();
        EXPECT_EQ(synced.outcome.kind, Outcome::Kind::failed);
        EXPECT_EQ(test::readFile(clip_), before);
        EXPECT_EQ(fileMetadata(), metadata);
        EXPECT_TRUE(hiddenCopies().empty());
        EXPECT_TRUE(test::flacAccepts(clip_));
    }
}


// The in-memory road: requests coalesce per clip and drain on the sync's queue, here on a pumped
// executor with a fake clock.
class ClipSyncSchedule : public ClipRewrite {
protected:
    void SetUp() override {
        ClipMetadataSync::queueTarget = pump_;
        ClipRewrite::SetUp();
        ClipMetadataSync::install();
    }
    void TearDown() override {
        ClipMetadataSync::scheduler = nullptr;
        ClipRewrite::TearDown();
    }
    std::vector<std::string> recordedReasons() const {
        std::vector<std::string> reasons;
        const nlohmann::json object = sidecar();
        if (object.contains("metadataRewrites")) {
            for (const auto& record : object["metadataRewrites"]) reasons.push_back(record["reason"]);
        }
        return reasons;
    }
    bool flush() {
        std::optional<bool> result;
        ClipMetadataSync::flushPersistence([&](bool persisted) { result = persisted; });
        pump_->pumpUntil([&] { return result.has_value(); });
        return *result;
    }

    // The sync's queue takes its executor once per process: every test of the process pumps
    // that one.
    static std::shared_ptr<test::ExecutorPump> sharedPump() {
        static const auto pump = std::make_shared<test::ExecutorPump>();
        return pump;
    }
    std::shared_ptr<test::ExecutorPump> pump_ = sharedPump();
};

TEST_F(ClipSyncSchedule, RequestsWithinTheDelayBecomeOneRewriteWithJoinedReasons) {
    ClipMetadataSync::schedule(clip_, "tags", false);
    pump_->manual().advance(0.5);
    ClipMetadataSync::schedule(clip_, "sidecar", false);
    pump_->manual().advance(0.9);
    EXPECT_TRUE(recordedReasons().empty());
    pump_->manual().advance(0.1);
    EXPECT_EQ(recordedReasons(), (std::vector<std::string>{"sidecar+tags"}));
    EXPECT_TRUE(flush());
}

TEST_F(ClipSyncSchedule, SyncSwitchedOffOrStoppedBeforeTheDrainSyncsNothing) {
    ClipMetadataSync::schedule(clip_, "sidecar", false);
    (void)UserDefaults::standard().set(ClipMetadataSync::enabledKey, UserDefaults::Value(false));
    pump_->manual().advance(1.5);
    EXPECT_TRUE(recordedReasons().empty());

    (void)UserDefaults::standard().set(ClipMetadataSync::enabledKey, UserDefaults::Value(true));
    ClipMetadataSync::schedule(clip_, "sidecar", false);
    ClipMetadataSync::safetyStop("recovery-unavailable");
    EXPECT_EQ(UserDefaults::standard().string(ClipMetadataSync::stoppedKey), "recovery-unavailable");
    EXPECT_FALSE(ClipMetadataSync::isEnabled());
    (void)UserDefaults::standard().set(ClipMetadataSync::enabledKey, UserDefaults::Value(true));
    pump_->manual().advance(1.5);
    EXPECT_TRUE(recordedReasons().empty());

    ClipMetadataSync::safetyStop("attributes-not-copied", clip_);
    EXPECT_EQ(UserDefaults::standard().string(ClipMetadataSync::stoppedKey),
              "attributes-not-copied clip=" + ClipMetadataSync::clipID(clip_));
}

TEST_F(ClipSyncSchedule, TheQuitFlushDrainsAtOnceAndReportsFailures) {
    EXPECT_TRUE(flush());
    ClipMetadataSync::schedule(clip_, "sidecar", false);
    EXPECT_TRUE(flush());
    EXPECT_EQ(recordedReasons(), (std::vector<std::string>{"sidecar"}));

    test::writeFile(clip_, "damaged");
    ClipMetadataSync::schedule(clip_, "sidecar", false);
    EXPECT_FALSE(flush());
}

TEST_F(ClipSyncSchedule, OneClipSyncSkipsWhatItMayNotTouchAndFollowsMovesEightTimes) {
    EXPECT_EQ(ClipMetadataSync::syncDetailed(clip_.parent_path() / "notes.wav", "sidecar").outcome,
              Outcome::skipped("not a FLAC"));
    EXPECT_EQ(ClipMetadataSync::syncDetailed(clip_.parent_path() / "gone.flac", "sidecar").outcome,
              Outcome::skipped("missing"));
    fs::remove(CaptureLayout::metadataURL(clip_));
    EXPECT_EQ(ClipMetadataSync::syncDetailed(clip_, "sidecar").outcome, Outcome::skipped("no-sidecar"));

    int moves = 0;
    test::InstalledClipLocks moving([&](const fs::path& at) {
        return at.parent_path() / ("moved " + std::to_string(++moves) + ".flac");
    });
    EXPECT_EQ(ClipMetadataSync::syncDetailed(clip_, "sidecar").outcome, Outcome::failed("read-failed"));
    EXPECT_GE(moves, 8);
}

// A second clip of the same day, with a sidecar of its own.
fs::path addClip(const fs::path& clip, const nlohmann::json& sidecar) {
    fs::create_directories(CaptureLayout::metadataURL(clip).parent_path());
    EXPECT_TRUE(FLACWriter::writeMono(test::clickSamples(4410), 44100, clip));
    test::writeFile(CaptureLayout::metadataURL(clip), sidecar.dump());
    return clip;
}

std::vector<std::string> reasonsOf(const fs::path& clip) {
    std::vector<std::string> reasons;
    const nlohmann::json object = nlohmann::json::parse(test::readFile(CaptureLayout::metadataURL(clip)));
    for (const auto& record : object.value("metadataRewrites", nlohmann::json::array())) reasons.push_back(record["reason"]);
    return reasons;
}

TEST_F(ClipSyncSchedule, AClipWaitingForRecoveryRoomIsRetriedAMinuteLaterTogetherWithLaterRequests) {
    // A recovery folder over its byte budget: no rewrite can keep its old file.
    const fs::path filler = *ClipMetadataRecovery::folderOverride / "filler.flac";
    fs::create_directories(filler.parent_path());
    test::writeFile(filler, "");
    ASSERT_EQ(::truncate(filler.c_str(), ClipMetadataRecovery::maximumBytes), 0);
    const fs::path other = addClip(clip_.parent_path() / "pop 2.flac", {{"sound", "pop"}});

    struct Step {
        double advance;                  // seconds on the fake clock
        std::function<void()> then;      // after the clock moved
        std::vector<std::string> first;  // the reasons recorded in each clip's sidecar by now
        std::vector<std::string> second;
    };
    const std::vector<Step> steps = {
        {0, [&] { ClipMetadataSync::schedule(clip_, "tags", false); }, {}, {}},
        {0.5, [&] { ClipMetadataSync::schedule(clip_, "sidecar", false); }, {}, {}},
        // The drain finds no room: the clip waits a minute with its joined reasons.
        {1.0, [&] { ClipMetadataSync::schedule(other, "sidecar", false); }, {}, {}},
        // The other clip joins the waiting batch instead of draining 1.5 s later.
        {1.5, nullptr, {}, {}},
        {58.0, [&] { fs::remove(filler); }, {}, {}},
        {0.5, nullptr, {"sidecar+tags"}, {"sidecar"}},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        pump_->manual().advance(steps[i].advance);
        if (steps[i].then) steps[i].then();
        EXPECT_EQ(recordedReasons(), steps[i].first);
        EXPECT_EQ(reasonsOf(other), steps[i].second);
    }
    EXPECT_TRUE(ClipMetadataSync::isEnabled());
    EXPECT_TRUE(flush());
}

TEST_F(ClipSyncSchedule, ARewrittenClipSchedulesItsSiblingsAndASiblingNone) {
    const fs::path sibling = addClip(clip_.parent_path() / "Siblings" / "pop 1 \u00B7 Desk.flac",
                                     {{"siblingOf", {{"detectionID", "6F9619FF-8B86-4011-B42D-00C04FC964FF"}}}});
    std::vector<std::pair<fs::path, std::string>> scheduled;
    ClipMetadataSync::scheduler = [&](const fs::path& clip, const std::string& reason, bool observeTags) {
        EXPECT_TRUE(observeTags);
        scheduled.emplace_back(clip, reason);
    };
    struct Case {
        fs::path clip;
        std::vector<std::pair<fs::path, std::string>> scheduled;
    };
    const std::vector<Case> cases = {
        {clip_, {{sibling, "primary"}}},
        {sibling, {}},
        // Unchanged: no record, so nothing more to pass on.
        {clip_, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clip.string());
        scheduled.clear();
        ClipMetadataSync::syncDetailed(c.clip, "sidecar");
        EXPECT_EQ(scheduled, c.scheduled);
    }
    EXPECT_EQ(reasonsOf(sibling), (std::vector<std::string>{"sidecar"}));

    // A record that cannot be stored still passes the rewrite on to the siblings, then stops sync.
    ASSERT_TRUE(FinderTags::write({{"Green", 2}}, clip_));
    scheduled.clear();
    Outcome outcome;
    {
        const SystemCallOverride noSidecarWrites([](SystemCalls& calls) {
            auto real = calls.renameat2;
            calls.renameat2 = [real](int a, const char* from, int b, const char* to, unsigned flags) {
                if (std::string_view(to) == "pop 1.json") {
                    errno = EIO;
                    return -1;
                }
                return real(a, from, b, to, flags);
            };
        });
        outcome = ClipMetadataSync::syncDetailed(clip_, "tags").outcome;
    }
    EXPECT_EQ(outcome, Outcome::failed("rewrite-record-write-failed"));
    EXPECT_EQ(scheduled, (std::vector<std::pair<fs::path, std::string>>{{sibling, "primary"}}));
    EXPECT_EQ(UserDefaults::standard().string(ClipMetadataSync::stoppedKey),
              "rewrite-record-write-failed clip=" + ClipMetadataSync::clipID(clip_));
    EXPECT_FALSE(ClipMetadataSync::isEnabled());
    EXPECT_TRUE(test::flacAccepts(clip_));
}

TEST_F(ClipSyncSchedule, OneClipSyncFollowsAMovedClipAndLeavesBackupsAlone) {
    const fs::path moved = clip_.parent_path() / "Routine" / "pop 1.flac";
    const fs::path backup = addClip(clip_.parent_path() / ".untrimmed" / "pop 1.flac", {{"sound", "pop"}});
    struct Case {
        std::string name;
        fs::path clip;
        Outcome outcome;
        std::optional<fs::path> recordedAt;
    };
    const std::vector<Case> cases = {
        {"moved once while waiting", clip_, Outcome::rewritten(), moved},
        {"untrimmed backup", backup, Outcome::skipped("permanent-backup"), std::nullopt},
    };
    fs::create_directories(CaptureLayout::metadataURL(moved).parent_path());
    fs::rename(clip_, moved);
    fs::rename(CaptureLayout::metadataURL(clip_), CaptureLayout::metadataURL(moved));
    test::InstalledClipLocks following([&](const fs::path& at) { return at == clip_ ? moved : at; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = test::readFile(c.clip == clip_ ? moved : c.clip);
        const auto synced = ClipMetadataSync::syncDetailed(c.clip, "sidecar");
        EXPECT_EQ(synced.outcome, c.outcome);
        if (c.recordedAt) {
            EXPECT_EQ(reasonsOf(*c.recordedAt), (std::vector<std::string>{"sidecar"}));
            EXPECT_TRUE(test::flacAccepts(*c.recordedAt));
        } else {
            EXPECT_EQ(synced.record, nullptr);
            EXPECT_EQ(test::readFile(c.clip), before);
        }
    }
}

}  // namespace
}  // namespace clip_metadata_rewrite_tests
}  // namespace burlix
