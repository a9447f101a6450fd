// Crash safety shown by real crashes: a child process journals intents and is killed with
// SIGKILL at a chosen point of the write path; the parent reopens the journal and replays it.
// The child and the parent meet through pipes, never through time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <sstream>

#include "Burlix/persistence/PersistenceJournal.h"
#include "Platform/Dispatch.h"
#include "tests/Burlix/persistence/JournalTestSupport.h"

namespace burlix {
namespace persistence_journal_crash_tests {
namespace {

using test::readFile;
using test::recordsIn;
using WritePoint = PersistenceJournal::WritePoint;

// One pipe; both ends closed when it goes away.
struct Pipe {
    Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
    ~Pipe() {
        for (int& fd : fds) {
            if (fd >= 0) ::close(fd);
        }
    }
    void closeRead() { ::close(std::exchange(fds[0], -1)); }
    void closeWrite() { ::close(std::exchange(fds[1], -1)); }
    int readEnd() const { return fds[0]; }
    int writeEnd() const { return fds[1]; }
    int fds[2] = {-1, -1};
};

void sendLine(int fd, const std::string& text) {
    const std::string line = text + "\n";
    for (std::size_t done = 0; done < line.size();) {
        const ssize_t count = ::write(fd, line.data() + done, line.size() - done);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) ::_exit(90);
        done += static_cast<std::size_t>(count);
    }
}

// The next line from `fd`, or nullopt at the end of the stream.
std::optional<std::string> readLine(int fd) {
    std::string line;
    for (char c;;) {
        const ssize_t count = ::read(fd, &c, 1);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return std::nullopt;
        if (c == '\n') return line;
        line.push_back(c);
    }
}

// The handler of the tests' kind: notes each application in a log beside the journal, one line
// per call, written at once (the page cache survives SIGKILL).
PersistenceJournal::Handler loggingHandler(const std::filesystem::path& appliedLog) {
    return [appliedLog](const Uuid& id, std::string_view) {
        const int fd = ::open(appliedLog.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        const std::string line = id.uuidString() + "\n";
        const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        ::close(fd);
        return written;
    };
}

// A forked child that runs `child(report, hold)`, the parent reading its report lines until it
// says "K" (it reached its crash point) or "X" (it never will), then killing it with SIGKILL.
struct KilledChild {
    bool stopped = false;  // the child said "K"
    int status = 0;        // as waitpid gave it
};
template <typename Child, typename OnLine>
KilledChild runUntilKilled(Child child, OnLine onLine) {
    Pipe report;
    Pipe hold;
    KilledChild result;
    const pid_t pid = ::fork();
    EXPECT_GE(pid, 0);
    if (pid < 0) return result;
    if (pid == 0) {
        report.closeRead();
        hold.closeWrite();
        child(report.writeEnd(), hold.readEnd());
    }
    report.closeWrite();
    hold.closeRead();

    while (auto line = readLine(report.readEnd())) {
        if (*line == "K") {
            result.stopped = true;
            break;
        }
        if (*line == "X") break;
        onLine(*line);
    }
    ::kill(pid, SIGKILL);
    EXPECT_EQ(::waitpid(pid, &result.status, 0), pid);
    return result;
}

// The next launch: reopen the journal with the tests' kinds registered, replay, and wait for the
// replay to drain. Returns the journal's status afterwards.
template <typename... Kinds>
PersistenceJournal::Status relaunch(const std::filesystem::path& folder, const std::filesystem::path& appliedLog,
                                    Kinds... kinds) {
    PersistenceJournal journal(folder, PersistenceJournal::sharedMaximumBytes, false);
    (journal.registerHandler(kinds, loggingHandler(appliedLog)), ...);
    journal.replay();
    journal.drain();
    return journal.status();
}

std::map<std::string, int> applications(const std::filesystem::path& appliedLog) {
    std::map<std::string, int> counts;
    if (!std::filesystem::exists(appliedLog)) return counts;
    std::istringstream lines(readFile(appliedLog));
    for (std::string line; std::getline(lines, line);) ++counts[line];
    return counts;
}

enum class Crash {
    beforeAppend,          // under the lock, the line not yet written
    afterWriteBeforeSync,  // the line written, not synced
    afterSyncBeforeApply,  // admitted, the handler not yet started
    duringApply,           // the handler is running
    duringCompaction,      // compaction is about to replace the file
    beforeCompactionRename,  // the compacted copy is written and synced, not yet renamed
    afterCompaction,       // the compacted file is in place, the line not yet appended
    tornWrite,             // half of the line reached the file
};

struct Scenario {
    const char* name;
    Crash crash;
    bool lastIntentDurable;  // whether the intent being written when killed must be applied later
};

// Test names and listings show the scenario by name (not its bytes, which hold an address).
void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

// A record file small enough that the fourth intent's append compacts first: three intent lines
// of about 186 bytes and two completion lines of 53 make about 664 bytes, which leave no room
// for a fourth intent line but room enough for each line before it.
constexpr std::int64_t kSmallJournal = 800;
const std::string kPayload(50, 'p');

// Runs in the child: journals three intents, then a fourth, and stops at the crash point: it
// reports "K" and waits on `hold` until it is killed. Never returns. The three are applied and
// completed, except in the compaction scenarios: there the third is of a kind without a handler
// here, written and left pending (reported "P"), so that a compaction must carry it over.
[[noreturn]] void crashingChild(Crash crash, const std::filesystem::path& folder, int report, int hold) {
    auto stopHere = [report, hold] {
        sendLine(report, "K");
        for (char c; ::read(hold, &c, 1) != 0;) {
        }
        ::_exit(91);  // the parent went away without killing us
    };
    const bool compacting = crash == Crash::duringCompaction || crash == Crash::beforeCompactionRename ||
                            crash == Crash::afterCompaction;
    PersistenceJournal journal(folder, compacting ? kSmallJournal : PersistenceJournal::sharedMaximumBytes, false);
    const Uuid last = Uuid::random();
    auto apply = loggingHandler(folder.parent_path() / "applied.log");
    journal.registerHandler("crash", [&](const Uuid& id, std::string_view payload) {
        if (crash == Crash::duringApply && id == last) stopHere();
        return apply(id, payload);
    });
    for (int i = 0; i < 3; ++i) {
        if (compacting && i == 2) {
            // A kind this process has no handler for: nothing applies it before the kill.
            auto id = journal.appendSynchronously("held", kPayload, Uuid::random());
            if (!id) ::_exit(92);
            sendLine(report, "P " + id->uuidString());
            continue;
        }
        auto id = journal.submitDurably("crash", kPayload, Uuid::random());
        if (!id) ::_exit(92);
        sendLine(report, "A " + id->uuidString());
    }
    journal.drain();

    std::optional<SystemCallOverride> broken;
    switch (crash) {
        case Crash::beforeAppend:
        case Crash::afterWriteBeforeSync:
        case Crash::afterSyncBeforeApply:
        case Crash::duringCompaction: {
            const WritePoint point = crash == Crash::beforeAppend           ? WritePoint::appending
                                     : crash == Crash::afterWriteBeforeSync ? WritePoint::appendedUnsynced
                                     : crash == Crash::afterSyncBeforeApply ? WritePoint::admitted
                                                                            : WritePoint::compacting;
            journal.setWritePointObserver([point, stopHere](WritePoint reached) {
                if (reached == point) stopHere();
            });
            break;
        }
        case Crash::afterCompaction:
            journal.setWritePointObserver([stopHere, compacted = false](WritePoint reached) mutable {
                if (reached == WritePoint::compacting) compacted = true;
                if (reached == WritePoint::appending && compacted) stopHere();
            });
            break;
        case Crash::beforeCompactionRename: {
            SystemCalls calls = realSystemCalls();
            calls.rename = [stopHere](const char*, const char*) -> int {
                stopHere();
                return -1;
            };
            broken.emplace(calls);
            break;
        }
        case Crash::tornWrite: {
            SystemCalls calls = realSystemCalls();
            calls.write = [stopHere](int fd, const void* buffer, size_t count) -> ssize_t {
                if (realSystemCalls().write(fd, buffer, count / 2) < 0) ::_exit(93);
                stopHere();
                return -1;
            };
            broken.emplace(calls);
            break;
        }
        case Crash::duringApply:
            break;
    }
    sendLine(report, "S " + last.uuidString());
    (void)journal.submitDurably("crash", kPayload, last);
    journal.drain();
    sendLine(report, "X");  // the crash point was never reached
    ::_exit(94);
}

class JournalCrash : public ::testing::TestWithParam<Scenario> {};

TEST_P(JournalCrash, NoAdmittedIntentIsLostAndNoneIsAppliedTwice) {
    const Scenario& scenario = GetParam();
    test::TempDir temp("journal-crash");
    const auto folder = temp.path() / "Journal";
    const auto appliedLog = temp.path() / "applied.log";

    std::set<std::string> admitted;
    std::set<std::string> pendingAtKill;
    std::string last;
    const KilledChild killed = runUntilKilled(
        [&](int report, int hold) { crashingChild(scenario.crash, folder, report, hold); },
        [&](const std::string& line) {
            if (line.starts_with("A ")) admitted.insert(line.substr(2));
            if (line.starts_with("P ")) {
                admitted.insert(line.substr(2));
                pendingAtKill.insert(line.substr(2));
            }
            if (line.starts_with("S ")) last = line.substr(2);
        });
    const int status = killed.status;
    ASSERT_TRUE(killed.stopped) << "the child never reached the crash point";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ASSERT_EQ(admitted.size(), 3u);
    ASSERT_FALSE(last.empty());
    for (const auto& id : pendingAtKill) {
        ASSERT_EQ(applications(appliedLog).count(id), 0u) << "the intent was still pending at the kill";
    }

    // The next launch.
    const auto journalStatus = relaunch(folder, appliedLog, "crash", "held");
    EXPECT_FALSE(journalStatus.corrupt);
    EXPECT_EQ(journalStatus.count, 0) << "everything pending was applied";
    const std::string bytes = readFile(folder / "intents.ndjson");
    EXPECT_TRUE(bytes.empty() || bytes.back() == '\n') << "no torn line is left";

    const auto counts = applications(appliedLog);
    for (const auto& id : admitted) EXPECT_EQ(counts.count(id) ? counts.at(id) : 0, 1) << id;
    const int lastCount = counts.count(last) ? counts.at(last) : 0;
    EXPECT_EQ(lastCount, scenario.lastIntentDurable ? 1 : 0) << "the intent being written when killed";
    for (const auto& [id, count] : counts) EXPECT_EQ(count, 1) << id << " applied more than once";
}

INSTANTIATE_TEST_SUITE_P(
    KilledAt, JournalCrash,
    ::testing::Values(Scenario{"BeforeTheAppend", Crash::beforeAppend, false},
                      // Killing a process loses nothing the kernel has: the unsynced line is there.
                      Scenario{"AfterTheAppendBeforeFsync", Crash::afterWriteBeforeSync, true},
                      Scenario{"AfterFsyncBeforeApply", Crash::afterSyncBeforeApply, true},
                      Scenario{"DuringApply", Crash::duringApply, true},
                      Scenario{"DuringCompaction", Crash::duringCompaction, false},
                      Scenario{"BeforeTheCompactedFileIsRenamed", Crash::beforeCompactionRename, false},
                      Scenario{"AfterCompactionBeforeTheAppend", Crash::afterCompaction, false},
                      Scenario{"WithHalfALineWritten", Crash::tornWrite, false}),
    [](const ::testing::TestParamInfo<Scenario>& scenario) { return std::string(scenario.param.name); });

TEST(JournalProcesses, TwoProcessesAppendingAtOnceKeepEveryRecordInOrder) {
    test::TempDir temp("journal-race");
    const auto folder = temp.path() / "Journal";
    constexpr int kPerProcess = 100;

    Pipe ready;
    Pipe go;
    std::vector<pid_t> children;
    for (int process = 0; process < 2; ++process) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ready.closeRead();
            go.closeWrite();
            PersistenceJournal journal(folder, PersistenceJournal::sharedMaximumBytes, false);
            sendLine(ready.writeEnd(), "R");
            char start = 0;
            if (::read(go.readEnd(), &start, 1) != 1) ::_exit(95);
            for (int i = 0; i < kPerProcess; ++i) {
                const std::string payload = std::to_string(process) + "-" + std::to_string(i);
                if (!journal.appendSynchronously("race", payload, Uuid::random())) ::_exit(96);
            }
            ::_exit(0);
        }
        children.push_back(child);
    }
    ready.closeWrite();
    go.closeRead();
    for (int i = 0; i < 2; ++i) ASSERT_EQ(readLine(ready.readEnd()), "R");
    ASSERT_EQ(::write(go.writeEnd(), "GG", 2), 2);
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a child's append failed";
    }

