#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>

#include <nlohmann/json.hpp>

#include "Burlix/clips/ClipJournal.h"
#include "Burlix/clips/ClipMoveRecovery.h"
#include "Burlix/persistence/JournalClipReference.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Platform/Base64.h"
#include "Platform/Files.h"
#include "Platform/Log.h"
#include "tests/support/InstalledClipLocks.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace clip_journal_tests {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A clip with a sidecar in a day folder of the clips root, and a journal with the clip kinds.
class ClipJournalKinds : public ::testing::Test {
protected:
    void SetUp() override {
        test::requireUserXattrs(root_.path());
        JournalClipReference::setFolderOverride(root_ / "Clips");
        fs::create_directories(clip_.parent_path() / ".metadata");
        test::writeFile(clip_, "audio");
        test::writeFile(sidecarOf(clip_), R"({"sound": "pop"})");
        ClipJournal::registerJournalHandlers(journal());
    }
    void TearDown() override {
        journal_.reset();
        JournalClipReference::setFolderOverride(std::nullopt);
        ClipJournal::metadataSyncEnabled = nullptr;
        ClipJournal::syncDetailed = nullptr;
        ClipJournal::observeDurably = nullptr;
    }
    PersistenceJournal& journal() {
        if (!journal_) journal_ = std::make_unique<PersistenceJournal>(root_ / "Journal", PersistenceJournal::sharedMaximumBytes, false);
        return *journal_;
    }
    // A relaunch: a new journal over the same file, with the handlers registered again.
    void relaunch() {
        journal_.reset();
        ClipJournal::registerJournalHandlers(journal());
    }
    static fs::path sidecarOf(const fs::path& clip) { return clip.parent_path() / ".metadata" / (clip.stem().string() + ".json"); }
    json sidecar(const fs::path& clip) const { return json::parse(*readFileContents(sidecarOf(clip), 100000)); }
    std::string patch(std::string_view field, const json& value, double version, const fs::path& clip) const {
        json payload = {{"clip", JournalClipReference::make(clip)->toJSON()},
                        {"field", field},
                        {"value", base64::encode(json{{"value", value}}.dump())},
                        {"version", version}};
        return payload.dump();
    }
    std::string request(std::string_view source) const {
        return json{{"clip", JournalClipReference::make(clip_)->toJSON()}, {"source", source}}.dump();
    }
    void submit(std::string_view kind, std::string payload) {
        journal().submit(kind, std::move(payload));
        journal().drain();
    }
    std::int64_t pending() const { return journal_->status().count; }

    test::TempDir root_{"clip-journal"};
    fs::path clip_ = root_ / "Clips" / "2026-12-12" / "pop.flac";
    test::InstalledClipLocks locks_;
    std::unique_ptr<PersistenceJournal> journal_;
};

