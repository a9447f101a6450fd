#include "Burlix/models/ScoreboardRecords.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Platform/Text.h"
#include "tests/support/TestSupport.h"

namespace burlix::HistoryPersistence {
namespace scoreboard_records_tests {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const Uuid kEpoch = *Uuid::parse("11111111-2222-4333-8444-555555555555");
const Uuid kOtherEpoch = *Uuid::parse("99999999-2222-4333-8444-555555555555");

// Noon UTC, so that the local day is the same in every time zone the tests run in.
Clock::Date noon(const std::string& day) { return *text::parseISO8601(day + "T12:00:00Z"); }

JournalClipReference clipOf(const std::string& name) {
    return {"2026-03-01", JournalClipReference::hash("2026-03-01/" + name + ".flac")};
}

Board::Disagreement disagreement(const std::string& sound, Outcome outcome = Outcome::liveOnly,
                                 const std::string& clip = "a") {
    return {sound, outcome, clipOf(clip), std::nullopt};
}

Scoreboard save(std::int64_t sequence, std::vector<Board::Disagreement> additions = {}, Tallies tallies = {}) {
    Scoreboard scoreboard;
    scoreboard.pairID = pairID("live/shadow");
    scoreboard.epoch = kEpoch;
    scoreboard.sequence = sequence;
    scoreboard.tallies = std::move(tallies);
    scoreboard.additions = std::move(additions);
    return scoreboard;
}

std::vector<std::string> soundsOf(const ScoreboardState& state) {
    std::vector<std::string> sounds;
    for (const auto& entry : state.entries) sounds.push_back(entry.value.sound);
    return sounds;
}

ScoreboardObservation observation(const std::string& sound, Outcome outcome, Clock::Date when = noon("2026-03-01"),
                                  bool component = false) {
    ScoreboardObservation result;
    result.pairID = pairID("live/shadow");
    result.epoch = kEpoch;
    result.sound = sound;
    result.outcome = outcome;
    result.when = when;
    result.component = component;
    return result;
}

// --- coding ---

TEST(ScoreboardCoding, RecordsRoundTripWithOptionalKeysWrittenOnlyWhenPresent) {
    ShadowScoreboard board;
    board.tallies["pop"] = {1, 2, 3, 4};
    board.disagreements.push_back({"pop", Outcome::shadowOnly, "/clips/a.flac", Uuid::random()});
    board.disagreements.push_back({"cluck", Outcome::liveOnly, "/clips/b.flac", std::nullopt});
    board.shadowSoundDays = DayCounts{{"2026-03-01", {{"hiss", 2}}}};
    const Json encoded = board.toJSON();
    EXPECT_FALSE(encoded.contains("shadowComponentDays"));
    EXPECT_FALSE(encoded["disagreements"][1].contains("detectionID"));
    EXPECT_EQ(ShadowScoreboard::fromJSON(encoded), board);

    ScoreboardState state = ScoreboardState::empty(kEpoch);
    state.apply(save(0, {disagreement("pop")}, {{"pop", {1, 0, 0, 0}}}));
    applyObservation(observation("hiss", Outcome::shadowSound), Uuid::random(), state);
    state.attachments.insert(Uuid::random());
    state.received = {4, 7};
    const Json stateJSON = state.toJSON();
    EXPECT_TRUE(stateJSON["unincorporatedObservations"].is_object()) << stateJSON.dump();
    EXPECT_EQ(ScoreboardState::fromJSON(stateJSON), state);
    EXPECT_FALSE(ScoreboardState::empty(kEpoch).toJSON().contains("observationReceipts"));

    Scoreboard full = save(3, {disagreement("pop")}, {{"pop", {1, 0, 0, 0}}});
    full.bootstrap = state.board();
    full.observationReceipts = std::set<Uuid>{Uuid::random()};
    full.replaceDisagreements = true;
    EXPECT_EQ(Scoreboard::fromJSON(full.toJSON()), full);
}

TEST(ScoreboardCoding, MissingRequiredKeysAndWrongTypesFailTheRecord) {
    // A tally without "shadowSound" reads it as 0; the other counts are required.
    EXPECT_EQ(ShadowScoreboard::Tally::fromJSON(Json{{"both", 1}, {"liveOnly", 2}, {"shadowOnly", 3}}),
              (ShadowScoreboard::Tally{1, 2, 3, 0}));
    EXPECT_FALSE(ShadowScoreboard::Tally::fromJSON(Json{{"both", 1}, {"liveOnly", 2}}));

    const Json scoreboard = save(1, {disagreement("pop")}).toJSON();
    for (const char* key : {"pairID", "epoch", "sequence", "tallies", "additions", "replaceDisagreements"}) {
        Json broken = scoreboard;
        broken.erase(key);
        EXPECT_FALSE(Scoreboard::fromJSON(broken)) << "without " << key;
    }
    struct Case {
        const char* what;
        Json value;
    };
    const std::vector<Case> wrong = {
        {"sequence as text", Json{{"sequence", "1"}}},
        {"an unknown outcome", Json{{"additions", {{{"sound", "pop"}, {"outcome", "neither"}, {"clip", clipOf("a").toJSON()}}}}}},
        {"a clip given as a path", Json{{"additions", {{{"sound", "pop"}, {"outcome", "both"}, {"clip", "/a.flac"}}}}}},
        {"an epoch that is no UUID", Json{{"epoch", "epoch-1"}}},
        {"a receipt that is no UUID", Json{{"observationReceipts", {"x"}}}},
        {"a Boolean count", Json{{"tallies", {{"pop", {{"both", true}, {"liveOnly", 0}, {"shadowOnly", 0}}}}}}},
    };
    for (const Case& c : wrong) {
        Json broken = scoreboard;
        broken.update(c.value);
        EXPECT_FALSE(Scoreboard::fromJSON(broken)) << c.what;
    }
    Json extra = scoreboard;
    extra["future"] = 1;
    EXPECT_TRUE(Scoreboard::fromJSON(extra)) << "unknown keys are ignored";
}

// --- merging saves ---

TEST(ScoreboardStateApply, SavesOfAnotherEpochOrWithANegativeSequenceChangeNothing) {
    ScoreboardState state = ScoreboardState::empty(kEpoch);
    state.apply(save(0, {disagreement("pop")}, {{"pop", {1, 0, 0, 0}}}));
    const ScoreboardState before = state;
    for (Scoreboard refused : {save(1), save(-1)}) {
        if (refused.sequence == 1) refused.epoch = kOtherEpoch;
        refused.observationReceipts = std::set<Uuid>{Uuid::random()};
        EXPECT_FALSE(state.apply(refused));
        EXPECT_EQ(state, before) << "receipts included";
    }
}

TEST(ScoreboardStateApply, OutOfOrderSavesWaitForTheGapAndRepeatsOnlyMergeReceipts) {
    ScoreboardState state = ScoreboardState::empty(kEpoch);
    state.apply(save(0));
    state.apply(save(1));
    ASSERT_TRUE(state.apply(save(3, {disagreement("three")})));
    EXPECT_EQ(state.through, 1);
    EXPECT_EQ(state.received, (std::set<std::int64_t>{3}));
    EXPECT_EQ(state.highestAppliedSequence(), 3);
    ASSERT_TRUE(state.apply(save(2, {disagreement("two")})));
    EXPECT_EQ(state.through, 3);
    EXPECT_TRUE(state.received.empty());
    EXPECT_EQ(soundsOf(state), (std::vector<std::string>{"two", "three"})) << "sorted by sequence";

    const ScoreboardState before = state;
    Scoreboard again = save(2, {disagreement("two")});
    const Uuid receipt = Uuid::random();
    again.observationReceipts = std::set<Uuid>{receipt};
    EXPECT_TRUE(state.apply(again));
    EXPECT_EQ(state.entries, before.entries);
    EXPECT_EQ(state.observationReceipts, (std::set<Uuid>{receipt}));
}

TEST(ScoreboardStateApply, AnOlderSaveKeepsTheNewerTalliesButAddsItsDisagreementsUnlessAResetCameBetween) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> resetAt;
        bool olderAdds;
    };
    const std::vector<Case> cases = {{"no reset", std::nullopt, true}, {"reset at 5", 5, false}, {"reset at 6", 6, false}};
    for (const Case& c : cases) {
        ScoreboardState state = ScoreboardState::empty(kEpoch);
        for (std::int64_t sequence = 0; sequence <= 3; ++sequence) state.apply(save(sequence));
        Scoreboard five = save(5, {}, {{"pop", {5, 0, 0, 0}}});
        five.replaceDisagreements = c.resetAt == 5;
        state.apply(five);
        Scoreboard six = save(6, {disagreement("six")}, {{"pop", {6, 0, 0, 0}}});
        six.replaceDisagreements = c.resetAt == 6;
        state.apply(six);
        state.apply(save(4, {disagreement("four")}, {{"pop", {4, 0, 0, 0}}}));

        EXPECT_EQ(state.tallies.at("pop").both, 6) << c.name;
        EXPECT_EQ(state.tallySequence, 6) << c.name;
        const std::vector<std::string> expected =
            c.olderAdds ? std::vector<std::string>{"four", "six"} : std::vector<std::string>{"six"};
        EXPECT_EQ(soundsOf(state), expected) << c.name;
        EXPECT_EQ(state.through, 6) << c.name;
    }
}