    const auto records = recordsIn(folder / "intents.ndjson");
    ASSERT_EQ(records.size(), 2u * kPerProcess);
    std::set<std::string> payloads;
    std::uint64_t previous = 0;
    std::map<int, int> nextOfProcess;
    for (const auto& record : records) {
        ASSERT_TRUE(record.intent && record.intent->order);
        EXPECT_GT(*record.intent->order, previous) << "order numbers unique and increasing";
        previous = *record.intent->order;
        payloads.insert(record.intent->payload);
        // Each process's own appends stay in its order.
        const int process = record.intent->payload[0] - '0';
        EXPECT_EQ(record.intent->payload, std::to_string(process) + "-" + std::to_string(nextOfProcess[process]++));
    }
    EXPECT_EQ(payloads.size(), 2u * kPerProcess);
}

// --- kills inside a group commit ---------------------------------------------------------

enum class GroupCrash {
    afterTheGroupsWrite,  // every line of the group written, none synced
    halfTheGroupWritten,  // the group's write stopped half-way, inside a line
};

struct GroupScenario {
    const char* name;
    GroupCrash crash;
    bool wholeGroupSurvives;  // a killed process leaves the kernel what it wrote
};

void PrintTo(const GroupScenario& scenario, std::ostream* out) { *out << scenario.name; }