TEST_F(ClipJournalKinds, SidecarPatchesApplyUnlessANewerOneWas) {
    struct Case {
        const char* name;
        json versions;  // "journalPatchVersions" before, or null for none
        double version;
        json value;
        json expected;  // the field afterwards
    };
    const std::vector<Case> cases = {
        {"no entry: any version applies", nullptr, -1e300, "hiss", "hiss"},
        {"equal version applies again", {{"sound", 3}}, 3, "hiss", "hiss"},
        {"older version changes nothing", {{"sound", 3}}, 2, "hiss", "pop"},
        {"a null value stays a member", {{"sound", 1}}, 2, nullptr, nullptr},
        {"a damaged map counts as empty", "broken", 0, "cluck", "cluck"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json before = {{"sound", "pop"}};
        if (!c.versions.is_null()) before["journalPatchVersions"] = c.versions;
        test::writeFile(sidecarOf(clip_), before.dump());
        submit(ClipJournal::sidecarPatchKind, patch("sound", c.value, c.version, clip_));
        const json after = sidecar(clip_);
        ASSERT_TRUE(after.contains("sound"));
        EXPECT_EQ(after["sound"], c.expected);
        const bool applied = c.expected != json("pop");
        if (applied) {
            EXPECT_EQ(after["journalPatchVersions"]["sound"], c.version);
        }
        EXPECT_EQ(pending(), 0) << "done either way";
    }
}

TEST_F(ClipJournalKinds, IntentsThatCanNeverApplyAreSetAsideAndAMissingClipWaits) {
    const json clip = JournalClipReference::make(clip_)->toJSON();
    const std::vector<std::pair<const char*, std::string>> never = {
        {ClipJournal::sidecarPatchKind, patch("notAField", "x", 1, clip_)},
        {ClipJournal::sidecarPatchKind, json{{"clip", clip}, {"field", "sound"}, {"value", base64::encode("[1]")}, {"version", 1}}.dump()},
        {ClipJournal::sidecarPatchKind, json{{"clip", clip}, {"field", "sound"}, {"value", "not base64!"}, {"version", 1}}.dump()},
        {ClipJournal::sidecarPatchKind, "not json"},
        {ClipJournal::metadataRewriteKind, json{{"clip", clip}}.dump()},
        {ClipJournal::tagObserveKind, request("user")},
        {ClipJournal::tagHistoryKind, json{{"clip", clip}, {"tags", {"Red"}}, {"source", "burlix"}}.dump()},
    };
    for (const auto& [kind, payload] : never) submit(kind, payload);
    EXPECT_EQ(journal().status().rejected, static_cast<std::int64_t>(never.size()));
    EXPECT_EQ(pending(), 0);
    EXPECT_EQ(sidecar(clip_), (json{{"sound", "pop"}}));

    // A clip that is not there (yet) is no reason to give up.
    const std::string forLater = patch("sound", "hiss", 1, clip_);
    fs::rename(clip_, root_ / "aside.flac");
    submit(ClipJournal::sidecarPatchKind, forLater);
    EXPECT_EQ(pending(), 1);
    EXPECT_EQ(journal().status().rejected, static_cast<std::int64_t>(never.size()));
}

TEST_F(ClipJournalKinds, AMovedClipIsFoundThroughItsFormerAddress) {
    const std::string payload = patch("sound", "hiss", 1, clip_);
    const fs::path moved = clip_.parent_path() / "renamed.flac";
    ASSERT_TRUE(JournalClipReference::preserveAddress(clip_));
    fs::rename(sidecarOf(clip_), sidecarOf(moved));
    fs::rename(clip_, moved);
    JournalClipReference::moved(clip_, moved);
    submit(ClipJournal::sidecarPatchKind, payload);
    EXPECT_EQ(sidecar(moved)["sound"], "hiss");
    EXPECT_EQ(pending(), 0);
}

TEST_F(ClipJournalKinds, RecordedTagsEnterTheHistoryOnceAndReplaysAddNothing) {
    auto recorded = ClipJournal::record({"Red", "Mine", "Followup", "Red"}, clip_, "finder", journal());
    ASSERT_EQ(recorded, std::optional<bool>(true));
    json history = sidecar(clip_)["tagHistory"];
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["tags"], json({"Followup", "Red"})) << "approved names, once, sorted";
    EXPECT_EQ(history[0]["source"], "finder");
    const std::string at = history[0]["at"];
    EXPECT_EQ(at.size(), 20u) << "whole seconds in UTC: " << at;
    EXPECT_EQ(pending(), 0);

    EXPECT_EQ(ClipJournal::record({"Followup", "Red"}, clip_, "scan", journal()), std::optional<bool>(true));
    EXPECT_EQ(sidecar(clip_)["tagHistory"].size(), 1u) << "the history already ends with these tags";

    // An intent applied before a crash whose completion was lost: its replay finds its entry.
    const Uuid id = Uuid::random();
    const json observation = {{"clip", JournalClipReference::make(clip_)->toJSON()}, {"tags", {"Green"}}, {"source", "scan"}, {"at", 0}};
    json before = sidecar(clip_);
    before["tagHistory"].push_back({{"at", "2001-01-01T00:00:00Z"}, {"tags", {"Green"}}, {"source", "scan"}, {"intentID", id.uuidString()}});
    test::writeFile(sidecarOf(clip_), before.dump());
    ASSERT_TRUE(journal().submitDurably(ClipJournal::tagHistoryKind, observation.dump(), id));
    journal().drain();
    EXPECT_EQ(sidecar(clip_)["tagHistory"].size(), 2u);
    EXPECT_EQ(pending(), 0);

    // The same tags under a new intent are a new observation.
    ASSERT_TRUE(journal().submitDurably(ClipJournal::tagHistoryKind, observation.dump(), Uuid::random()));
    journal().drain();
    EXPECT_EQ(sidecar(clip_)["tagHistory"].size(), 3u);
    EXPECT_EQ(sidecar(clip_)["tagHistory"][2]["at"], "2001-01-01T00:00:00Z");
}