TEST(ScoreboardStateApply, AResetDropsOlderEntriesShadowSoundsNeverBecomeEntriesAndTheNewest2000Stay) {
    ScoreboardState state = ScoreboardState::empty(kEpoch);
    for (std::int64_t sequence = 0; sequence < 6; ++sequence) state.apply(save(sequence, {disagreement("s" + std::to_string(sequence))}));
    Scoreboard reset = save(6, {disagreement("hiss", Outcome::shadowSound), disagreement("pop")});
    reset.replaceDisagreements = true;
    state.apply(reset);
    ASSERT_EQ(state.entries.size(), 1u);
    EXPECT_EQ(state.entries[0].value.sound, "pop");
    EXPECT_EQ(state.entries[0].position, 1) << "positions count the skipped shadow sound";
    EXPECT_EQ(state.resetSequence, 6);

    std::vector<Board::Disagreement> many;
    for (int index = 0; index < 2000; ++index) many.push_back(disagreement("d", Outcome::liveOnly, std::to_string(index)));
    state.apply(save(7, many));
    ASSERT_EQ(state.entries.size(), maximumDisagreements);
    EXPECT_EQ(state.entries.front().sequence, 7) << "the oldest entry (sequence 6) went";
    EXPECT_EQ(state.entries.back().position, 1999);
}

