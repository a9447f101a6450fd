#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Burlix/clips/ClipMetadataRecovery.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Platform/Files.h"
#include "Platform/XAttr.h"
#include "tests/support/InstalledClipLocks.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace finder_tags_mutation_tests {
namespace {

namespace fs = std::filesystem;
using Tags = std::vector<FinderTags::Tag>;

// A clip in a day folder of the clips root, with a sidecar, and the recovery copies beside.
class TagMutations : public ::testing::Test {
protected:
    void SetUp() override {
        test::requireUserXattrs(root_.path());
        JournalClipReference::setFolderOverride(root_ / "Clips");
        ClipMetadataRecovery::folderOverride = root_ / "Recovery";
        fs::create_directories(clip_.parent_path() / ".metadata");
        test::writeFile(clip_, "audio");
        test::writeFile(sidecarPath(), "{}");
        ASSERT_TRUE(FinderTags::write({{"Project", 0}, {"Yellow", 5}}, clip_));
    }
    void TearDown() override {
        JournalClipReference::setFolderOverride(std::nullopt);
        ClipMetadataRecovery::folderOverride.reset();
    }
    fs::path sidecarPath() const { return clip_.parent_path() / ".metadata" / "pop.json"; }
    nlohmann::json sidecar() const { return nlohmann::json::parse(*readFileContents(sidecarPath(), 100000)); }
    FinderTags::TagMutation yellowToRed() const {
        return {JournalClipReference::make(clip_), {{"Yellow", 5}}, {{"Red", 6}}, std::nullopt, std::nullopt};
    }
    std::size_t recoveryCopies() const {
        std::size_t count = 0;
        std::error_code error;
        for (const auto& item : fs::directory_iterator(root_ / "Recovery", error)) count += item.path().extension() == ".flac";
        return count;
    }