// Two observers of one outside retag (the folder watch and a sync) both look before either
// writes: the second to reach the sidecar finds the entry there and adds none.
TEST_F(ClipJournalKinds, TwoObservationsOfOneRetagAddOneEntry) {
    bool nested = false;
    std::optional<bool> second;
    ClipJournal::testPoint = [&](std::string_view step) {
        if (step != "appended" || nested) return;
        nested = true;
        second = ClipJournal::record({"Red"}, clip_, "scan", journal());
    };
    const auto first = ClipJournal::record({"Red"}, clip_, "finder", journal());
    ClipJournal::testPoint = nullptr;
    ASSERT_TRUE(nested);
    EXPECT_EQ(first, std::optional<bool>(true));
    EXPECT_EQ(second, std::optional<bool>(true));
    const json history = sidecar(clip_)["tagHistory"];
    ASSERT_EQ(history.size(), 1u) << history;
    EXPECT_EQ(history[0]["source"], "scan");
    EXPECT_EQ(pending(), 0) << "the first intent is completed, not left to replay";
}

TEST_F(ClipJournalKinds, ClipsWithoutAnAddressAreLeftToTheCaller) {
    const fs::path untrimmed = clip_.parent_path() / ".untrimmed" / "pop.flac";
    const fs::path outside = root_ / "pop.flac";
    for (const fs::path& clip : {untrimmed, outside}) {
        EXPECT_EQ(ClipJournal::record({"Red"}, clip, "burlix", journal()), std::nullopt) << clip;
        EXPECT_FALSE(ClipJournal::request(clip, ClipJournal::tagObserveKind, "scan", journal())) << clip;
    }
    EXPECT_EQ(pending(), 0);
}

TEST_F(ClipJournalKinds, RewritesWaitOnlyForRecoveryRoomAndDropWhileSyncIsOff) {
    int rewrites = 0;
    ClipJournal::SyncOutcome outcome{ClipJournal::SyncOutcome::Kind::skipped, "recovery-capacity"};
    ClipJournal::syncDetailed = [&](const fs::path& clip, std::string_view reason) {
        EXPECT_EQ(clip, clip_);
        EXPECT_EQ(reason, "journal");
        ++rewrites;
        return outcome;
    };
    ClipJournal::metadataSyncEnabled = [] { return false; };
    ASSERT_TRUE(ClipJournal::request(clip_, ClipJournal::metadataRewriteKind, "scan", journal()));
    journal().drain();
    EXPECT_EQ(rewrites, 0);
    EXPECT_EQ(pending(), 0) << "dropped while the sync is off";

    ClipJournal::metadataSyncEnabled = [] { return true; };
    ASSERT_TRUE(ClipJournal::request(clip_, ClipJournal::metadataRewriteKind, "scan", journal()));
    journal().drain();
    EXPECT_EQ(rewrites, 1);
    EXPECT_EQ(pending(), 1) << "recovery space comes back";

    outcome = {ClipJournal::SyncOutcome::Kind::failed, "write-failed"};
    relaunch();
    journal().drain();
    EXPECT_EQ(pending(), 1);
    outcome = {ClipJournal::SyncOutcome::Kind::skipped, "permanent-backup"};
    relaunch();
    journal().drain();
    EXPECT_EQ(pending(), 0);
}