TEST(ScoreboardStateApply, ABootstrapBringsItsDisagreementsAndDayMapsInsteadOfTheAdditions) {
    Board bootstrap;
    bootstrap.tallies["pop"] = {3, 0, 0, 0};
    bootstrap.disagreements = {disagreement("boot")};
    bootstrap.shadowSoundDays = DayCounts{{"2026-03-01", {{"hiss", 1}}}};
    Scoreboard first = save(0, {disagreement("ignored")}, bootstrap.tallies);
    first.bootstrap = bootstrap;
    ScoreboardState state = ScoreboardState::empty(kEpoch);
    state.apply(first);
    EXPECT_EQ(soundsOf(state), std::vector<std::string>{"boot"});
    EXPECT_EQ(state.shadowSoundDays, bootstrap.shadowSoundDays);
    EXPECT_FALSE(state.shadowComponentDays);
    EXPECT_EQ(state.board(), bootstrap);
}

// --- observations ---

TEST(ScoreboardObservations, AnObservationCountsOnceAndOnTopOfSavesUntilASaveIncludesIt) {
    const Uuid x = Uuid::random();
    ScoreboardObservation observed = observation("pop", Outcome::both);
    observed.bootstrap.tallies["pop"] = {10, 0, 0, 0};
    ScoreboardState state = initialState(observed);
    EXPECT_EQ(state.through, 0);
    EXPECT_EQ(state.tallies.at("pop").both, 10) << "the observation itself is not counted by initialState";
    EXPECT_EQ(state.observationReceipts, std::set<Uuid>{});

    applyObservation(observed, x, state);
    applyObservation(observed, x, state);
    EXPECT_EQ(state.tallies.at("pop").both, 11);

    state.apply(save(1, {}, {{"pop", {20, 0, 0, 0}}}));
    EXPECT_EQ(state.tallies.at("pop").both, 21) << "the save's tallies do not include x yet";
    ASSERT_TRUE(state.unincorporatedObservations);
    EXPECT_TRUE(state.unincorporatedObservations->contains(x));

    Scoreboard including = save(2, {}, {{"pop", {21, 0, 0, 0}}});
    including.observationReceipts = std::set<Uuid>{x};
    state.apply(including);
    EXPECT_EQ(state.tallies.at("pop").both, 21);
    EXPECT_TRUE(state.unincorporatedObservations->empty());
    applyObservation(observed, x, state);
    EXPECT_EQ(state.tallies.at("pop").both, 21) << "x stays counted once after it left the map";
}

