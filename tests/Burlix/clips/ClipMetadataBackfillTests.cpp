#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <regex>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/clips/ClipMetadataRecovery.h"
#include "Burlix/clips/ClipMetadataSync.h"
#include "Burlix/clips/FinderTags.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/FLACWriter.h"
#include "Platform/Base64.h"
#include "Platform/UserDefaults.h"
#include "Platform/Uuid.h"
#include "Platform/XAttr.h"
#include "tests/BurlixCore/clips/ClipFileTools.h"
#include "tests/support/InstalledClipLocks.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace clip_metadata_backfill_tests {
namespace {

namespace fs = std::filesystem;
using ClipMetadataSync::BackfillResult;
using ClipMetadataSync::RestoreResult;
using ClipMetadataSync::RewriteStep;
using ClipMetadataSync::SnapshotError;

constexpr const char* tagsName = FinderTags::attributeName;

std::string shell(const std::string& command) {
    const test::ToolResult result = test::runTool(command);
    EXPECT_EQ(result.exitCode, 0) << command;
    return result.output;
}

// The tag attribute as `getfattr` shows it, read by the tool rather than by the code under test.
std::string tagsOnDisk(const fs::path& clip) {
    const test::ToolResult result = test::runTool("getfattr --absolute-names -e base64 -n 'user." + std::string(tagsName) +
                                                  "' " + test::quoted(clip) + " 2>/dev/null | grep '^user'");
    return result.output;
}

std::string expectedTagsLine(const std::string& bytes) {
    return "user." + std::string(tagsName) + "=0s" + base64::encode(bytes) + "\n";
}

bool isSnapshotUnreadable(const ClipMetadataSync::SnapshotFailure& failure) {
    const auto* snapshot = std::get_if<SnapshotError>(&failure);
    return snapshot != nullptr && snapshot->kind == SnapshotError::Kind::unreadable;
}

// A small library of real tagged clips with sidecars, the recovery folder beside it.
class Backfill : public ::testing::Test {
protected:
    void SetUp() override {
        test::requireUserXattrs(root_.path());
        ClipMetadataRecovery::folderOverride = root_ / "Support" / "FLACRecovery";
        (void)UserDefaults::standard().set(ClipMetadataSync::enabledKey, UserDefaults::Value(true));
        ClipMetadataSync::backfillUptime = [this] { return uptime_; };
        ClipMetadataSync::backfillSleep = [this](double seconds) {
            sleeps_ += 1;
            uptime_ += seconds * clockRate_;
            if (onSleep_) onSleep_();
        };
    }
    void TearDown() override {
        ClipMetadataSync::testHook = nullptr;
        ClipMetadataSync::createAttribute = nullptr;
        ClipMetadataSync::backfillUptime = nullptr;
        ClipMetadataSync::backfillSleep = nullptr;
        ClipMetadataRecovery::folderOverride.reset();
        // The switch is in the defaults every test of the process shares: off, as installed.
        (void)UserDefaults::standard().remove(ClipMetadataSync::enabledKey);
    }

    // A clip named `name` in the day folder: FLAC audio, a sidecar, a Red tag and a "note".
    fs::path addClip(const std::string& name, int index) {
        const fs::path clip = day_ / name;
        fs::create_directories(CaptureLayout::metadataURL(clip).parent_path());
        EXPECT_TRUE(FLACWriter::writeMono(test::clickSamples(4410), 44100, clip));
        const std::string id = "6F9619FF-8B86-4011-B42D-00C04FC964" + std::to_string(10 + index);
        test::writeFile(CaptureLayout::metadataURL(clip), nlohmann::json{{"detectionID", id}, {"sound", "pop"}}.dump());
        EXPECT_TRUE(FinderTags::write({{"Red", 6}}, clip));
        EXPECT_TRUE(XAttr::set(clip, "note", "kept " + std::to_string(index)));
        return clip;
    }
    BackfillResult run(const fs::path& snapshots) {
        return ClipMetadataSync::backfill(library_, snapshots,
                                          [this](std::int64_t index, std::int64_t count) { progress_.emplace_back(index, count); },
                                          [this] { return stopAsked_; });
    }
    static std::string stoppedReason() {
        return UserDefaults::standard().string(ClipMetadataSync::stoppedKey).value_or("");
    }
    std::string jq(const std::string& filter, const fs::path& file) const {
        return shell("jq -r " + test::quoted(fs::path(filter)) + " " + test::quoted(file));
    }

