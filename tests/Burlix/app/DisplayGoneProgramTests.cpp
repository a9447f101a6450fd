// The display going away under the running program (its X server ends, as at a logout, or
// crashes): the program must quit as a quit does, from its main thread, and end with the status
// that says so, never by a signal, with what waited written or left in the spool. The program
// meets the broken connection on whichever of its threads asks the display first (Qt's main
// thread, inside Qt's loop or one of Qt's own requests, the click, the pointer and keyboard
// watches), and at whatever it is doing then (making Qt's connection, its windows, its services),
// so the race is run many times: programs side by side, each under its own Xvfb, which is ended at
// a different moment of the program's life, some with a pop's capture still under way.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Burlix/app/ApplicationShell.h"
#include "tests/Burlix/app/ListeningProgram.h"

namespace burlix {
namespace display_gone_program_tests {
namespace {

using test::ListeningProgram;
using test::RunningProgram;

// How a display goes: its server asked to end (a logout), or killed (a crash).
enum class Ending { asked, killed };

// The number of a display that ended, held until the run's program has ended: a display of
// another run, started meanwhile, would otherwise take the free number, and a program that opens
// a connection after its own display went (Qt's, the hot key's) would find that one and run on
// there. An X server passes over a number whose lock file names a living process: this one.
class HeldDisplayNumber {
public:
    explicit HeldDisplayNumber(const std::string& displayName)
        : number_(displayName.substr(displayName.find(':') + 1)), lockFile_("/tmp/.X" + number_ + "-lock") {}
    ~HeldDisplayNumber() {
        std::error_code ignored;
        if (held_) std::filesystem::remove(lockFile_, ignored);
    }
    HeldDisplayNumber(const HeldDisplayNumber&) = delete;
    HeldDisplayNumber& operator=(const HeldDisplayNumber&) = delete;

    // False when another server took the number first: between the end of the display's server
    // and this hold, a server started meanwhile may pick the number that just came free. With
    // `overServer`, the lock file of the display's own server, still running, is taken over.
    bool hold(bool overServer = false) {
        std::ifstream existing(lockFile_);
        int owner = 0;
        if (!overServer && existing >> owner && owner > 0 && owner != ::getpid() && ::kill(owner, 0) == 0) return false;
        char pid[16];
        std::snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(::getpid()));
        std::ofstream(lockFile_, std::ios::trunc) << pid;
        held_ = true;
        return true;
    }