constexpr int kGroupSize = 4;

// Runs in the child: journals three intents one by one (applied and completed), then hands four
// to the journal at once so that they form one group, and stops inside that group's commit. It
// reports "A id" for every intent it was told is durable, and "S id" for each of the group before
// the group is written. All queues run on a manual executor, so the group is exactly the four.
[[noreturn]] void groupCrashingChild(GroupCrash crash, const std::filesystem::path& folder, int report, int hold) {
    auto stopHere = [report, hold] {
        sendLine(report, "K");
        for (char c; ::read(hold, &c, 1) != 0;) {
        }
        ::_exit(91);
    };
    auto clock = std::make_shared<FakeClock>();
    auto executor = std::make_shared<ManualExecutor>(clock);
    PersistenceJournal journal(folder, PersistenceJournal::sharedMaximumBytes, false, *clock, executor);
    journal.registerHandler("crash", loggingHandler(folder.parent_path() / "applied.log"));
    auto toldDurable = [report](std::expected<Uuid, PersistenceJournal::Failure> outcome) {
        if (outcome) sendLine(report, "A " + outcome->uuidString());
    };
    for (int i = 0; i < 3; ++i) {
        journal.submitDurably("crash", kPayload, Uuid::random(), {}, toldDurable);
        executor->advance(1);
    }

    std::optional<SystemCallOverride> broken;
    if (crash == GroupCrash::afterTheGroupsWrite) {
        journal.setWritePointObserver([stopHere](WritePoint reached) {
            if (reached == WritePoint::appendedUnsynced) stopHere();
        });
    } else {
        SystemCalls calls = realSystemCalls();
        calls.write = [stopHere](int fd, const void* buffer, size_t count) -> ssize_t {
            // Half of the group's bytes, ending inside one of its lines.
            const char* bytes = static_cast<const char*>(buffer);
            std::size_t cut = count / 2;
            if (cut > 0 && bytes[cut - 1] == '\n') ++cut;
            if (realSystemCalls().write(fd, buffer, cut) < 0) ::_exit(93);
            stopHere();
            return -1;
        };
        broken.emplace(calls);
    }
    for (int i = 0; i < kGroupSize; ++i) {
        const Uuid id = Uuid::random();
        sendLine(report, "S " + id.uuidString());
        journal.submitDurably("crash", kPayload, id, {}, toldDurable);
    }
    executor->advance(1);
    sendLine(report, "X");  // the crash point was never reached
    ::_exit(94);
}