    test::TempDir root_{"backfill"};
    fs::path library_ = root_ / "Clips";
    fs::path day_ = library_ / "2026-12-12";
    fs::path snapshots_ = root_ / "Support" / "Backfill";
    test::InstalledClipLocks locks_;
    std::vector<std::pair<std::int64_t, std::int64_t>> progress_;
    bool stopAsked_ = false;
    double uptime_ = 1000;
    double clockRate_ = 1;  // how much faster than the sleep the fake clock runs
    int sleeps_ = 0;
    std::function<void()> onSleep_;
};

TEST_F(Backfill, EveryVisibleFlacClipIsRewrittenAfterAVerifiedSnapshot) {
    const fs::path first = addClip("pop 1.flac", 1);
    addClip("pop 2.flac", 2);
    const fs::path upper = addClip("POP 3.FLAC", 3);
    test::writeFile(day_ / ".hidden.flac", "not a clip");
    test::writeFile(day_ / "notes.wav", "not a clip");
    fs::create_directories(day_ / ".untrimmed");
    test::writeFile(day_ / ".untrimmed" / "pop 1.flac", "a protected backup");
    const std::string tags = *XAttr::get(first, std::string("") + tagsName);

    const BackfillResult result = run(ClipMetadataSync::snapshotFolder());
    ASSERT_TRUE(result.snapshot);
    EXPECT_EQ(result, (BackfillResult{false, 3, 0, 0, 0, result.snapshot, std::nullopt}));
    EXPECT_TRUE(ClipMetadataSync::isEnabled());
    EXPECT_EQ(progress_, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 3}}));
    EXPECT_TRUE(test::flacAccepts(upper));
    EXPECT_EQ(tagsOnDisk(first), expectedTagsLine(tags)) << "the rewrite keeps the tags";

    // The snapshot: private, in the Application Support folder, read here by the tools.
    const fs::path snapshot = *result.snapshot;
    EXPECT_EQ(snapshot.parent_path(), fs::weakly_canonical(ClipMetadataSync::snapshotFolder()));
    const std::string name = snapshot.filename().string();
    ASSERT_TRUE(name.starts_with("flac-metadata-xattrs-") && name.ends_with(".json")) << name;
    const std::string uuid = name.substr(21, name.size() - 26);
    EXPECT_TRUE(Uuid::parse(uuid)) << uuid;
    EXPECT_EQ(uuid.find_first_of("abcdef"), std::string::npos) << "upper-case UUID";
    EXPECT_EQ(fs::status(snapshot).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(snapshot.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(jq(".clips | map(.path) | join(\",\")", snapshot),
              "2026-12-12/POP 3.FLAC,2026-12-12/pop 1.flac,2026-12-12/pop 2.flac\n");
    EXPECT_EQ(jq(".clips[1].xattrs | keys | join(\",\")", snapshot), "com.apple.metadata:_kMDItemUserTags,note\n");
    EXPECT_EQ(shell("jq -r '.clips[1].xattrs.note' " + test::quoted(snapshot) + " | base64 -d"), "kept 1");
    EXPECT_EQ(shell("jq -r '.clips[1].xattrs[\"" + std::string(tagsName) + "\"]' " + test::quoted(snapshot) +
                    " | base64 -d | sha256sum"),
              shell("printf %s " + test::quoted(fs::path(base64::encode(tags))) + " | base64 -d | sha256sum"));
    EXPECT_TRUE(std::regex_match(jq(".createdAt", snapshot), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\n)")));
    EXPECT_EQ(test::readFile(snapshot).find('\n'), std::string::npos) << "compact";

    // A second pass finds every clip up to date, and leaves the first snapshot where it was.
    progress_.clear();
    const BackfillResult again = run(ClipMetadataSync::snapshotFolder());
    EXPECT_EQ(again.unchanged, 3);
    EXPECT_EQ(again.rewritten, 0);
    EXPECT_NE(again.snapshot, result.snapshot);
    EXPECT_TRUE(fs::exists(snapshot));
}

TEST_F(Backfill, TheStartDecidesWhetherAnythingIsWritten) {
    struct Case {
        std::string name;
        bool syncOn;
        int clips;
        bool snapshotInsideLibrary;
        BackfillResult expected;  // the snapshot field: whether one is expected
        std::string stop;
    };
    const std::vector<Case> cases = {
        {"sync off", false, 2, false, {}, ""},
        {"empty library", true, 0, false, {false, 0, 0, 0, 0, fs::path("any"), std::nullopt}, ""},
        {"snapshot inside the library", true, 2, true, {false, 0, 0, 0, 2, std::nullopt, std::nullopt},
         "backfill-snapshot-unverified"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(library_);
        fs::remove_all(ClipMetadataRecovery::folder());
        fs::create_directories(library_);
        for (int n = 0; n < c.clips; ++n) addClip("pop " + std::to_string(n) + ".flac", n);
        (void)UserDefaults::standard().remove(ClipMetadataSync::stoppedKey);
        (void)UserDefaults::standard().set(ClipMetadataSync::enabledKey, UserDefaults::Value(c.syncOn));
        const fs::path snapshots = c.snapshotInsideLibrary ? library_ / "Snapshots" : root_ / c.name;

        const BackfillResult result = run(snapshots);
        EXPECT_EQ(result.snapshot.has_value(), c.expected.snapshot.has_value());
        EXPECT_EQ(result, (BackfillResult{c.expected.capacityBlocked, c.expected.rewritten, c.expected.unchanged,
                                          c.expected.skipped, c.expected.failed, result.snapshot, std::nullopt}));
        EXPECT_EQ(stoppedReason(), c.stop);
        EXPECT_EQ(ClipMetadataSync::isEnabled(), c.syncOn && c.stop.empty());
        if (result.snapshot) {
            EXPECT_EQ(jq(".clips | length", *result.snapshot), "0\n");
        } else {
            EXPECT_FALSE(fs::exists(snapshots)) << "nothing written";
        }
    }
}

TEST_F(Backfill, ProgressIsReportedForEveryHundredthClipAndAStopIsHeard) {
    // Clips without sidecars are skipped quickly: enough to count progress over 201 clips.
    fs::create_directories(day_);
    for (int n = 0; n < 201; ++n) test::writeFile(day_ / ("c" + std::to_string(1000 + n) + ".flac"), "x");
    const BackfillResult result = run(snapshots_);
    EXPECT_EQ(result.skipped, 201);
    EXPECT_EQ(progress_, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 201}, {100, 201}, {200, 201}}));

    progress_.clear();
    stopAsked_ = true;
    const BackfillResult stopped = run(snapshots_);
    EXPECT_TRUE(stopped.snapshot) << "the snapshot comes before the first clip";
    EXPECT_EQ(stopped, (BackfillResult{false, 0, 0, 0, 0, stopped.snapshot, std::nullopt}));
    EXPECT_TRUE(progress_.empty());
    EXPECT_TRUE(ClipMetadataSync::isEnabled());
}

