// Helper-socket commands: the Dovrantis line and its deadline, the socket checks, the Codex reply
// and its bounds, against in-test helpers; the Return key under a private X display.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <future>
#include <limits>
#include <locale>
#include <system_error>

#include "Burlix/actions/ContextCommand.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Clock.h"
#include "Platform/Files.h"
#include "Platform/InputEvents.h"
#include "Platform/Text.h"
#include "tests/Burlix/actions/SoundActionPeers.h"
#include "tests/support/XvfbDisplay.h"

namespace burlix {
namespace context_command_tests {
namespace {

using test::HelperListener;
using test::Outcome;

constexpr std::uint64_t fiveSeconds = 5'000'000'000;

std::uint64_t nowNanoseconds() { return static_cast<std::uint64_t>(Clock::system().uptime() * 1e9); }

// Digit grouping and a decimal comma for C++ streams.
struct GroupedCommaDecimals : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

TEST(ContextCommandLine, IsExactAndCarriesTheDeadlineInWholeNanoseconds) {
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new GroupedCommaDecimals));
    const auto deadline = ContextCommands::codexDeadlineNanoseconds(12.5, fiveSeconds);
    ASSERT_TRUE(deadline);
    EXPECT_EQ(ContextCommands::codexLine(ContextCommand::submitCodex, *deadline),
              "{\"command\":\"submit-focused-codex-composer\",\"deadlineUptimeNanoseconds\":12500000000}\n");
    std::locale::global(previous);
    EXPECT_EQ(ContextCommands::codexLine(ContextCommand::interruptCodex,
                                         *ContextCommands::codexDeadlineNanoseconds(std::nullopt, fiveSeconds)),
              "{\"command\":\"interrupt-focused-codex-turn\",\"deadlineUptimeNanoseconds\":6000000000}\n");
}

TEST(ContextCommandLine, RefusesDeadlinesThatCannotBeWrittenInNanoseconds) {
    struct Case {
        double deadline;
        bool admitted;
    };
    const std::vector<Case> cases{
        {5.0, true},
        {4.999, false},
        {std::numeric_limits<double>::quiet_NaN(), false},
        {std::numeric_limits<double>::infinity(), false},
        // The largest uptime whose nanoseconds fit in seconds alone still overflows once
        // multiplied: it must be refused, never converted.
        {18446744073.709553, false},
        {18446744073.709549, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ContextCommands::codexDeadlineNanoseconds(c.deadline, fiveSeconds).has_value(), c.admitted)
            << fmt::format("{:.6f}", c.deadline);
}

TEST(ContextCommandCodexResult, InterpretsTheHelpersReply) {
    using R = CodexCommandResult;
    const std::string sendClosed = "Dovrantis closed without confirming the Codex send.";
    const std::string interruptClosed = "Dovrantis closed without confirming the Codex interrupt.";
    struct Case {
        std::string reply;
        bool interrupt;
        std::optional<R> expected;
    };
    const std::vector<Case> cases{
        {R"({"ok":true})", false, R::confirmed()},
        {R"({"ok":true})", true, R::failed(interruptClosed)},
        {R"({"ok":true,"result":"idle"})", true, R::idle()},
        {R"({"ok":true,"result":"interrupted"})", true, R::confirmed()},
        {R"({"ok":true,"result":"interrupted"})" "\n", true, R::confirmed()},
        {R"({"ok":true,"result":"busy"})", true, R::failed(interruptClosed)},
        {R"({"ok":true,"error":"busy"})", false, R::failed("busy")},
        {R"({"ok":false,"error":""})", false, R::failed(sendClosed)},
        {R"({"ok":false})", true, R::failed(interruptClosed)},
        {R"({"result":"idle"})", true, R::failed(interruptClosed)},
        {R"({"ok":null,"error":null})", false, R::failed(sendClosed)},
        {R"({"ok":true,"extra":{"a":1}})", false, R::confirmed()},
        // Not (yet) a reply: keep reading.
        {R"({"ok":"yes"})", false, std::nullopt},
        {R"({"ok":true,"error":5})", false, std::nullopt},
        {R"({"ok":tr)", false, std::nullopt},
        {R"([true])", false, std::nullopt},
        {R"({"ok":true}{"ok":true})", false, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(R::interpret(c.reply, c.interrupt), c.expected) << c.reply;
}

TEST(ContextCommandCodexResult, KeepsTheFirst500CharactersOfAnErrorNeverHalfASequence) {
    // 600 characters of two bytes each, then characters made of a letter and a combining mark.
    std::string accented;
    for (int index = 0; index < 600; ++index) accented += "\xC3\xA9";
    std::string combined;
    for (int index = 0; index < 600; ++index) combined += "e\xCC\x81";
    for (const std::string& error : {accented, combined}) {
        const auto result = CodexCommandResult::interpret(R"({"ok":false,"error":")" + error + "\"}", false);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->kind, CodexCommandResult::Kind::failed);
        EXPECT_TRUE(text::isValidUTF8(result->text));
        EXPECT_EQ(text::graphemeCount(result->text), 500u);
        EXPECT_EQ(result->text, error.substr(0, result->text.size()));
    }
    EXPECT_EQ(CodexCommandResult::interpret(R"({"error":"short"})", true), CodexCommandResult::failed("short"));
}

// The reader over one end of a connected pair; the test plays the helper on the other.
struct ContextCommandCodexReader : ::testing::Test {
    UniqueFd ours, helper;
    void SetUp() override {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
        ours = UniqueFd(pair[0]);
        helper = UniqueFd(pair[1]);
    }
    std::future<CodexCommandResult> readAsync(bool interrupt) {
        return std::async(std::launch::async, [this, interrupt] { return CodexCommandResult::read(ours.get(), interrupt); });
    }
};

TEST_F(ContextCommandCodexReader, AssemblesAReplyWrittenInTwoPieces) {
    auto result = readAsync(true);
    ASSERT_TRUE(sockets::sendAll(helper.get(), R"({"ok":true,)"));
    ASSERT_TRUE(sockets::sendAll(helper.get(), R"("result":"interrupted"})" "\n"));
    EXPECT_EQ(result.get(), CodexCommandResult::confirmed());
}

TEST_F(ContextCommandCodexReader, EndsClosedWhenTheHelperClosesOrSaysTooMuch) {
    {
        auto result = readAsync(false);
        ASSERT_TRUE(sockets::sendAll(helper.get(), R"({"ok":tr)"));
        helper.reset();
        EXPECT_EQ(result.get(), CodexCommandResult::failed("Dovrantis closed without confirming the Codex send."));
    }
    SetUp();
    auto result = readAsync(true);
    // An object that never closes: after 4095 bytes the reader stops listening.
    ASSERT_TRUE(sockets::sendAll(helper.get(), "{\"padding\":\"" + std::string(5000, 'x')));
    EXPECT_EQ(result.get(), CodexCommandResult::failed("Dovrantis closed without confirming the Codex interrupt."));
}

TEST_F(ContextCommandCodexReader, GivesUpAfterFourSecondsOfSilence) {
    const double start = Clock::system().uptime();
    EXPECT_EQ(CodexCommandResult::read(ours.get(), false), CodexCommandResult::failed("Codex did not confirm the send."));
    const double took = Clock::system().uptime() - start;
    EXPECT_GE(took, 3.99);
    // Given up, however busy the machine: not a wait of ten times as long.
    EXPECT_LT(took, 30.0);
}

struct ContextCommandTest : ::testing::Test {
    std::filesystem::path dovrantis = TestRun::home() / "dovrantis.sock";
    std::filesystem::path selvrake = TestRun::home() / "selvrake.sock";

    // The sockets (and the link's target) are in the home every test of the process shares.
    void TearDown() override {
        std::error_code ignored;
        for (const auto& path : {dovrantis, selvrake, TestRun::home() / "real.sock", TestRun::home() / "deep"}) {
            std::filesystem::remove_all(path, ignored);
        }
    }
};

TEST_F(ContextCommandTest, ACodexCommandWritesItsLineAndReportsTheReplyOnce) {
    HelperListener helper(dovrantis, 0600);
    ASSERT_TRUE(helper.bound());
    helper.serveOnce(R"({"ok":true,"result":"idle"})" "\n");
    Outcome<CodexCommandResult> outcome;
    ASSERT_TRUE(ContextCommands::perform(ContextCommand::interruptCodex, dovrantis, std::nullopt, fiveSeconds,
                                         outcome.sink()));
    EXPECT_EQ(outcome.take(), CodexCommandResult::idle());
    EXPECT_EQ(helper.received(),
              "{\"command\":\"interrupt-focused-codex-turn\",\"deadlineUptimeNanoseconds\":6000000000}\n");
    EXPECT_EQ(outcome.calls(), 1);
}

TEST_F(ContextCommandTest, WithoutACompletionTheCodexLineIsWrittenAndNothingIsRead) {
    HelperListener helper(dovrantis, 0600);
    ASSERT_TRUE(helper.bound());
    helper.serveOnce("", true);
    ASSERT_TRUE(ContextCommands::perform(ContextCommand::submitCodex, dovrantis, 12.5, 0, nullptr));
    EXPECT_EQ(helper.received(),
              "{\"command\":\"submit-focused-codex-composer\",\"deadlineUptimeNanoseconds\":12500000000}\n");
}

TEST_F(ContextCommandTest, APastDeadlineTouchesNoSocket) {
    HelperListener helper(dovrantis, 0600);
    ASSERT_TRUE(helper.bound());
    int calls = 0;
    EXPECT_FALSE(ContextCommands::perform(ContextCommand::submitCodex, dovrantis, 4.0, fiveSeconds,
                                          [&](CodexCommandResult) { ++calls; }));
    EXPECT_FALSE(helper.hasPendingConnection());
    EXPECT_EQ(calls, 0);
}

TEST_F(ContextCommandTest, EachHelperSocketMustHaveItsPermissionBits) {
    struct Case {
        ContextCommand command;
        mode_t mode;
        bool issued;
    };
    const std::vector<Case> cases{
        {ContextCommand::submitCodex, 0600, true},     {ContextCommand::submitCodex, 0640, false},
        {ContextCommand::interruptCodex, 0700, false}, {ContextCommand::previousWindow, 0644, true},
        {ContextCommand::previousWindow, 0664, false}, {ContextCommand::recentApplications, 0600, true},
        {ContextCommand::recentApplications, 0646, false},
    };
    for (const Case& c : cases) {
        const auto& path = c.command == ContextCommand::submitCodex || c.command == ContextCommand::interruptCodex
                               ? dovrantis
                               : selvrake;
        std::filesystem::remove(path);
        HelperListener helper(path, c.mode);
        ASSERT_TRUE(helper.bound());
        EXPECT_EQ(ContextCommands::perform(c.command, path, std::nullopt, nowNanoseconds(), nullptr), c.issued)
            << static_cast<int>(c.command) << " " << std::oct << c.mode;
        EXPECT_EQ(helper.hasPendingConnection(), c.issued);
    }
}

TEST_F(ContextCommandTest, SelvrakeGetsOneTextLinePerCommand) {
    for (auto [command, line] : {std::pair{ContextCommand::previousWindow, "previous-window\n"},
                                 std::pair{ContextCommand::recentApplications, "history-menu all\n"}}) {
        std::filesystem::remove(selvrake);
        HelperListener helper(selvrake, 0600);
        ASSERT_TRUE(helper.bound());
        helper.serveOnce("");
        ASSERT_TRUE(ContextCommands::perform(command, selvrake, std::nullopt, nowNanoseconds(), nullptr));
        EXPECT_EQ(helper.received(), line);
    }
}

TEST_F(ContextCommandTest, LinksForeignPeersAndOverlongPathsAreRefused) {
    HelperListener real(TestRun::home() / "real.sock", 0600);
    ASSERT_TRUE(real.bound());
    std::filesystem::create_symlink(TestRun::home() / "real.sock", selvrake);
    EXPECT_FALSE(ContextCommands::perform(ContextCommand::previousWindow, selvrake, std::nullopt, 0, nullptr));
    EXPECT_FALSE(real.hasPendingConnection());
    EXPECT_FALSE(ContextCommands::perform(ContextCommand::previousWindow, TestRun::home() / "none.sock", std::nullopt,
                                          0, nullptr));

    const std::filesystem::path folder = TestRun::home() / "deep";
    const std::filesystem::path tooLong = folder / std::string(103 - folder.native().size(), 'x');
    HelperListener overlong(tooLong, 0600);
    ASSERT_TRUE(overlong.bound());
    EXPECT_FALSE(ContextCommands::perform(ContextCommand::previousWindow, tooLong, std::nullopt, 0, nullptr));

    if (::geteuid() != 0) GTEST_SKIP() << "serving as another user needs root";
    test::FakeQuennivar foreign(dovrantis, {"--drop-to=65534", "accept", "read"});
    ASSERT_TRUE(foreign.ready());
    int calls = 0;
    EXPECT_FALSE(ContextCommands::perform(ContextCommand::interruptCodex, dovrantis, std::nullopt, nowNanoseconds(),
                                          [&](CodexCommandResult) { ++calls; }));
    EXPECT_EQ(calls, 0);
}

// A focused window of the test's own that reports key presses and releases.
class KeyWindow {
public:
    explicit KeyWindow(const std::string& displayName) {
        display_ = XOpenDisplay(displayName.c_str());
        if (display_ == nullptr) return;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 200, 100, 0, 0, 0);
        XSelectInput(display_, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
        XMapRaised(display_, window_);
        XEvent event;
        do {
            XWindowEvent(display_, window_, StructureNotifyMask, &event);
        } while (event.type != MapNotify);
        XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
        XSync(display_, False);
    }
    ~KeyWindow() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    bool opened() const { return display_ != nullptr; }

    struct Key {
        bool pressed;
        KeySym symbol;
        unsigned int state;
    };
    std::optional<Key> next(double seconds = 10) {
        for (;;) {
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type == KeyPress || event.type == KeyRelease)
                    return Key{event.type == KeyPress, XLookupKeysym(&event.xkey, 0), event.xkey.state};
            }
            pollfd watched{ConnectionNumber(display_), POLLIN, 0};
            if (::poll(&watched, 1, static_cast<int>(seconds * 1000)) <= 0) return std::nullopt;
        }
    }

private:
    Display* display_ = nullptr;
    Window window_ = 0;
};