    // Whether another X server took the number all the same: its lock file names another living
    // process, or something listens at the display's socket. A server that picks its number for
    // -displayfd can bind a number whose server was just killed, held lock or not, and the
    // program's later connections (Qt's) then reach that server instead.
    bool takenByAnotherServer() const {
        std::ifstream existing(lockFile_);
        int owner = 0;
        if (existing >> owner && owner > 0 && owner != ::getpid() && ::kill(owner, 0) == 0) return true;
        const std::string name = "/tmp/.X11-unix/X" + number_;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe < 0) return false;
        const bool listening =
            ::connect(probe, reinterpret_cast<const sockaddr*>(&address),
                      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) == 0;
        ::close(probe);
        return listening;
    }

private:
    std::string number_;
    std::filesystem::path lockFile_;
    bool held_ = false;
};

// Ends the display's server and holds its number; false when another server took the number.
bool endDisplay(test::XvfbDisplay& display, Ending ending, HeldDisplayNumber& number) {
    // A killed server leaves its lock file: held from before its end, its number never comes free.
    if (ending == Ending::killed) {
        (void)number.hold(true);
        ::kill(display.pid(), SIGKILL);
    }
    display.stop();
    return number.hold();
}

// What one run of the program came to, for the checks and for a failure's message.
struct Outcome {
    std::optional<int> status;  // -1 when a signal ended the program; none when it never ended
    std::string said;
    // The display went before the program looked for one: it ran without one, as a start
    // without a display does, until the test asked it to quit.
    bool ranWithoutDisplay = false;
    // Another server took the ended display's number at once: the program may have met that
    // server instead, and the run is made again.
    bool numberTaken = false;
};

// The checks every run shares: the program ended by itself with the display-gone status, said
// why, and no object was destroyed from a thread that does not own it.
void expectLeftAsAQuit(const Outcome& outcome, const std::string& run) {
    ASSERT_TRUE(outcome.status.has_value()) << run << ": still running\n" << outcome.said;
    EXPECT_EQ(*outcome.status, ApplicationShell::displayGoneStatus) << run << "\n" << outcome.said;
    EXPECT_NE(outcome.said.find("[Burlix] Display gone: quitting"), std::string::npos) << run << "\n" << outcome.said;
    EXPECT_EQ(outcome.said.find("from another thread"), std::string::npos) << run << "\n" << outcome.said;
    EXPECT_EQ(outcome.said.find("Can't save"), std::string::npos) << run << "\n" << outcome.said;
}

// Runs `run(index)` for every index below `runs`, `sideBySide` at a time, each on a thread of its
// own: each waits on what its own program says.
template <typename Run>
void runSideBySide(int runs, int sideBySide, Run run) {
    std::atomic<int> next = 0;
    std::vector<std::jthread> workers;
    for (int worker = 0; worker < sideBySide; ++worker) {
        workers.emplace_back([&] {
            for (int index = next++; index < runs; index = next++) run(index);
        });
    }
}

// When the display goes: a while after the launch, without waiting for anything (the program
// may still be making Qt's connection, its windows or its services: a moment of the fault's
// choosing, whatever it finds the program doing), or once the program has come to a step: its
// control socket listens, it answers, a moment after.
struct Moment {
    std::optional<std::chrono::milliseconds> afterLaunch;
    int step = 0;  // 0: listening, 1: answered, 2 and 3: a moment after answering
};

const std::vector<Moment> moments{
    {std::chrono::milliseconds(200)}, {std::chrono::milliseconds(500)}, {std::chrono::milliseconds(1000)},
    {std::chrono::milliseconds(2000)}, {std::nullopt, 0},                 {std::nullopt, 1},
    {std::nullopt, 2},                 {std::nullopt, 3},
};

// The program started with no arguments under a display of its own (no sound server, no window
// manager), whose server ends at `moment`.
Outcome runUntilTheDisplayGoes(const Moment& moment, Ending ending) {
    test::TempDir home("display-gone");
    test::XvfbDisplay display;
    if (!display.started()) return {std::nullopt, display.problem()};
    HeldDisplayNumber number(display.name());
    RunningProgram program({}, home.path(), {"DISPLAY=" + display.name()});
    if (!program.started()) return {std::nullopt, "not started"};
    if (moment.afterLaunch) {
        program.readFor(*moment.afterLaunch);
    } else {
        if (!program.waitForLine("Control socket listening")) return {program.waitForExit(), program.err()};
        if (moment.step >= 1) {
            test::ControlClient client(program.socketPath());
            (void)client.request(R"({"cmd":"status"})", test::programAnswerLimit);
        }
        if (moment.step >= 2) program.readFor(std::chrono::milliseconds(300 * moment.step));
    }
    if (!endDisplay(display, ending, number)) {
        Outcome taken;
        taken.said = "another server took the ended display's number at once, five times over";
        taken.numberTaken = true;
        return taken;
    }
    Outcome outcome;
    bool anotherServer = false;
    for (const auto deadline = std::chrono::steady_clock::now() + RunningProgram::patience;
         std::chrono::steady_clock::now() < deadline && !outcome.status;) {
        anotherServer = anotherServer || number.takenByAnotherServer();
        if (const std::optional<int> status = program.waitForExit(std::chrono::milliseconds(250))) {
            outcome = {status, program.err()};
        } else if (program.err().find(ApplicationShell::headlessLine) != std::string::npos) {
            if (!program.waitForLine("Control socket listening")) break;
            test::ControlClient client(program.socketPath());
            (void)client.request(R"({"cmd":"quit"})", test::programAnswerLimit);
            return {program.waitForExit(), program.err(), true};
        }
    }
    if (!outcome.status) outcome = {program.waitForExit(std::chrono::milliseconds(0)), program.err()};
    // A run that did not leave as expected may have met another run's server: made again.
    anotherServer = anotherServer || number.takenByAnotherServer();
    outcome.numberTaken = anotherServer && outcome.status != ApplicationShell::displayGoneStatus;
    return outcome;
}

// Every moment with both endings, twice over: some thirty runs, enough that a fault one run in
// five meets shows.
TEST(DisplayGoneProgram, TheProgramQuitsWithTheDisplayGoneStatusWheneverTheDisplayGoes) {
    if (test::XvfbDisplay::program().empty()) GTEST_SKIP() << "Xvfb is not installed";
    const int runs = static_cast<int>(moments.size()) * 2 * 2;
    std::vector<Outcome> outcomes(runs);
    auto endingOf = [](int run) { return (run / static_cast<int>(moments.size())) % 2 == 0 ? Ending::asked : Ending::killed; };
    runSideBySide(runs, 8, [&](int run) {
        try {
            for (int attempt = 0; attempt < 5 && (attempt == 0 || outcomes[run].numberTaken); ++attempt) {
                outcomes[run] = runUntilTheDisplayGoes(moments[run % moments.size()], endingOf(run));
            }
        } catch (const std::exception& error) {
            outcomes[run].said = error.what();
        }
    });
    std::map<int, int> statuses;
    for (const Outcome& outcome : outcomes) ++statuses[outcome.status.value_or(-2)];
    std::string tally;
    for (const auto& [status, count] : statuses) tally += " status " + std::to_string(status) + ": " + std::to_string(count);
    for (int run = 0; run < runs; ++run) {
        const Moment& moment = moments[run % moments.size()];
        const std::string name = "run " + std::to_string(run) + " (" +
                                 (moment.afterLaunch ? std::to_string(moment.afterLaunch->count()) + " ms after the launch"
                                                     : "step " + std::to_string(moment.step)) +
                                 (endingOf(run) == Ending::asked ? ", asked" : ", killed") + ") of" + tally;
        if (outcomes[run].ranWithoutDisplay) {
            // Only a launch the display left before the program looked for it may run on.
            EXPECT_TRUE(moment.afterLaunch) << name << "\n" << outcomes[run].said;
            // The display can go between the launch's look for it and a layer's own opening of
            // it (the pointer's watch, say): that layer then meets the break, and the program,
            // which held a connection after all, leaves as a quit does.
            if (outcomes[run].said.find("[Burlix] X connection lost") != std::string::npos) {
                expectLeftAsAQuit(outcomes[run], name);
                continue;
            }
            EXPECT_EQ(outcomes[run].status, 0) << name << "\n" << outcomes[run].said;
            continue;
        }
        expectLeftAsAQuit(outcomes[run], name);
    }
}

// DISPLAY names a server that is gone before the launch: the program runs without a display, and
// a fault of its main thread from then on is a crash like any other, ended by its signal (or by
// the sanitizers' report of it), never the display's going with its status and no evidence.
TEST(DisplayGoneProgram, ACrashOfAProgramRunningWithoutTheDisplayItNamesEndsByItsSignal) {
    if (test::XvfbDisplay::program().empty()) GTEST_SKIP() << "Xvfb is not installed";
    test::TempDir home("display-gone-crash");
    // Other tests start displays meanwhile, and one may take the ended display's number before it
    // is held: the display is made again then, on another number.
    std::optional<test::XvfbDisplay> display;
    std::optional<HeldDisplayNumber> number;
    for (int attempt = 0; attempt < 5 && !number; ++attempt) {
        display.emplace();
        ASSERT_TRUE(display->started()) << display->problem();
        number.emplace(display->name());
        if (!endDisplay(*display, Ending::asked, *number)) number.reset();
    }
    ASSERT_TRUE(number) << "another server took the ended display's number five times over";
    RunningProgram program({}, home.path(), {"DISPLAY=" + display->name()});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.waitForLine(ApplicationShell::headlessLine)) << program.err();
    ASSERT_TRUE(program.waitForLine("Control socket listening")) << program.err();
    ASSERT_EQ(::tgkill(program.pid(), program.pid(), SIGSEGV), 0);
    const std::optional<int> status = program.waitForExit();
    ASSERT_TRUE(status.has_value()) << program.err();
    EXPECT_NE(*status, ApplicationShell::displayGoneStatus) << program.err();
    EXPECT_EQ(program.err().find("Display gone"), std::string::npos) << program.err();
    EXPECT_TRUE(*status == -1 || program.err().find("AddressSanitizer: SEGV") != std::string::npos)
        << "status " << *status << "\n" << program.err();
}