TEST_F(Backfill, AnAttributeLostByARewriteStopsTheBackfill) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& clip)> meanwhile;  // after the backfill read the attributes
        std::string stop;
    };
    const std::vector<Case> cases = {
        {"nothing happens", [](const fs::path&) {}, ""},
        {"the tag attribute vanishes", [](const fs::path& clip) { ASSERT_TRUE(XAttr::remove(clip, tagsName)); },
         "backfill-xattr-change-retained"},
        {"a value changes", [](const fs::path& clip) { ASSERT_TRUE(XAttr::set(clip, "note", "changed")); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(library_);
        fs::remove_all(ClipMetadataRecovery::folder());
        const fs::path clip = addClip("pop 1.flac", 1);
        addClip("pop 2.flac", 2);
        (void)UserDefaults::standard().remove(ClipMetadataSync::stoppedKey);
        (void)UserDefaults::standard().set(ClipMetadataSync::enabledKey, UserDefaults::Value(true));
        bool done = false;
        ClipMetadataSync::testHook = [&](RewriteStep step, const fs::path&) {
            if (step != RewriteStep::temporaryCreated || done) return;
            done = true;
            c.meanwhile(clip);
        };

        const BackfillResult result = run(snapshots_);
        ClipMetadataSync::testHook = nullptr;
        if (c.stop.empty()) {
            EXPECT_EQ(result, (BackfillResult{false, 2, 0, 0, 0, result.snapshot, std::nullopt}));
            EXPECT_EQ(stoppedReason(), "");
        } else {
            EXPECT_EQ(result, (BackfillResult{false, 1, 0, 0, 0, result.snapshot, ClipMetadataSync::clipID(clip)}))
                << "the clip counts as rewritten; the second is not reached";
            EXPECT_EQ(stoppedReason(), c.stop + " clip=" + ClipMetadataSync::clipID(clip));
            EXPECT_FALSE(ClipMetadataSync::isEnabled());
        }
    }
}

TEST_F(Backfill, ACapacityWaitRetriesUntilRoomIsMadeOrTimeRunsOut) {
    // A recovery index at its limit of 512 entries refuses the clip's copy.
    auto fill = [this] {
        nlohmann::json entries = nlohmann::json::array();
        for (int n = 0; n < ClipMetadataRecovery::maximumCount; ++n) {
            entries.push_back({{"id", Uuid::random().uuidString()}, {"clipPath", "/x.flac"}, {"inode", 1}, {"device", 1},
                               {"digest", "0"}, {"stableSince", 0.0}});
        }
        fs::create_directories(ClipMetadataRecovery::folder());
        test::writeFile(ClipMetadataRecovery::folder() / ClipMetadataRecovery::indexFileName, entries.dump());
    };
    struct Case {
        std::string name;
        int freedAfterSleeps;  // 0: never
        BackfillResult expected;
        int sleeps;
    };
    const std::vector<Case> cases = {
        {"room after one retry", 1, {false, 1, 0, 0, 0, std::nullopt, std::nullopt}, 1},
        {"no room within 360 s", 0, {true, 0, 0, 0, 0, std::nullopt, std::nullopt}, 1},
    };
    // Each retry walks the full index; the clock runs 360 times faster than the 1 s sleeps, so
    // that the wait gives up after the first.
    clockRate_ = 360;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(library_);
        addClip("pop 1.flac", 1);
        fs::remove_all(ClipMetadataRecovery::folder());
        fill();
        sleeps_ = 0;
        progress_.clear();
        onSleep_ = [&] {
            if (sleeps_ == c.freedAfterSleeps) fs::remove_all(ClipMetadataRecovery::folder());
        };
        const BackfillResult result = run(snapshots_);
        onSleep_ = nullptr;
        EXPECT_EQ(result, (BackfillResult{c.expected.capacityBlocked, c.expected.rewritten, 0, 0, 0, result.snapshot,
                                          std::nullopt}));
        EXPECT_EQ(sleeps_, c.sleeps);
        EXPECT_EQ(progress_.size(), static_cast<std::size_t>(1 + c.sleeps)) << "once more per retry";
        EXPECT_TRUE(ClipMetadataSync::isEnabled());
    }
}

