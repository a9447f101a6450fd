#include "Burlix/models/ScoreboardStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Platform/Log.h"
#include "Platform/Text.h"
#include "tests/Burlix/persistence/JournalTestSupport.h"

namespace burlix::HistoryPersistence {
namespace scoreboard_store_tests {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Tally = ShadowScoreboard::Tally;

constexpr std::string_view kPair = "live-model/shadow-model";

Clock::Date noon() { return *text::parseISO8601("2026-03-01T12:00:00Z"); }

// A save payload of the test pair.
Scoreboard saveOf(const Uuid& epoch, std::int64_t sequence, bool withBootstrap) {
    Scoreboard save;
    save.pairID = pairID(kPair);
    save.epoch = epoch;
    save.sequence = sequence;
    if (withBootstrap) save.bootstrap = Board{};
    return save;
}

ShadowScoreboard boardWith(std::int64_t both, std::vector<ShadowScoreboard::Disagreement> disagreements = {}) {
    ShadowScoreboard board;
    board.tallies["pop"] = Tally{both, 0, 0, 0};
    board.disagreements = std::move(disagreements);
    return board;
}

// A store over a journal whose queues and main actor run on one ManualExecutor, with a clips
// root of its own and a recorder of "BurlixScoreboardsDidLoad" postings.
class ScoreboardStoreTest : public test::ManualJournalTest {
protected:
    void SetUp() override {
        MainActor::install(executor);
        fs::create_directories(clipsRoot / "2026-03-01");
        JournalClipReference::setFolderOverride(clipsRoot);
        start();
    }
    void TearDown() override {
        stop();
        JournalClipReference::setFolderOverride(std::nullopt);
        MainActor::install(nullptr);
    }

    // A new process's journal and store over the same folders.
    void start() {
        journal = makeJournal();
        store = std::make_unique<ScoreboardStore>(*journal, stateFolder, [this] { ++dayLogReloads; });
        store->addScoreboardsDidLoadObserver([this] { ++postings; });
    }
    void stop() {
        journal.reset();
        store.reset();
    }
    void restart() {
        stop();
        start();
    }

    void registerObservationHandler() {
        journal->registerHandler(ScoreboardStore::observationKind, [this](const Uuid& id, std::string_view data) {
            return store->applyScoreboardObservation(id, data, stateFolder);
        });
    }
    void registerScoreboardHandler() {
        journal->registerHandler(ScoreboardStore::scoreboardKind, [this](const Uuid& id, std::string_view data) {
            return store->applyScoreboard(id, data, stateFolder);
        });
    }
    // What the launch does: observations, reload, saves, then the journal's replay.
    void launch() {
        registerObservationHandler();
        store->reloadScoreboards();
        registerScoreboardHandler();
        journal->replay();
    }

    fs::path file() const { return ScoreboardStore::scoreboardFile(stateFolder, pairID(kPair)); }
    ScoreboardState stateOnDisk() const {
        auto state = ScoreboardState::fromJSON(Json::parse(test::readFile(file())));
        EXPECT_TRUE(state.has_value());
        return state ? *state : ScoreboardState::empty(Uuid::random());
    }
    std::int64_t cachedBoth() const {
        auto board = store->loadScoreboard(kPair, stateFolder);
        return board && board->tallies.contains("pop") ? board->tallies.at("pop").both : -1;
    }
    fs::path clip(const std::string& name) {
        const fs::path url = clipsRoot / "2026-03-01" / (name + ".flac");
        test::writeFile(url, "fLaC");
        JournalClipReference::changed(url);  // as the clip saver tells the address index
        return url;
    }
    std::vector<std::pair<Uuid, std::string>> pending(std::string_view kind) const { return journal->pendingPayloads(kind); }