TEST(ContextCommandReturnKey, PressesAndReleasesReturnInTheFocusedWindow) {
    test::XvfbDisplay display;
    if (!display.started()) GTEST_SKIP() << display.problem();
    KeyWindow window(display.name());
    ASSERT_TRUE(window.opened());
    const std::unique_ptr<InputEvents> input = InputEvents::openDisplay(display.name());
    ContextCommands::inputEvents = [&]() -> InputEvents& { return *input; };
    ASSERT_TRUE(ContextCommands::perform(ContextCommand::enter, std::nullopt, std::nullopt, 0, nullptr));
    const auto press = window.next();
    const auto release = window.next();
    ASSERT_TRUE(press && release);
    EXPECT_TRUE(press->pressed);
    EXPECT_EQ(press->symbol, static_cast<KeySym>(XK_Return));
    EXPECT_EQ(press->state, 0u) << "no modifier held";
    EXPECT_FALSE(release->pressed);
    EXPECT_EQ(release->symbol, static_cast<KeySym>(XK_Return));
}

TEST(ContextCommandReturnKey, WithoutADisplayNothingIsPosted) {
    const std::unique_ptr<InputEvents> input = InputEvents::openDisplay(":99999");
    ContextCommands::inputEvents = [&]() -> InputEvents& { return *input; };
    EXPECT_FALSE(ContextCommands::perform(ContextCommand::enter, std::nullopt, std::nullopt, 0, nullptr));
}

}  // namespace
}  // namespace context_command_tests
}  // namespace burlix
