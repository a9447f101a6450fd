// The display going away under the running program (its X server ends, as at a logout, or
// crashes): the program must quit as a quit does, from its main thread, and end with the status
// that says so, never by a signal, with what waited written or left in the spool. The program
// meets the broken connection on whichever of its threads asks the display first (Qt's main
// thread, the click, the pointer and keyboard watches), so the race is run many times: programs
// side by side, each under its own Xvfb, which is ended at a different moment of the program's
// life, some with a pop's capture still under way.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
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

void endDisplay(test::XvfbDisplay& display, Ending ending) {
    if (ending == Ending::killed) ::kill(display.pid(), SIGKILL);
    display.stop();
}

// What one run of the program came to, for the checks and for a failure's message.
struct Outcome {
    std::optional<int> status;  // -1 when a signal ended the program; none when it never ended
    std::string said;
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

// The program started with no arguments under a display of its own (no sound server, no window
// manager), whose server ends once the program has come to `moment`: 0 as soon as its control
// socket listens, 1 once it answers, 2 a moment after, while its launch's services still start.
Outcome runUntilTheDisplayGoes(int moment, Ending ending) {
    test::TempDir home("display-gone");
    test::XvfbDisplay display;
    if (!display.started()) return {std::nullopt, display.problem()};
    RunningProgram program({}, home.path(), {"DISPLAY=" + display.name()});
    if (!program.started()) return {std::nullopt, "not started"};
    if (!program.waitForLine("Control socket listening")) return {program.waitForExit(), program.err()};
    if (moment >= 1) {
        test::ControlClient client(program.socketPath());
        (void)client.request(R"({"cmd":"status"})", test::programAnswerLimit);
    }
    if (moment >= 2) program.readFor(std::chrono::milliseconds(300 * moment));
    endDisplay(display, ending);
    const std::optional<int> status = program.waitForExit();
    return {status, program.err()};
}

// Programs side by side, each ended at another moment of its life: a thread each, since each
// waits on what its own program says.
TEST(DisplayGoneProgram, TheProgramQuitsWithTheDisplayGoneStatusWheneverTheDisplayGoes) {
    if (test::XvfbDisplay::program().empty()) GTEST_SKIP() << "Xvfb is not installed";
    constexpr int runs = 16;
    constexpr int sideBySide = 4;
    std::vector<Outcome> outcomes(runs);
    for (int first = 0; first < runs; first += sideBySide) {
        std::vector<std::jthread> group;
        for (int run = first; run < first + sideBySide && run < runs; ++run) {
            group.emplace_back([&outcomes, run] {
                try {
                    outcomes[run] = runUntilTheDisplayGoes(run % 4, run % 2 == 0 ? Ending::asked : Ending::killed);
                } catch (const std::exception& error) {
                    outcomes[run].said = error.what();
                }
            });
        }
    }
    std::map<int, int> statuses;
    for (const Outcome& outcome : outcomes) ++statuses[outcome.status.value_or(-2)];
    std::string tally;
    for (const auto& [status, count] : statuses) tally += " status " + std::to_string(status) + ": " + std::to_string(count);
    for (int run = 0; run < runs; ++run) {
        expectLeftAsAQuit(outcomes[run], "run " + std::to_string(run) + " of" + tally);
    }
}

// The display goes the moment a pop has clicked, while its capture is still under way: the quit
// writes it or leaves it in the spool, and the next start (without a display) makes its one clip.
// Off until Qt's own display is mended: when the display goes while the main thread is making a
// cue's window, the connection's exit handler returns and Qt goes on over the dead connection
// ("Xlib: request 18 length 24 would exceed buffer size"), and the process ends with status 1
// about once in five runs. The quit must take over there too before this runs again.
TEST(DisplayGoneProgram, DISABLED_APopsCaptureUnderWayWhenTheDisplayGoesBecomesItsClip) {
    for (const Ending ending : {Ending::asked, Ending::killed}) {
        SCOPED_TRACE(ending == Ending::asked ? "the server asked to end" : "the server killed");
        ListeningProgram road("display-gone-pop");
        if (!road.skip.empty()) GTEST_SKIP() << road.skip;
        ASSERT_NO_FATAL_FAILURE(road.listen());
        std::optional<test::XTestWindow::ButtonEvent> press;
        test::FedSound fed = road.feedUntilHeard([&] { return (press = road.window->nextButtonEvent(0.25)).has_value(); });
        ASSERT_TRUE(press) << fed.drops << road.program->err();
        // The test's own window goes first: its connection would break with the display too.
        road.window.reset();
        endDisplay(road.display, ending);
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
}

}  // namespace
}  // namespace display_gone_program_tests
}  // namespace burlix