TEST(ScoreboardObservations, ShadowSoundsCountPerLocalDayKeepingSevenDaysInTheirOwnMap) {
    ScoreboardState state = ScoreboardState::empty(kEpoch);
    for (int day = 1; day <= 8; ++day) {
        increment({"hiss", Outcome::shadowSound, noon(fmt::format("2026-03-{:02d}", day)), false}, state);
    }
    increment({"hiss", Outcome::shadowSound, noon("2026-03-08"), false}, state);
    increment({"whirr", Outcome::shadowSound, noon("2026-03-08"), true}, state);
    increment({"pop", Outcome::liveOnly, noon("2026-03-08"), false}, state);

    ASSERT_TRUE(state.shadowSoundDays);
    EXPECT_EQ(state.shadowSoundDays->size(), maximumCountedDays);
    EXPECT_FALSE(state.shadowSoundDays->contains("2026-03-01")) << "the oldest day went";
    EXPECT_EQ(state.shadowSoundDays->at("2026-03-08").at("hiss"), 2);
    EXPECT_EQ(state.shadowComponentDays, (DayCounts{{"2026-03-08", {{"whirr", 1}}}}));
    EXPECT_EQ(state.tallies.at("hiss").shadowSound, 9);
    EXPECT_EQ(state.tallies.at("pop"), (ShadowScoreboard::Tally{0, 1, 0, 0}));
}

// --- conversions ---

TEST(ScoreboardConversions, AdmittedDaysKeepOnlyDaysSoundsAndCountsOfTheRightForm) {
    const DayCounts days = {
        {"2026-03-01", {{"pop", 1}, {"Pop", 2}, {"hiss", -1}, {"cluck", 0}}},
        {"2026-3-01", {{"pop", 1}}},
        {"2026-03-02", {{"X", 1}}},
    };
    EXPECT_EQ(admittedDays(days), (DayCounts{{"2026-03-01", {{"pop", 1}, {"cluck", 0}}}, {"2026-03-02", {}}}));
    EXPECT_EQ(admittedDays(std::nullopt), std::nullopt);
}

class ScoreboardClips : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root / "2026-03-01");
        JournalClipReference::setFolderOverride(root);
    }
    void TearDown() override { JournalClipReference::setFolderOverride(std::nullopt); }

    fs::path clip(const std::string& relative) {
        const fs::path url = root / relative;
        fs::create_directories(url.parent_path());
        test::writeFile(url, "fLaC");
        return url;
    }

    test::TempDir temp{"scoreboard-clips"};
    fs::path root = temp / "Roviro Clips";
};

TEST_F(ScoreboardClips, JournalBoardsKeepAddressableClipsAndExpandBackToTheirFiles) {
    ShadowScoreboard board;
    board.tallies = {{"pop", {1, 0, 0, 0}}, {"Bad Name", {1, 0, 0, 0}}};
    const fs::path kept = clip("2026-03-01/pop.flac");
    const fs::path deleted = clip("2026-03-01/gone.flac");
    board.disagreements = {
        {"pop", Outcome::liveOnly, kept.string(), std::nullopt},
        {"pop", Outcome::liveOnly, clip("2026-03-01/.untrimmed/pop.flac").string(), std::nullopt},
        {"pop", Outcome::liveOnly, (temp / "elsewhere/pop.flac").string(), std::nullopt},
        {"hiss", Outcome::shadowSound, clip("2026-03-01/hiss.flac").string(), std::nullopt},
        {"Pop", Outcome::liveOnly, kept.string(), std::nullopt},
        {"cluck", Outcome::shadowOnly, deleted.string(), Uuid::random()},
    };
    board.shadowComponentDays = DayCounts{{"today", {{"pop", 1}}}};

    const Board journalled = journalBoard(board);
    EXPECT_EQ(journalled.tallies.size(), 1u);
    ASSERT_EQ(journalled.disagreements.size(), 2u);
    EXPECT_EQ(journalled.disagreements[0].clip, *JournalClipReference::make(kept));
    EXPECT_EQ(journalled.disagreements[1].detectionID, board.disagreements[5].detectionID);
    EXPECT_EQ(journalled.shadowComponentDays, DayCounts{});

    fs::remove(deleted);
    const ShadowScoreboard expanded = expandedBoard(journalled);
    ASSERT_EQ(expanded.disagreements.size(), 1u) << "a clip that no longer resolves drops its disagreement";
    EXPECT_EQ(fs::path(expanded.disagreements[0].clip), kept);
    EXPECT_EQ(expanded.tallies, journalled.tallies);
}

TEST(ScoreboardPairs, PairIdentifiersAreTheDigestOfThePairKey) {
    EXPECT_EQ(pairID(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_NE(pairID("live/shadow"), pairID("live/Shadow"));
}

}  // namespace
}  // namespace scoreboard_records_tests
}  // namespace burlix::HistoryPersistence