// A sidecar removed while the program did not run, or one that cannot exist because a file
// stands where its ".metadata" folder was: the clip has nowhere to keep a tag history. The
// entries an earlier run left in the journal are set aside once each instead of being tried for
// ever, the clip is said once in the log, and a new observation journals nothing.
TEST_F(ClipJournalKinds, TagHistoryOfAClipWhoseSidecarIsGoneSettles) {
    struct Case {
        const char* name;
        fs::path clip;
        bool metadataIsAFile;
    };
    const std::vector<Case> cases = {
        {"the sidecar was removed", clip_, false},
        {"a file stands where its folder was", root_ / "Clips" / "2026-12-13" / "pop.flac", true},
    };
    std::int64_t rejectedBefore = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(sidecarOf(c.clip).parent_path());
        test::writeFile(c.clip, "audio");
        test::writeFile(sidecarOf(c.clip), R"({"sound": "pop"})");
        const json observation = {{"clip", JournalClipReference::make(c.clip)->toJSON()}, {"tags", {"Red"}}, {"source", "scan"}, {"at", 0}};
        for (int left = 0; left < 2; ++left) {
            ASSERT_TRUE(journal().appendSynchronously(ClipJournal::tagHistoryKind, observation.dump(), Uuid::random()));
        }
        fs::remove(sidecarOf(c.clip));
        if (c.metadataIsAFile) {
            fs::remove(sidecarOf(c.clip).parent_path());
            test::writeFile(sidecarOf(c.clip).parent_path(), "not a folder");
        }

        Log::Capture log;
        relaunch();
        journal().replay();
        journal().drain();
        EXPECT_EQ(pending(), 0);
        EXPECT_EQ(journal().status().rejected, rejectedBefore + 2);
        const std::string rejected = *readFileContents(journal().rejectedURL(), 100000);
        EXPECT_EQ(std::ranges::count(rejected, '\n'), rejectedBefore + 2);
        EXPECT_NE(rejected.find(R"("reason":"destination-failed")"), std::string::npos) << rejected;

        EXPECT_EQ(ClipJournal::record({"Red", "Followup"}, c.clip, "finder", journal()), std::optional<bool>(true))
            << "settled: there is no history to record in";
        relaunch();
        journal().replay();
        journal().drain();
        EXPECT_EQ(pending(), 0);
        EXPECT_EQ(journal().status().rejected, rejectedBefore + 2);
        EXPECT_FALSE(fs::exists(sidecarOf(c.clip))) << "a removed sidecar is not made again";
        EXPECT_EQ(std::ranges::count_if(log.lines(), [](const std::string& line) {
                      return line.find("tag-history-sidecar-missing") != std::string::npos;
                  }),
                  1);
        rejectedBefore += 2;
    }
}

// Telling a lost sidecar from one on its way walks the clip's day folder. A clip found without
// its sidecar for good is walked for once per run: its later observations and the intents left
// for it list the day no more. A sidecar put back is found at the next look, and a new file at
// the clip's place (here a move cut short that brings another clip there) is looked at afresh.
TEST_F(ClipJournalKinds, AClipsLostSidecarIsLookedForOncePerRunAndFoundWhenItComesBack) {
    // A clip of the day's "Routine" folder: the sidecar store and the tag lock open that one.
    const fs::path day = clip_.parent_path();
    const fs::path clip = day / "Routine" / "pop.flac";
    fs::create_directories(sidecarOf(clip).parent_path());
    test::writeFile(clip, "audio");
    std::atomic<int> dayListings{0};
    const SystemCallOverride counting([&](SystemCalls& calls) {
        calls.open = [&, real = calls.open](const char* path, int flags, mode_t mode) {
            // A walk opens the folder it lists itself, never through a link; the path readers
            // open the folders above a file without O_NOFOLLOW.
            constexpr int listing = O_DIRECTORY | O_NOFOLLOW;
            if ((flags & listing) == listing && fs::path(path).lexically_normal() == day) ++dayListings;
            return real(path, flags, mode);
        };
    });

    for (int look = 0; look < 3; ++look) {
        EXPECT_EQ(ClipJournal::record({"Red"}, clip, "finder", journal()), std::optional<bool>(true)) << look;
    }
    const json observation = {{"clip", JournalClipReference::make(clip)->toJSON()}, {"tags", {"Red"}}, {"source", "scan"}, {"at", 0}};
    for (int left = 0; left < 2; ++left) {
        ASSERT_TRUE(journal().submitDurably(ClipJournal::tagHistoryKind, observation.dump(), Uuid::random()));
    }
    journal().drain();
    EXPECT_EQ(journal().status().rejected, 2);
    EXPECT_EQ(dayListings, 1) << "the day is walked for the first look only";

    test::writeFile(sidecarOf(clip), R"({"sound": "pop"})");
    EXPECT_EQ(ClipJournal::record({"Green"}, clip, "finder", journal()), std::optional<bool>(true));
    ASSERT_TRUE(sidecar(clip).contains("tagHistory")) << "the sidecar put back is found";
    EXPECT_EQ(sidecar(clip)["tagHistory"].back()["tags"], json({"Green"}));
    EXPECT_EQ(dayListings, 1);

    // The clip goes, and a move cut short by a kill renames another clip's audio into its place.
    fs::remove(sidecarOf(clip));
    EXPECT_EQ(ClipJournal::record({"Red"}, clip, "finder", journal()), std::optional<bool>(true));
    EXPECT_EQ(dayListings, 2);
    fs::remove(clip);
    const fs::path other = clip.parent_path() / "other.flac";
    test::writeFile(other, "other audio");
    test::writeFile(sidecarOf(other), R"({"sound": "pop"})");
    ASSERT_TRUE(ClipMoveRecovery::prepare(other, clip));
    fs::rename(other, clip);
    ClipMoveRecovery::forget(other);
    EXPECT_EQ(ClipJournal::record({"Red"}, clip, "finder", journal()), std::optional<bool>(false))
        << "the new audio's sidecar is on its way";
    EXPECT_EQ(dayListings, 3);
}