// The display goes the moment a pop has clicked, or a little later, while its capture is still
// under way: the quit writes it or leaves it in the spool, and the next start (without a display)
// makes its one clip. When the main thread meets the break inside one of Qt's requests (making a
// cue's window, say), the quit takes over there too.
struct PopRun {
    Ending ending;
    std::chrono::milliseconds afterTheClick;
};

void quitWithAPopInFlight(const PopRun& run, std::string& skipped) {
    ListeningProgram road("display-gone-pop");
    if (!road.skip.empty()) {
        skipped = road.skip;
        return;
    }
    ASSERT_NO_FATAL_FAILURE(road.listen());
    std::optional<test::XTestWindow::ButtonEvent> press;
    test::FedSound fed = road.feedUntilHeard([&] { return (press = road.window->nextButtonEvent(0.25)).has_value(); });
    ASSERT_TRUE(press) << fed.drops << road.program->err();
    // The test's own window goes first: its connection would break with the display too.
    road.window.reset();
    road.program->readFor(run.afterTheClick);
    HeldDisplayNumber number(road.display.name());
    (void)endDisplay(road.display, run.ending, number);
    const Outcome outcome{road.program->waitForExit(), road.program->err()};
    ASSERT_NO_FATAL_FAILURE(expectLeftAsAQuit(outcome, "the pop's run"));
    fed.feeder.request_stop();
    if (fed.feeder.joinable()) fed.feeder.join();

    RunningProgram next({}, road.home.path(), {"PULSE_SERVER=" + road.server->address()});
    ASSERT_TRUE(next.started());
    ASSERT_TRUE(next.waitForLine("Control socket listening")) << next.err();
    const auto root = road.home.path() / "Documents/Roviro Clips";
    std::vector<std::filesystem::path> clips;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         clips.empty() && std::chrono::steady_clock::now() < deadline;) {
        clips = test::clipsUnder(root);
        if (clips.empty()) next.readFor(ListeningProgram::pause);
    }
    test::ControlClient client(next.socketPath());
    EXPECT_EQ(test::reply(client, "quit"), (test::Json{{"ok", true}}));
    EXPECT_EQ(next.waitForExit(), 0) << next.err();
    EXPECT_EQ(clips.size(), 1u) << outcome.said << next.err() << test::filesUnder(road.home.path());
}

TEST(DisplayGoneProgram, APopsCaptureUnderWayWhenTheDisplayGoesBecomesItsClip) {
    std::vector<PopRun> runs;
    for (int round = 0; round < 2; ++round) {
        for (const Ending ending : {Ending::asked, Ending::killed}) {
            for (const int later : {0, 150, 400}) runs.push_back({ending, std::chrono::milliseconds(later)});
        }
    }
    std::mutex skippedMutex;
    std::string skipped;
    runSideBySide(static_cast<int>(runs.size()), 4, [&](int index) {
        SCOPED_TRACE(std::string(runs[index].ending == Ending::asked ? "the server asked to end" : "the server killed") +
                     ", " + std::to_string(runs[index].afterTheClick.count()) + " ms after the click");
        std::string why;
        quitWithAPopInFlight(runs[index], why);
        if (why.empty()) return;
        std::lock_guard guard(skippedMutex);
        skipped = why;
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace display_gone_program_tests
}  // namespace burlix