// Snapshot files written by hand, for the reader's checks.
class Snapshots : public Backfill {
protected:
    fs::path write(const nlohmann::json& document) {
        const fs::path file = root_ / ("snapshot " + std::to_string(++written_) + ".json");
        test::writeFile(file, document.dump());
        return file;
    }
    static nlohmann::json entry(const std::string& path, const nlohmann::json& xattrs = nlohmann::json::object()) {
        return {{"path", path}, {"xattrs", xattrs}};
    }
    int written_ = 0;
};

TEST_F(Snapshots, AnyMalformedElementMakesTheWholeSnapshotUnreadable) {
    const fs::path clip = addClip("pop 1.flac", 1);
    fs::create_directories(root_ / "Clips2");
    test::writeFile(root_ / "Clips2" / "x.flac", "outside");
    fs::create_symlink(root_ / "Clips2", library_ / "sibling");
    fs::create_symlink(root_.path(), library_ / "up");
    const nlohmann::json good = entry("2026-12-12/pop 1.flac", {{"note", base64::encode(std::string("kept 1"))}});

    struct Case {
        std::string name;
        nlohmann::json document;
    };
    const std::vector<Case> cases = {
        {"not an object", nlohmann::json::array()},
        {"no clips", {{"createdAt", "x"}}},
        {"clips not an array", {{"clips", nlohmann::json::object()}}},
        {"an entry not an object", {{"clips", {good, 5}}}},
        {"no path", {{"clips", {{{"xattrs", nlohmann::json::object()}}}}}},
        {"xattrs not an object", {{"clips", {{{"path", "2026-12-12/pop 1.flac"}, {"xattrs", "x"}}}}}},
        {"empty path", {{"clips", {entry("")}}}},
        {"absolute path", {{"clips", {entry(clip.string())}}}},
        {"a .. component", {{"clips", {entry("2026-12-12/../2026-12-12/pop 1.flac")}}}},
        {"the root itself", {{"clips", {entry(".")}}}},
        {"a link out of the root", {{"clips", {entry("up/x")}}}},
        {"a link to a folder whose name starts like the root's", {{"clips", {entry("sibling/x.flac")}}}},
        {"a NUL in the path", {{"clips", {entry(std::string("2026-12-12/pop 1.flac\0x", 23))}}}},
        {"a repeated path", {{"clips", {good, entry("2026-12-12/./pop 1.flac")}}}},
        {"an empty name", {{"clips", {entry("2026-12-12/pop 1.flac", {{"", "eA=="}})}}}},
        {"a name with a NUL", {{"clips", {entry("2026-12-12/pop 1.flac", {{std::string("a\0b", 3), "eA=="}})}}}},
        {"a value that is not Base64", {{"clips", {entry("2026-12-12/pop 1.flac", {{"note", "not base64!"}})}}}},
        {"a value that is not a text", {{"clips", {entry("2026-12-12/pop 1.flac", {{"note", 5}})}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = write(c.document);
        const auto entries = ClipMetadataSync::snapshotEntries(file, library_);
        ASSERT_FALSE(entries);
        EXPECT_TRUE(isSnapshotUnreadable(entries.error()));
        const auto restored = ClipMetadataSync::restoreXattrs(file, library_, std::nullopt, true);
        ASSERT_FALSE(restored);
        EXPECT_TRUE(isSnapshotUnreadable(restored.error()));
    }

    const auto read = ClipMetadataSync::snapshotEntries(write({{"clips", {good}}, {"other", 1}}), library_);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (std::map<fs::path, ClipMetadataSync::Attributes>{{fs::weakly_canonical(clip), {{"note", "kept 1"}}}}));
    EXPECT_EQ(ClipMetadataSync::snapshotPath("2026-12-12//pop 1.flac", library_), fs::weakly_canonical(clip));

    // A file too large to be a snapshot is refused unread.
    const fs::path huge = root_ / "huge.json";
    test::writeFile(huge, "");
    fs::resize_file(huge, ClipMetadataSync::maximumSnapshotBytes + 1);
    const auto tooLarge = ClipMetadataSync::snapshotEntries(huge, library_);
    ASSERT_FALSE(tooLarge);
    EXPECT_EQ(std::get<PosixError>(tooLarge.error()).code, EFBIG);
}

TEST_F(Snapshots, VerificationNamesTheFirstClipThatDiffers) {
    const fs::path first = addClip("pop 1.flac", 1);
    const fs::path second = addClip("pop 2.flac", 2);
    const auto snapshot = ClipMetadataSync::writeSnapshot({first, second}, library_, snapshots_);
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(ClipMetadataSync::verifySnapshot(*snapshot, {first, second}, library_));

    const auto fewer = ClipMetadataSync::verifySnapshot(*snapshot, {first}, library_);
    ASSERT_FALSE(fewer);
    EXPECT_EQ(std::get<SnapshotError>(fewer.error()), (SnapshotError{SnapshotError::Kind::count, 2, 1, {}}));

    ASSERT_TRUE(XAttr::set(second, "note", "changed"));
    const auto differs = ClipMetadataSync::verifySnapshot(*snapshot, {first, second}, library_);
    ASSERT_FALSE(differs);
    EXPECT_EQ(std::get<SnapshotError>(differs.error()),
              (SnapshotError{SnapshotError::Kind::differs, 0, 0, ClipMetadataSync::clipID(second)}));

    const auto outside = ClipMetadataSync::writeSnapshot({root_ / "elsewhere.flac"}, library_, snapshots_);
    ASSERT_FALSE(outside);
    EXPECT_TRUE(isSnapshotUnreadable(outside.error()));
}

TEST_F(Snapshots, ARestorePutsMissingAttributesBackAndNeverOverwrites) {
    const fs::path lost = addClip("pop 1.flac", 1);
    const fs::path retagged = addClip("pop 2.flac", 2);
    const fs::path intact = addClip("pop 3.flac", 3);
    const fs::path deleted = addClip("pop 4.flac", 4);
    const std::string tags = *XAttr::get(lost, tagsName);
    const auto snapshot = ClipMetadataSync::writeSnapshot({lost, retagged, intact, deleted}, library_, snapshots_);
    ASSERT_TRUE(snapshot);

    shell("setfattr -x 'user." + std::string(tagsName) + "' " + test::quoted(lost));
    ASSERT_TRUE(FinderTags::write({{"Green", 2}}, retagged));
    const std::string otherTags = *XAttr::get(retagged, tagsName);
    ASSERT_TRUE(XAttr::remove(intact, "note"));
    fs::remove(deleted);

    struct Case {
        std::string name;
        std::optional<std::set<std::string>> names;
        bool apply;
        RestoreResult expected;
    };
    const std::vector<Case> cases = {
        {"dry run", std::nullopt, false, {3, 0, 1, 0}},
        {"tags only, dry run", std::set<std::string>{tagsName}, false, {2, 0, 1, 0}},
        {"tags only", std::set<std::string>{tagsName}, true, {2, 1, 1, 1}},
        {"everything", std::nullopt, true, {2, 1, 1, 1}},
        {"once more", std::nullopt, true, {1, 0, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = ClipMetadataSync::restoreXattrs(*snapshot, library_, c.names, c.apply);
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, c.expected);
        if (c.name == "dry run" || c.name == "tags only, dry run") {
            EXPECT_EQ(tagsOnDisk(lost), "") << "a dry run writes nothing";
        }
        if (c.name == "tags only") {
            EXPECT_FALSE(XAttr::get(intact, "note")) << "only the tags were asked for";
        }
    }
    EXPECT_EQ(tagsOnDisk(lost), expectedTagsLine(tags)) << "the removed tags are back";
    EXPECT_EQ(tagsOnDisk(retagged), expectedTagsLine(otherTags)) << "other tags are never overwritten";
    EXPECT_EQ(*XAttr::get(intact, "note"), "kept 3");
}

// A restore over a whole library stops between clips when asked (a quit), leaving the clips it has
// not looked at as they were.
TEST_F(Snapshots, ARestoreAskedToStopLooksAtNoFurtherClip) {
    const fs::path first = addClip("pop 1.flac", 1);
    const fs::path second = addClip("pop 2.flac", 2);
    const auto snapshot = ClipMetadataSync::writeSnapshot({first, second}, library_, snapshots_);
    ASSERT_TRUE(snapshot);
    ASSERT_TRUE(XAttr::remove(first, "note"));
    ASSERT_TRUE(XAttr::remove(second, "note"));

    std::stop_source quit;
    ClipMetadataSync::createAttribute = [&](const fs::path& file, const std::string& name, std::string_view bytes) {
        quit.request_stop();
        return XAttr::set(file, name, bytes) ? 0 : EIO;
    };
    const auto result = ClipMetadataSync::restoreXattrs(*snapshot, library_, std::nullopt, true, quit.get_token());
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (RestoreResult{1, 1, 0, 0}));
    EXPECT_EQ(*XAttr::get(first, "note"), "kept 1");
    EXPECT_FALSE(XAttr::get(second, "note")) << "looked at after the stop";
}

TEST_F(Snapshots, ARestoreWritesNothingWhenTheFileMovedOnOrACreateFails) {
    const fs::path clip = addClip("pop 1.flac", 1);
    ASSERT_TRUE(XAttr::remove(clip, "note"));
    ASSERT_TRUE(XAttr::remove(clip, tagsName));
    const ClipMetadataSync::Attributes observed = *ClipMetadataSync::checkedExtendedAttributes(clip);
    const ClipMetadataSync::Attributes wanted = {{"a", "1"}, {"b", "2"}};

    EXPECT_EQ(ClipMetadataSync::restoreMissing(wanted, clip, {{"other", "x"}}), false) << "moved on since observed";
    EXPECT_EQ(*ClipMetadataSync::checkedExtendedAttributes(clip), observed);

    std::vector<std::string> created;
    ClipMetadataSync::createAttribute = [&](const fs::path&, const std::string& name, std::string_view) {
        created.push_back(name);
        return name == "b" ? EIO : 0;
    };
    EXPECT_EQ(ClipMetadataSync::restoreMissing(wanted, clip, observed), false);
    EXPECT_EQ(created, (std::vector<std::string>{"a", "b"})) << "in order of name";
    ClipMetadataSync::createAttribute = nullptr;

    EXPECT_EQ(ClipMetadataSync::restoreMissing(wanted, clip, observed), true);
    EXPECT_EQ(*XAttr::get(clip, "b"), "2");
    EXPECT_FALSE(ClipMetadataSync::restoreMissing(wanted, root_ / "gone.flac", observed)) << "unreadable";
}

}  // namespace
}  // namespace clip_metadata_backfill_tests
}  // namespace burlix