// A move between folders renames the clip's audio first and brings its sidecar after. A clip met
// in between, while the mover is still at work or after a kill left only the move's plan in the
// sidecar, has not lost its sidecar: the observation is not settled, nothing is set aside or
// logged as missing, and the history lands in the sidecar once the move is finished.
TEST_F(ClipJournalKinds, TagHistoryOfAClipInTheMiddleOfAMoveWaitsForItsSidecar) {
    struct Case {
        const char* name;
        const char* day;
        bool killed;  // the registry of moves lives in memory only
    };
    const std::vector<Case> cases = {
        {"the mover between its renames", "2026-12-13", false},
        {"a kill between them", "2026-12-14", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path source = root_ / "Clips" / c.day / "pop.flac";
        const fs::path destination = source.parent_path() / "Singles" / "pop.flac";
        fs::create_directories(sidecarOf(source).parent_path());
        fs::create_directories(sidecarOf(destination).parent_path());
        test::writeFile(source, std::string("audio of ") + c.day);
        test::writeFile(sidecarOf(source), R"({"sound": "pop"})");
        ASSERT_TRUE(ClipMoveRecovery::prepare(source, destination));
        fs::rename(source, destination);
        if (c.killed) ClipMoveRecovery::forget(source);

        Log::Capture log;
        EXPECT_EQ(ClipJournal::record({"Red"}, destination, "finder", journal()), std::optional<bool>(false))
            << "not recorded yet";
        EXPECT_EQ(pending(), 1) << "the intent waits for the sidecar";

        relaunch();
        journal().replay();
        journal().drain();
        EXPECT_EQ(pending(), 0);
        EXPECT_EQ(journal().status().rejected, 0);
        EXPECT_FALSE(fs::exists(sidecarOf(source))) << "the move is finished";
        const json moved = sidecar(destination);
        EXPECT_EQ(moved["sound"], "pop");
        ASSERT_TRUE(moved.contains("tagHistory")) << moved;
        ASSERT_EQ(moved["tagHistory"].size(), 1u) << moved;
        EXPECT_EQ(moved["tagHistory"][0]["tags"], json({"Red"}));
        EXPECT_EQ(std::ranges::count_if(log.lines(), [](const std::string& line) {
                      return line.find("tag-history-sidecar-missing") != std::string::npos;
                  }),
                  0);
    }
}

TEST_F(ClipJournalKinds, TagObservationsGoThroughTheTagHistory) {
    std::vector<std::string> sources;
    ClipJournal::observeDurably = [&](const fs::path& clip, std::string_view source) {
        EXPECT_EQ(clip, clip_);
        sources.emplace_back(source);
        return true;
    };
    for (const char* source : {"burlix", "finder", "scan", "backfill"}) {
        ASSERT_TRUE(ClipJournal::request(clip_, ClipJournal::tagObserveKind, source, journal()));
    }
    journal().drain();
    EXPECT_EQ(sources, (std::vector<std::string>{"burlix", "finder", "scan", "backfill"}));

    fs::remove(clip_);
    fs::remove(sidecarOf(clip_));
    submit(ClipJournal::tagObserveKind, request("scan"));
    EXPECT_EQ(pending(), 1);
    EXPECT_EQ(journal().status().failureReasons.size(), 1u) << "the reason the clip was not found";
}

}  // namespace
}  // namespace clip_journal_tests
}  // namespace burlix
