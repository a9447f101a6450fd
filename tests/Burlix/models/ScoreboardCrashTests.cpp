// Scoreboards survive real crashes: a child process records comparison results while its
// scoreboards load, applies and saves them, and is killed with SIGKILL at a chosen point of the
// journal's write path; the parent starts again over the same folders and finds every result
// counted exactly once. Child and parent meet through pipes, never through time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "Burlix/persistence/HistoryPersistence.h"
#include "Burlix/models/ScoreboardStore.h"
#include "Platform/Text.h"
#include "tests/Burlix/persistence/JournalTestSupport.h"

namespace burlix::HistoryPersistence {
namespace scoreboard_crash_tests {
namespace {

namespace fs = std::filesystem;
using WritePoint = PersistenceJournal::WritePoint;

constexpr std::string_view kPair = "live-model/shadow-model";
constexpr int kResults = 3;
constexpr std::int64_t kFallbackCount = 10;

ShadowScoreboard fallback() {
    ShadowScoreboard board;
    board.tallies["pop"] = ShadowScoreboard::Tally{kFallbackCount, 0, 0, 0};
    return board;
}

struct Scenario {
    const char* name;
    WritePoint point;
    int occurrence;  // the journal reaches `point` this many times, and the child dies there
    bool saves;      // the child saves the loaded board after its results were applied
};

// Test names and listings show the scenario by name (not its bytes, which hold an address).
void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

// Appends, in order: the three results' intents, their three completions, the save's intent and
// its completion. Only intents are "admitted".
const Scenario kScenarios[] = {
    {"ResultsWrittenNoneApplied", WritePoint::admitted, 3, false},
    {"FirstResultAppliedItsCompletionNotWritten", WritePoint::appending, 4, false},
    {"SaveWrittenNotApplied", WritePoint::admitted, 4, true},
    {"SaveAppliedItsCompletionNotWritten", WritePoint::appending, 8, true},
};

Folders foldersIn(const fs::path& stateFolder) {
    Folders folders = Folders::standard();
    folders.journalState = stateFolder;
    return folders;
}

// Runs in the child, which never returns: reports 'K' on `report` at the crash point and waits
// on `hold` until it is killed; exits with 90 when the point is never reached.
[[noreturn]] void crashingChild(const Scenario& scenario, const fs::path& journalFolder, const fs::path& stateFolder,
                                int report, int hold) {
    MainActor::install(std::make_shared<ManualExecutor>());  // posts queue up; nothing waits for them
    PersistenceJournal journal(journalFolder, PersistenceJournal::sharedMaximumBytes, false);
    ScoreboardStore store(journal, stateFolder);
    int reached = 0;
    journal.setWritePointObserver([&](WritePoint point) {
        if (point != scenario.point || ++reached != scenario.occurrence) return;
        const char stopped = 'K';
        if (::write(report, &stopped, 1) != 1) ::_exit(91);
        for (char c; ::read(hold, &c, 1) != 0;) {
        }
        ::_exit(92);  // the parent went away without killing us
    });

    const Clock::Date when = *text::parseISO8601("2026-03-01T12:00:00Z");
    for (int result = 0; result < kResults; ++result) {
        store.recordScoreboardWhileRecovering(kPair, fallback(), "pop", Outcome::both, when, false);
    }
    journal.drain();
    registerJournalHandlers(store, Services{}, [stateFolder] { return foldersIn(stateFolder); });
    journal.replay();
    journal.drain();
    if (scenario.saves) {
        store.saveScoreboard(*store.loadScoreboard(kPair, stateFolder), kPair);
        journal.drain();
    }
    ::_exit(90);
}

class ScoreboardCrash : public test::ManualJournalTest, public ::testing::WithParamInterface<Scenario> {
protected:
    void SetUp() override { MainActor::install(executor); }
    void TearDown() override { MainActor::install(nullptr); }

    // A new process's launch: journal, store, registration, replay.
    struct Run {
        std::unique_ptr<PersistenceJournal> journal;
        std::unique_ptr<ScoreboardStore> store;
    };
    Run launch() {
        Run run{makeJournal(), nullptr};
        run.store = std::make_unique<ScoreboardStore>(*run.journal, stateFolder);
        registerJournalHandlers(*run.store, Services{}, [this] { return foldersIn(stateFolder); });
        run.journal->replay();
        settle();
        return run;
    }
    std::int64_t countOnDisk() const {
        const auto file = ScoreboardStore::scoreboardFile(stateFolder, pairID(kPair));
        auto state = ScoreboardState::fromJSON(nlohmann::json::parse(test::readFile(file)));
        return state ? state->tallies.at("pop").both : -1;
    }

    fs::path stateFolder = temp.path() / "Journal State";
};

TEST_P(ScoreboardCrash, EveryRecordedResultIsCountedExactlyOnceAfterARestart) {
    int report[2];
    int hold[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        ::close(hold[1]);
        crashingChild(GetParam(), folder, stateFolder, report[1], hold[0]);
    }
    ::close(report[1]);
    ::close(hold[0]);
    char stopped = 0;
    ssize_t count;
    while ((count = ::read(report[0], &stopped, 1)) < 0 && errno == EINTR) {
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(report[0]);
    ::close(hold[1]);
    ASSERT_EQ(count, 1) << "the child ended without reaching its crash point, status " << status;
    // Killed by the parent, not ended by a signal of its own (an abort, a sanitizer's report).
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    const std::int64_t expected = kFallbackCount + kResults;
    for (int restart = 0; restart < 2; ++restart) {
        Run run = launch();
        const auto board = run.store->loadScoreboard(kPair, stateFolder);
        ASSERT_TRUE(board) << "restart " << restart;
        EXPECT_EQ(board->tallies.at("pop").both, expected) << "restart " << restart;
        EXPECT_EQ(countOnDisk(), expected) << "restart " << restart;
        EXPECT_EQ(run.journal->status().count, 0) << "restart " << restart;
    }
}

INSTANTIATE_TEST_SUITE_P(CrashPoints, ScoreboardCrash, ::testing::ValuesIn(kScenarios),
                         [](const auto& scenario) { return std::string(scenario.param.name); });

}  // namespace
}  // namespace scoreboard_crash_tests
}  // namespace burlix::HistoryPersistence