    fs::path stateFolder = temp.path() / "Journal State";
    fs::path clipsRoot = temp.path() / "Roviro Clips";
    std::unique_ptr<PersistenceJournal> journal;
    std::unique_ptr<ScoreboardStore> store;
    int dayLogReloads = 0;
    int postings = 0;
};

// --- results recorded while the scoreboards load ---

TEST_F(ScoreboardStoreTest, ResultsBeforeTheLoadAreJournalledBufferedAndCountedOnce) {
    const ShadowScoreboard fallback = boardWith(5);
    ASSERT_TRUE(store->recordScoreboardWhileRecovering(kPair, fallback, "pop", Outcome::both, noon(), false));
    ASSERT_TRUE(store->recordScoreboardWhileRecovering(kPair, fallback, "pop", Outcome::both, noon(), false));
    EXPECT_TRUE(store->recordScoreboardWhileRecovering(kPair, fallback, "Not A Sound", Outcome::both, noon(), false))
        << "dropped, and still handled here";
    settle();
    const auto observations = pending(ScoreboardStore::observationKind);
    ASSERT_EQ(observations.size(), 2u);
    const auto first = ScoreboardObservation::fromJSON(Json::parse(observations[0].second));
    const auto second = ScoreboardObservation::fromJSON(Json::parse(observations[1].second));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->epoch, second->epoch) << "one early epoch per pair";
    EXPECT_EQ(store->loadScoreboard(kPair, stateFolder), std::nullopt) << "nothing cached before the load";

    launch();
    EXPECT_TRUE(store->scoreboardsReady());
    EXPECT_FALSE(store->recordScoreboardWhileRecovering(kPair, fallback, "pop", Outcome::both, noon(), false));
    EXPECT_EQ(cachedBoth(), 7) << "the fallback's 5 plus the two results";
    EXPECT_EQ(dayLogReloads, 1);
    executor->runUntilIdle();
    EXPECT_GE(postings, 1);