    test::TempDir root_{"tag-mutations"};
    fs::path clip_ = root_ / "Clips" / "2026-12-12" / "pop.flac";
    test::InstalledClipLocks locks_;
};

TEST_F(TagMutations, AMutationAppliesOnceKeepingPersonalTags) {
    const Uuid id = Uuid::random();
    ASSERT_TRUE(FinderTags::applyMutationLocked(id, yellowToRed(), clip_, std::nullopt, std::nullopt, true));
    EXPECT_EQ(FinderTags::readChecked(clip_), (Tags{{"Project", 0}, {"Red", 6}}));
    EXPECT_EQ(*readFileContents(clip_, 100), "audio");
    EXPECT_EQ(FinderTags::appliedIDs(clip_), std::vector<std::string>{id.uuidString()});
    EXPECT_EQ(sidecar()["journalTagIntents"], nlohmann::json::array({id.uuidString()}));
    ASSERT_EQ(sidecar()["tagHistory"].size(), 1u);
    EXPECT_EQ(sidecar()["tagHistory"][0]["source"], "burlix");
    EXPECT_EQ(sidecar()["tagHistory"][0]["tags"], nlohmann::json::array({"Red"}));
    EXPECT_FALSE(fs::exists(clip_.parent_path() / FinderTags::journalCopyName(id)));
    EXPECT_EQ(recoveryCopies(), 1u) << "the displaced file is a recovery copy";

    // Replayed: the receipt settles it without any change.
    ASSERT_TRUE(FinderTags::applyMutationLocked(id, yellowToRed(), clip_, std::nullopt, std::nullopt, true));
    EXPECT_EQ(sidecar()["tagHistory"].size(), 1u);
    EXPECT_EQ(recoveryCopies(), 1u);

    // The next rewrite carries only the ids without receipts.
    const Uuid next = Uuid::random();
    const FinderTags::TagMutation redToGreen{JournalClipReference::make(clip_), {{"Red", 6}}, {{"Green", 2}}, {}, {}};
    ASSERT_TRUE(FinderTags::applyMutationLocked(next, redToGreen, clip_, std::nullopt, std::nullopt, true));
    EXPECT_EQ(FinderTags::appliedIDs(clip_), std::vector<std::string>{next.uuidString()});
}

TEST_F(TagMutations, AClipTheUserChangedIsAConflictAndUntouched) {
    ASSERT_TRUE(FinderTags::write({{"Project", 0}, {"Green", 2}}, clip_));
    const Uuid id = Uuid::random();
    ASSERT_TRUE(FinderTags::applyMutationLocked(id, yellowToRed(), clip_, std::nullopt, std::nullopt, true));
    EXPECT_EQ(FinderTags::readChecked(clip_), (Tags{{"Project", 0}, {"Green", 2}}));
    const nlohmann::json entry = sidecar()["tagHistory"][0];
    EXPECT_EQ(entry["source"], "conflict");
    EXPECT_EQ(entry["tags"], nlohmann::json::array({"Green"}));
    EXPECT_EQ(entry["retainedTags"], nlohmann::json::array({"Red"}));
    EXPECT_EQ(recoveryCopies(), 0u);
}

TEST_F(TagMutations, GuardsLetOnlyCurrentLoneSequencesApply) {
    struct Case {
        const char* name;
        std::string field;
        nlohmann::json sidecar;
        bool applies;
    };
    const std::vector<Case> cases = {
        {"newer sequence", "sequence", {{"journalSequenceVersions", {{"sequence", 4}}}, {"sequence", {{"outcome", "lone"}}}}, false},
        {"same version, lone", "sequence", {{"journalSequenceVersions", {{"sequence", 3}}}, {"sequence", {{"outcome", "lone"}}}}, true},
        {"no version, lone", "sequence", {{"sequence", {{"outcome", "lone"}}}}, true},
        {"not lone", "sequence", {{"sequence", {{"outcome", "double"}}}}, false},
        {"no outcome", "sequence", nlohmann::json::object(), false},
        {"older tag field", "tag", {{"tag", {{"journalVersion", 2}}}}, true},
        {"newer tag field", "tag", {{"tag", {{"journalVersion", 3.5}}}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(FinderTags::write({{"Yellow", 5}}, clip_));
        test::writeFile(sidecarPath(), c.sidecar.dump());
        FinderTags::TagMutation guarded = yellowToRed();
        guarded.guardField = c.field;
        guarded.guardVersion = 3;
        ASSERT_TRUE(FinderTags::applyMutationLocked(Uuid::random(), guarded, clip_, std::nullopt, std::nullopt, true));
        EXPECT_EQ(FinderTags::readChecked(clip_)->back().name, c.applies ? "Red" : "Yellow");
        EXPECT_EQ(sidecar()["tagHistory"].back()["source"], c.applies ? "burlix" : "conflict");
    }
}

TEST_F(TagMutations, LeftoverJournalCopiesAreRemovedOrKept) {
    const Uuid id = Uuid::random();
    const fs::path leftover = clip_.parent_path() / FinderTags::journalCopyName(id);
    // A prepared new version that never got swapped in carries the id: it goes.
    test::writeFile(leftover, "new");
    ASSERT_TRUE(XAttr::set(leftover, FinderTags::appliedIntentAttributeName(), id.uuidString()));
    EXPECT_EQ(FinderTags::appliedIDs(leftover), std::vector<std::string>{id.uuidString()}) << "a bare UUID reads too";
    ASSERT_TRUE(FinderTags::applyMutationLocked(id, yellowToRed(), clip_, std::nullopt, std::nullopt, true));
    EXPECT_EQ(recoveryCopies(), 1u) << "only the displaced clip file";

    // Anything else under that name is kept as a recovery copy.
    const Uuid other = Uuid::random();
    const fs::path stray = clip_.parent_path() / FinderTags::journalCopyName(other);
    test::writeFile(stray, "old");
    const FinderTags::TagMutation redToGreen{JournalClipReference::make(clip_), {{"Red", 6}}, {{"Green", 2}}, {}, {}};
    ASSERT_TRUE(FinderTags::applyMutationLocked(other, redToGreen, clip_, std::nullopt, std::nullopt, true));
    EXPECT_EQ(recoveryCopies(), 3u);
    EXPECT_FALSE(fs::exists(stray));

    ASSERT_TRUE(XAttr::set(clip_, FinderTags::appliedIntentAttributeName(), "not an id"));
    EXPECT_EQ(FinderTags::applyMutationLocked(Uuid::random(), redToGreen, clip_, std::nullopt, std::nullopt, true).error(),
              ClipFileError::posix(EIO));
}

TEST_F(TagMutations, UpdateWritesClipsOutsideTheDayFoldersInPlaceAndRefusesMissingOnes) {
    const fs::path loose = root_ / "loose.flac";
    test::writeFile(loose, "audio");
    ASSERT_TRUE(FinderTags::update(loose, nullptr, [](Tags& tags) { tags.push_back({"Green", 2}); }));
    EXPECT_EQ(FinderTags::readChecked(loose), (Tags{{"Green", 2}}));
    EXPECT_FALSE(XAttr::get(loose, FinderTags::appliedIntentAttributeName())) << "no journal copy, no mark";

    ASSERT_TRUE(FinderTags::update(clip_, nullptr, [](Tags& tags) { tags.back() = {"Red", 6}; }));
    EXPECT_EQ(FinderTags::readChecked(clip_), (Tags{{"Project", 0}, {"Red", 6}}));
    EXPECT_FALSE(sidecar().contains("journalTagIntents")) << "without a journal there is no receipt";

    EXPECT_EQ(FinderTags::update(root_ / "gone.flac", nullptr, [](Tags&) {}).error(), ClipFileError::posix(EIO));
}

TEST_F(TagMutations, AReplayedAddSettlesOnceAndAJournaledUpdateLeavesNothingPending) {
    PersistenceJournal journal(root_ / "Journal", PersistenceJournal::sharedMaximumBytes, false);
    const Uuid child = FinderTags::addIntentID(Uuid::random(), "Single");
    auto first = FinderTags::replayAdd(child, "Single", 0, clip_, journal);
    ASSERT_TRUE(first) << first.error().domainNumber() << " " << first.error().code;
    ASSERT_TRUE(*first);
    // Approved tags follow the personal ones, sorted by name.
    EXPECT_EQ(FinderTags::readChecked(clip_), (Tags{{"Project", 0}, {"Single", 0}, {"Yellow", 5}}));
    ASSERT_EQ(FinderTags::replayAdd(child, "Single", 0, clip_, journal), true) << "the receipt settles it again";
    EXPECT_EQ(sidecar()["tagHistory"].size(), 1u) << "the clip was rewritten once";
    EXPECT_EQ(recoveryCopies(), 1u);

    // A name already present with another colour: no rewrite, a plain receipt.
    const Uuid again = FinderTags::addIntentID(Uuid::random(), "Yellow");
    ASSERT_EQ(FinderTags::replayAdd(again, "Yellow", 2, clip_, journal), true);
    EXPECT_EQ(recoveryCopies(), 1u);
    EXPECT_EQ(sidecar()["journalTagIntents"].size(), 2u);

    auto updated = FinderTags::update(clip_, &journal, [](Tags& tags) { tags.push_back({"Followup", 0}); });
    ASSERT_TRUE(updated) << updated.error().domainNumber() << " " << updated.error().code;
    EXPECT_EQ(FinderTags::readChecked(clip_)->back(), (FinderTags::Tag{"Followup", 0}));
    EXPECT_TRUE(journal.pendingPayloads(FinderTags::journalKind).empty());
    EXPECT_EQ(sidecar()["journalTagIntents"].size(), 3u);

    const fs::path loose = root_ / "loose.flac";
    test::writeFile(loose, "audio");
    EXPECT_FALSE(FinderTags::replayAdd(Uuid::random(), "Single", 0, loose, journal).value_or(false)) << "no journal address";
}

TEST_F(TagMutations, SiblingVerdictsCarryPersonalTagsAndSettleOnceEvenAfterAMove) {
    PersistenceJournal journal(root_ / "Journal", PersistenceJournal::sharedMaximumBytes, false);
    const Tags personal{{"Followup", 0}, {"Project", 0}};
    ASSERT_TRUE(FinderTags::write({{"Followup", 0}, {"Green", 2}}, clip_));
    const Uuid parent = Uuid::random();
    auto replay = [&](const fs::path& sibling) {
        return FinderTags::replaySiblingVerdict(parent, DetectionVerdict::falsePositive, DetectionVerdict::truePositive, personal,
                                                sibling, journal);
    };
    ASSERT_EQ(replay(clip_), true);
    EXPECT_EQ(FinderTags::readChecked(clip_), (Tags{{"Followup", 0}, {"Red", 6}})) << "Project is no personal tag";
    EXPECT_EQ(sidecar()["tagHistory"][0]["source"], "burlix");
    EXPECT_EQ(recoveryCopies(), 1u);
    const Uuid child = FinderTags::addIntentID(parent, "sibling-verdict:" + JournalClipReference::make(clip_)->pathID);
    EXPECT_EQ(sidecar()["journalTagIntents"], nlohmann::json::array({child.uuidString()}));
    EXPECT_TRUE(journal.pendingPayloads(FinderTags::journalKind).empty());

    // Renamed since: the receipt under the former name settles it, and the file is not touched.
    const fs::path moved = clip_.parent_path() / "renamed.flac";
    ASSERT_TRUE(JournalClipReference::preserveAddress(clip_));
    fs::rename(sidecarPath(), moved.parent_path() / ".metadata" / "renamed.json");
    fs::rename(clip_, moved);
    ASSERT_EQ(replay(moved), true);
    EXPECT_EQ(recoveryCopies(), 1u);

    // A sibling the user changed in between: a conflict receipt, the file as it is.
    const Uuid other = Uuid::random();
    ASSERT_TRUE(FinderTags::write({{"Followup", 0}, {"Yellow", 5}}, moved));
    ASSERT_EQ(FinderTags::replaySiblingVerdict(other, DetectionVerdict::falsePositive, DetectionVerdict::truePositive, personal,
                                               moved, journal),
              true);
    EXPECT_EQ(FinderTags::readChecked(moved), (Tags{{"Followup", 0}, {"Yellow", 5}}));
    EXPECT_EQ(recoveryCopies(), 1u);

    const fs::path loose = root_ / "loose.flac";
    test::writeFile(loose, "audio");
    EXPECT_FALSE(replay(loose).value_or(false)) << "no journal address";
    EXPECT_TRUE(journal.pendingPayloads(FinderTags::journalKind).empty());
}

TEST(TagIntentIDs, ChildIdsAreNameBasedAndStable) {
    const Uuid zero = *Uuid::parse("00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(FinderTags::addIntentID(zero, "Single").uuidString(), "48B86548-793F-5519-8ED8-B75F9519992F");
    const Uuid parent = Uuid::random();
    EXPECT_EQ(FinderTags::addIntentID(parent, "Single"), FinderTags::addIntentID(parent, "Single"));
    EXPECT_NE(FinderTags::addIntentID(parent, "Single"), FinderTags::addIntentID(parent, "Disagree"));
    const std::string text = FinderTags::addIntentID(parent, "Disagree").uuidString();
    EXPECT_EQ(text[14], '5');
    EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos);
}

TEST(TagMutationPayload, IntentsThatCanNeverApplyAreRefused) {
    const auto reference = JournalClipReference{"2026-12-12", std::string(64, 'a')};
    struct Case {
        const char* name;
        FinderTags::TagMutation mutation;
    };
    const std::vector<Case> cases = {
        {"unapproved name", {reference, {}, {{"Mine", 2}}, {}, {}}},
        {"negative colour", {reference, {}, {{"Red", -1}}, {}, {}}},
        {"colour 8", {reference, {{"Red", 8}}, {}, {}, {}}},
        {"unknown guard", {reference, {}, {{"Red", 6}}, "verdict", 1}},
        {"no clip", {std::nullopt, {}, {{"Red", 6}}, {}, {}}},
    };
    for (const Case& c : cases) EXPECT_FALSE(FinderTags::replayMutation(Uuid::random(), c.mutation)) << c.name;
}

TEST(TagMutationPayload, ApprovedTagsAreSortedAndPayloadsRoundTrip) {
    const auto approved = FinderTags::approvedForJournal({{"Red", 6}, {"Followup", 0}, {"Mine", 3}, {"Green", 2}});
    EXPECT_EQ(approved, (std::vector<FinderTags::JournalTag>{{"Followup", 0}, {"Green", 2}, {"Red", 6}}));
    FinderTags::TagMutation mutation{std::nullopt, {{"Yellow", 5}}, approved, "sequence", 3};
    auto decoded = FinderTags::TagMutation::decode(mutation.encoded());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->after, approved);
    EXPECT_EQ(decoded->guardVersion, 3);
    for (const char* bad : {"{}", R"({"before": [], "after": [{"name": "Red"}]})", R"({"before": [], "after": [], "guardField": 3})",
                            "[]", "not json"}) {
        EXPECT_FALSE(FinderTags::TagMutation::decode(bad)) << bad;
    }
}

}  // namespace
}  // namespace finder_tags_mutation_tests
}  // namespace burlix