class JournalGroupCrash : public ::testing::TestWithParam<GroupScenario> {};

TEST_P(JournalGroupCrash, NoCallerToldDurableLosesItsIntentAndNoneIsAppliedTwice) {
    const GroupScenario& scenario = GetParam();
    test::TempDir temp("journal-group-crash");
    const auto folder = temp.path() / "Journal";
    const auto appliedLog = temp.path() / "applied.log";

    std::set<std::string> durable;
    std::set<std::string> group;
    const KilledChild killed = runUntilKilled(
        [&](int report, int hold) { groupCrashingChild(scenario.crash, folder, report, hold); },
        [&](const std::string& line) {
            if (line.starts_with("A ")) durable.insert(line.substr(2));
            if (line.starts_with("S ")) group.insert(line.substr(2));
        });
    ASSERT_TRUE(killed.stopped) << "the child never reached the crash point";
    ASSERT_EQ(durable.size(), 3u) << "no member of the group was told it was durable before its sync";
    ASSERT_EQ(group.size(), static_cast<std::size_t>(kGroupSize));

    const auto journalStatus = relaunch(folder, appliedLog, "crash");
    EXPECT_FALSE(journalStatus.corrupt);
    EXPECT_EQ(journalStatus.count, 0) << "everything pending was applied";
    const std::string bytes = readFile(folder / "intents.ndjson");
    EXPECT_TRUE(bytes.empty() || bytes.back() == '\n') << "no torn line is left";

    const auto counts = applications(appliedLog);
    for (const auto& id : durable) EXPECT_EQ(counts.count(id) ? counts.at(id) : 0, 1) << id;
    int survivors = 0;
    for (const auto& id : group) survivors += counts.count(id) ? 1 : 0;
    if (scenario.wholeGroupSurvives) {
        EXPECT_EQ(survivors, kGroupSize);
    } else {
        EXPECT_LT(survivors, kGroupSize) << "the torn line and those after it are gone";
    }
    for (const auto& [id, count] : counts) EXPECT_EQ(count, 1) << id << " applied more than once";
}

INSTANTIATE_TEST_SUITE_P(
    KilledInsideAGroup, JournalGroupCrash,
    ::testing::Values(GroupScenario{"AfterTheGroupsWriteBeforeItsSync", GroupCrash::afterTheGroupsWrite, true},
                      GroupScenario{"WithHalfTheGroupWritten", GroupCrash::halfTheGroupWritten, false}),
    [](const ::testing::TestParamInfo<GroupScenario>& scenario) { return std::string(scenario.param.name); });

}  // namespace
}  // namespace persistence_journal_crash_tests
}  // namespace burlix
