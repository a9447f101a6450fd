// Desktop notices through the freedesktop Notifications service, against a `gdbus` script first
// on PATH that notes its arguments and answers as each case says: the Notify call carries the
// texts exactly, whatever they hold, and every way of failing answers false.
#include "Platform/DesktopNotifications.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/TestSupport.h"

namespace burlix {
namespace desktop_notifications_tests {
namespace {

namespace fs = std::filesystem;

TEST(DesktopNotifications, TextsAreQuotedForGdbusExactly) {
    EXPECT_EQ(gvariantStringLiteral("Burlix"), "'Burlix'");
    EXPECT_EQ(gvariantStringLiteral("it's a \\ \"pop\" (roviro)."), R"('it\'s a \\ "pop" (roviro).')");
    EXPECT_EQ(gvariantStringLiteral(""), "''");
}

TEST(DesktopNotifications, NotifyIsCalledOnTheSessionBusAndEveryFailureAnswersFalse) {
    struct Case {
        const char* name;
        std::optional<std::string> script;  // none: no gdbus on PATH
        bool shown;
    };
    const Case cases[] = {
        {"the service takes it", "exit 0", true},
        {"no service answers", "exit 1", false},
        {"gdbus is ended by a signal", "kill -KILL $$", false},
        {"gdbus hangs past the limit", "exec /bin/sleep 30", false},
        {"no gdbus", std::nullopt, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        test::TempDir temp("desktop-notice");
        const fs::path called = temp / "called";
        if (test.script) {
            test::writeFile(temp / "gdbus", "#!/bin/sh\nfor argument in \"$@\"; do printf '%s\\n' \"$argument\"; done > '" +
                                                  called.string() + "'\n" + *test.script + "\n");
            fs::permissions(temp / "gdbus", fs::perms::owner_all);
        }
        bool shown = false;
        {
            test::OwnPath path(temp.path());
            shown = notifyDesktop("Burlix", "Roviro pops paused", "It's paused.", 10'000, 1.0);
        }
        EXPECT_EQ(shown, test.shown);
        if (!test.script) continue;
        EXPECT_EQ(test::readFile(called),
                  "call\n--session\n--dest\norg.freedesktop.Notifications\n--object-path\n/org/freedesktop/Notifications\n"
                  "--method\norg.freedesktop.Notifications.Notify\n'Burlix'\nuint32 0\n''\n'Roviro pops paused'\n"
                  "'It\\'s paused.'\n@as []\n@a{sv} {}\nint32 10000\n");
    }
}

}  // namespace
}  // namespace desktop_notifications_tests
}  // namespace burlix