    settle();  // the journal applies both observations to the missing file
    EXPECT_TRUE(pending(ScoreboardStore::observationKind).empty());
    EXPECT_EQ(stateOnDisk().tallies.at("pop").both, 7);
    EXPECT_EQ(stateOnDisk().epoch, first->epoch);
    EXPECT_EQ(cachedBoth(), 7) << "not counted a second time";
}

TEST_F(ScoreboardStoreTest, AnObservationAppliedBeforeTheLoadChangesTheFileButNotTheCache) {
    registerObservationHandler();
    store->recordScoreboardWhileRecovering(kPair, boardWith(1), "pop", Outcome::both, noon(), false);
    settle();
    EXPECT_EQ(stateOnDisk().tallies.at("pop").both, 2);
    EXPECT_EQ(store->loadScoreboard(kPair, stateFolder), std::nullopt);

    store->reloadScoreboards();
    EXPECT_EQ(cachedBoth(), 2) << "the file already holds the observation's receipt";
}

TEST_F(ScoreboardStoreTest, ARestartCountsPendingObservationsOnceWhetherOrNotTheyReachedTheFile) {
    // First run: two results journalled, one applied to the file, then the process ends.
    registerObservationHandler();
    store->recordScoreboardWhileRecovering(kPair, boardWith(10), "pop", Outcome::both, noon(), false);
    settle();
    journal->registerHandler(ScoreboardStore::observationKind, [](const Uuid&, std::string_view) { return false; });
    store->recordScoreboardWhileRecovering(kPair, boardWith(10), "pop", Outcome::both, noon(), false);
    settle();
    ASSERT_EQ(stateOnDisk().tallies.at("pop").both, 11);
    ASSERT_EQ(pending(ScoreboardStore::observationKind).size(), 1u);

    restart();
    store->recordScoreboardWhileRecovering(kPair, boardWith(10), "pop", Outcome::both, noon(), false);
    launch();
    EXPECT_EQ(cachedBoth(), 13) << "the file's result, the pending one and this run's";
    settle();
    EXPECT_EQ(stateOnDisk().tallies.at("pop").both, 13);

    // A save after the load carries the receipts, so a later restart counts nothing twice.
    store->saveScoreboard(*store->loadScoreboard(kPair, stateFolder), kPair);
    settle();
    restart();
    launch();
    settle();
    EXPECT_EQ(cachedBoth(), 13);
    EXPECT_EQ(stateOnDisk().tallies.at("pop").both, 13);
    EXPECT_TRUE(stateOnDisk().unincorporatedObservations->empty());
}

TEST_F(ScoreboardStoreTest, ObservationReceiptsArePrunedToThoseStillNeeded) {
    launch();
    ScoreboardState state = ScoreboardState::empty(Uuid::random());
    auto& receipts = state.observationReceipts.emplace();
    while (receipts.size() < ScoreboardStore::maximumObservationReceipts + 1) receipts.insert(Uuid::random());
    const Uuid unincorporated = *state.observationReceipts->begin();
    state.unincorporatedObservations.emplace().emplace(unincorporated, ScoreboardIncrement{"pop", Outcome::both, noon(), false});
    fs::create_directories(file().parent_path());
    test::writeFile(file(), state.toJSON().dump());

    ScoreboardObservation observation;
    observation.pairID = pairID(kPair);
    observation.epoch = state.epoch;
    observation.sound = "pop";
    const Uuid id = Uuid::random();
    ASSERT_TRUE(store->applyScoreboardObservation(id, observation.toJSON().dump(), stateFolder));
    EXPECT_EQ(stateOnDisk().observationReceipts, (std::set<Uuid>{unincorporated, id}));
}

// --- applying saves ---

TEST_F(ScoreboardStoreTest, SavesThatCanNeverApplyAreSetAsideAndLeaveTheFileAlone) {
    launch();
    store->saveScoreboard(boardWith(1), kPair);
    settle();
    const std::string before = test::readFile(file());

    const Scoreboard otherEpoch = saveOf(Uuid::random(), 5, true);
    Scoreboard badPair = otherEpoch;
    badPair.pairID = "not-a-pair";
    for (const std::string& payload : {otherEpoch.toJSON().dump(), badPair.toJSON().dump(), std::string("{}")}) {
        journal->submit(ScoreboardStore::scoreboardKind, payload);
    }
    journal->submit(ScoreboardStore::observationKind, R"({"pairID": "x"})");
    journal->startRetrying();
    executor->advance(30);
    EXPECT_EQ(journal->status().rejected, 4);
    EXPECT_EQ(journal->status().count, 0);
    EXPECT_EQ(test::readFile(file()), before);
}

TEST_F(ScoreboardStoreTest, ASaveWithoutBootstrapWaitsForItsFileOnlyWhileSomethingCanStillCreateIt) {
    const Scoreboard bootstrap = saveOf(Uuid::random(), 0, true);
    Scoreboard later = saveOf(bootstrap.epoch, 1, false);
    later.tallies["pop"] = Tally{4, 0, 0, 0};

    // The later save reached the journal first; the reload ignores it for want of a file.
    journal->submit(ScoreboardStore::scoreboardKind, later.toJSON().dump());
    settle();
    store->reloadScoreboards();
    EXPECT_EQ(store->loadScoreboard(kPair, stateFolder), std::nullopt);

    // Its handler waits while the save that starts the epoch is pending, then applies it: at
    // once, as the bootstrap's success has the waiting save of its kind tried again.
    journal->submit(ScoreboardStore::scoreboardKind, bootstrap.toJSON().dump());
    registerObservationHandler();
    registerScoreboardHandler();
    journal->replay();
    settle();
    EXPECT_EQ(journal->status().backoffCount, 0);
    EXPECT_EQ(stateOnDisk().through, 1);
    journal->startRetrying();
    executor->advance(10);
    EXPECT_TRUE(pending(ScoreboardStore::scoreboardKind).empty());
    EXPECT_EQ(stateOnDisk().through, 1);
    EXPECT_EQ(stateOnDisk().tallies.at("pop").both, 4);
    EXPECT_EQ(cachedBoth(), 4);
    EXPECT_EQ(journal->status().rejected, 0);

    // With nothing left that could start its epoch, a save without bootstrap is set aside.
    fs::remove(file());
    later.sequence = 2;
    journal->submit(ScoreboardStore::scoreboardKind, later.toJSON().dump());
    executor->advance(30);
    EXPECT_EQ(journal->status().rejected, 1);
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(ScoreboardStoreTest, ADamagedFileIsMovedAsideAndThePairStartsAfresh) {
    Log::Capture log;
    fs::create_directories(file().parent_path());
    test::writeFile(file(), "{\"epoch\": ");
    launch();
    EXPECT_EQ(store->loadScoreboard(kPair, stateFolder), std::nullopt);
    store->saveScoreboard(boardWith(3), kPair);
    settle();
    EXPECT_EQ(stateOnDisk().tallies.at("pop").both, 3);

    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(file().parent_path())) {
        if (entry.path().filename().string().starts_with(file().filename().string() + ".damaged-")) aside.push_back(entry.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(test::readFile(aside[0]), "{\"epoch\": ");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("[Burlix] history-file-damaged ")) << log.lines()[0];
}

TEST_F(ScoreboardStoreTest, TheReloadReadsOnlyFilesNamedByLowercasePairIdentifiers) {
    ScoreboardState state = ScoreboardState::empty(Uuid::random());
    state.tallies["pop"] = Tally{9, 0, 0, 0};
    std::string upper = pairID(kPair);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    fs::create_directories(file().parent_path());
    test::writeFile(file().parent_path() / (upper + ".json"), state.toJSON().dump());
    test::writeFile(file().parent_path() / pairID(kPair), state.toJSON().dump());
    launch();
    EXPECT_EQ(store->loadScoreboard(kPair, stateFolder), std::nullopt);

    test::writeFile(file(), state.toJSON().dump());
    store->reloadScoreboards();
    EXPECT_EQ(cachedBoth(), 9);
}

TEST_F(ScoreboardStoreTest, LoadsAnswerFromTheCacheForTheJournalStateFolderAndFromTheFileElsewhere) {
    launch();
    store->saveScoreboard(boardWith(2), kPair);
    settle();
    ScoreboardState changed = stateOnDisk();
    changed.tallies["pop"].both = 40;
    test::writeFile(file(), changed.toJSON().dump());
    EXPECT_EQ(cachedBoth(), 2);

    const fs::path elsewhere = temp.path() / "Imported";
    fs::create_directories(elsewhere / "Scoreboards");
    fs::copy_file(file(), ScoreboardStore::scoreboardFile(elsewhere, pairID(kPair)));
    const auto imported = store->loadScoreboard(kPair, elsewhere);
    ASSERT_TRUE(imported);
    EXPECT_EQ(imported->tallies.at("pop").both, 40);
    EXPECT_EQ(store->loadScoreboard("other pair", elsewhere), std::nullopt);
}

// --- saves and their acknowledgements ---

TEST_F(ScoreboardStoreTest, TheFirstSaveCarriesTheWholeBoardAndLaterOnesOnlyWhatIsNew) {
    launch();
    const ShadowScoreboard::Disagreement a{"pop", Outcome::liveOnly, clip("a").string(), std::nullopt};
    const ShadowScoreboard::Disagreement b{"pop", Outcome::shadowOnly, clip("b").string(), Uuid::random()};
    store->saveScoreboard(boardWith(1, {a}), kPair);
    store->saveScoreboard(boardWith(2, {a, b}), kPair);
    executor->runUntilIdle();
    const auto saves = pending(ScoreboardStore::scoreboardKind);
    ASSERT_EQ(saves.size(), 2u);
    const auto first = Scoreboard::fromJSON(Json::parse(saves[0].second));
    const auto second = Scoreboard::fromJSON(Json::parse(saves[1].second));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->sequence, 0);
    ASSERT_TRUE(first->bootstrap);
    EXPECT_EQ(first->bootstrap->disagreements.size(), 1u);
    EXPECT_TRUE(first->additions.empty());
    EXPECT_EQ(second->sequence, 1);
    EXPECT_FALSE(second->bootstrap);
    EXPECT_EQ(second->epoch, first->epoch);
    ASSERT_EQ(second->additions.size(), 1u);
    EXPECT_EQ(second->additions[0].detectionID, b.detectionID);
    EXPECT_EQ(cachedBoth(), 2) << "loads see a save at once";

    settle();
    EXPECT_EQ(stateOnDisk().through, 1);
    EXPECT_EQ(stateOnDisk().board().disagreements.size(), 2u);
}

TEST_F(ScoreboardStoreTest, SavesAdmittedOutOfOrderAreAcknowledgedInOrder) {
    launch();
    std::vector<std::string> heard;
    store->saveScoreboard(boardWith(1), kPair, [&](bool durable) { heard.push_back(fmt::format("0:{}", durable)); });
    settle();
    ASSERT_EQ(heard, std::vector<std::string>{"0:true"});
    heard.clear();

    {
        // The next save's admission fails once; the one after it is written first.
        SystemCallOverride failingWrite([](SystemCalls& calls) {
            calls.write = [](int, const void*, size_t) -> ssize_t {
                errno = EIO;
                return -1;
            };
        });
        store->saveScoreboard(boardWith(2), kPair, [&](bool durable) { heard.push_back(fmt::format("1:{}", durable)); });
        executor->runUntilIdle();
    }
    store->saveScoreboard(boardWith(3), kPair, [&](bool durable) { heard.push_back(fmt::format("2:{}", durable)); });
    settle();
    EXPECT_EQ(heard, std::vector<std::string>{"1:false"});
    EXPECT_EQ(store->loadAdmittedScoreboard(kPair), boardWith(1)) << "save 2 is durable, but save 1 is not";
    EXPECT_EQ(cachedBoth(), 3);
    EXPECT_EQ(stateOnDisk().received, (std::set<std::int64_t>{2})) << "save 2 was applied first";

    journal->startRetrying();
    executor->advance(10);
    EXPECT_EQ(heard, (std::vector<std::string>{"1:false", "1:true", "2:true"}));
    EXPECT_EQ(store->loadAdmittedScoreboard(kPair), boardWith(3));
    EXPECT_EQ(stateOnDisk().through, 2);
    EXPECT_EQ(stateOnDisk().tallies.at("pop").both, 3) << "the older save does not bring back its tallies";
}

TEST_F(ScoreboardStoreTest, TheAdmittedLoadOfANewPairIsEmptyUntilItsFirstSaveIsDurable) {
    launch();
    EXPECT_EQ(store->loadAdmittedScoreboard(kPair), std::nullopt);
    {
        SystemCallOverride failingWrite([](SystemCalls& calls) {
            calls.write = [](int, const void*, size_t) -> ssize_t {
                errno = ENOSPC;
                return -1;
            };
        });
        store->saveScoreboard(boardWith(1), kPair);
        executor->runUntilIdle();
    }
    EXPECT_EQ(store->loadAdmittedScoreboard(kPair), std::nullopt);
    EXPECT_EQ(cachedBoth(), 1);
    journal->checkpoint([](std::int64_t) {});
    settle();
    EXPECT_EQ(store->loadAdmittedScoreboard(kPair), boardWith(1));
}

// --- attachments ---

class ScoreboardAttachTest : public ScoreboardStoreTest {
protected:
    void SetUp() override {
        ScoreboardStoreTest::SetUp();
        launch();
        existing = {"pop", Outcome::liveOnly, clip("existing").string(), std::nullopt};
        store->saveScoreboard(boardWith(1, {existing}), kPair);
        settle();
    }
    bool attach(const fs::path& clipPath, const Uuid& event, std::optional<Uuid> detection = std::nullopt,
                Outcome outcome = Outcome::liveOnly, std::string_view pair = {}) {
        return store->attachScoreboard(pair.empty() ? pairID(kPair) : std::string(pair), "pop", outcome, clipPath,
                                       detection, event, stateFolder);
    }
    static ino_t inode(const fs::path& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
    }

    ShadowScoreboard::Disagreement existing;
};

TEST_F(ScoreboardAttachTest, AnEventIsAttachedOnceAndAMatchingDisagreementAddsNoEntry) {
    const Uuid event = Uuid::random();
    ASSERT_TRUE(attach(existing.clip, event));
    ScoreboardState state = stateOnDisk();
    EXPECT_EQ(state.entries.size(), 1u) << "same sound, outcome and clip as the saved entry";
    EXPECT_TRUE(state.attachments.contains(event));

    const ino_t written = inode(file());
    ASSERT_TRUE(attach(existing.clip, event));
    EXPECT_EQ(inode(file()), written) << "attached before: flushed, not rewritten";

    const fs::path fresh = clip("fresh");
    const Uuid detection = Uuid::random();
    ASSERT_TRUE(attach(fresh, Uuid::random(), detection));
    state = stateOnDisk();
    ASSERT_EQ(state.entries.size(), 2u);
    EXPECT_EQ(state.entries[1].value.detectionID, detection);
    EXPECT_EQ(state.entries[1].sequence, state.highestAppliedSequence());
    const auto cached = store->loadScoreboard(kPair, stateFolder);
    ASSERT_TRUE(cached);
    ASSERT_EQ(cached->disagreements.size(), 2u);
    EXPECT_EQ(cached->disagreements[1].clip, fresh.string());

    // The next save does not send the attached disagreement again.
    store->saveScoreboard(*cached, kPair);
    executor->runUntilIdle();
    const auto saves = pending(ScoreboardStore::scoreboardKind);
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_TRUE(Scoreboard::fromJSON(Json::parse(saves[0].second))->additions.empty());
}

TEST_F(ScoreboardAttachTest, RefusedAttachmentsChangeNothing) {
    const std::string before = test::readFile(file());
    struct Case {
        const char* what;
        fs::path clip;
        Outcome outcome;
        std::string pair;
    };
    const std::vector<Case> cases = {
        {"a shadow sound", existing.clip, Outcome::shadowSound, pairID(kPair)},
        {"a pair that is no identifier", existing.clip, Outcome::liveOnly, "pair"},
        {"a pair without a file", existing.clip, Outcome::liveOnly, pairID("another pair")},
        {"a clip outside the clips root", temp.path() / "x.flac", Outcome::liveOnly, pairID(kPair)},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(attach(c.clip, Uuid::random(), std::nullopt, c.outcome, c.pair)) << c.what;
    }
    EXPECT_FALSE(store->attachScoreboard(pairID(kPair), "Pop", Outcome::liveOnly, existing.clip, std::nullopt,
                                         Uuid::random(), stateFolder));
    EXPECT_EQ(test::readFile(file()), before);
}

TEST_F(ScoreboardAttachTest, ACacheOfAnotherEpochIsReplacedByTheFilesState) {
    ScoreboardState replaced = stateOnDisk();
    replaced.epoch = Uuid::random();
    replaced.tallies["pop"].both = 50;
    test::writeFile(file(), replaced.toJSON().dump());
    ASSERT_TRUE(attach(clip("new"), Uuid::random()));
    EXPECT_EQ(cachedBoth(), 50);
    EXPECT_EQ(store->loadScoreboard(kPair, stateFolder)->disagreements.size(), 2u);
}

}  // namespace
}  // namespace scoreboard_store_tests
}  // namespace burlix::HistoryPersistence
