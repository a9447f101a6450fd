// Revealing a file in the desktop's file manager, against recording `dbus-send` and `xdg-open`
// scripts first on PATH: the FileManager1 call names the file's URI, and when the bus call fails
// the file's folder is opened, never the file itself (a clip would start playing).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Files.h"
#include "Platform/PercentEncoding.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace file_manager_tests {
namespace {

namespace fs = std::filesystem;

// Scripts named `dbus-send` and `xdg-open` that write one line per call ("<tool> <arguments>")
// into a FIFO the fixture reads; the bus call fails while the file "bus-down" exists.
class RevealInFileManager : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(tools);
        ASSERT_EQ(::mkfifo(calls.c_str(), 0600), 0);
        // Read and write ends in one: the reader never sees the end of the stream between calls.
        fifo = ::open(calls.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fifo, 0);
        // The answer is chosen before the line is written: the test changes the bus's state as
        // soon as it has read a line.
        script("dbus-send", "[ -e '" + busDown.string() + "' ] && answer=1 || answer=0");
        script("xdg-open", "answer=0");
        const char* before = std::getenv("PATH");
        if (before != nullptr) savedPath = before;
        ::setenv("PATH", (tools.string() + ":" + savedPath.value_or("/usr/bin:/bin")).c_str(), 1);
    }
    void TearDown() override {
        if (savedPath) ::setenv("PATH", savedPath->c_str(), 1); else ::unsetenv("PATH");
        if (fifo >= 0) ::close(fifo);
    }

    void script(const std::string& name, const std::string& answer) {
        test::writeFile(tools / name, "#!/bin/sh\n" + answer + "\nprintf '%s\\n' \"" + name + " $*\" >> '" +
                                          calls.string() + "'\nexit $answer\n");
        fs::permissions(tools / name, fs::perms::owner_all);
    }
    // The next call a script recorded; none when nothing came within a generous bound (a
    // failure, not a pace: the answer normally arrives in milliseconds).
    std::optional<std::string> nextCall() {
        for (;;) {
            if (const auto end = pending.find('\n'); end != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                return line;
            }
            pollfd waiting{fifo, POLLIN, 0};
            if (::poll(&waiting, 1, 30'000) <= 0) return std::nullopt;
            char buffer[4096];
            const ssize_t got = ::read(fifo, buffer, sizeof buffer);
            if (got > 0) pending.append(buffer, static_cast<std::size_t>(got));
        }
    }
    static std::string uri(const fs::path& file) { return "file://" + percentEncodedPath(file.string()); }

    test::TempDir temp{"file-manager"};
    fs::path tools = temp / "bin";
    fs::path calls = temp / "calls";
    fs::path busDown = temp / "bus-down";
    fs::path clips = temp / "Clips" / "2026-03-01";
    int fifo = -1;
    std::string pending;
    std::optional<std::string> savedPath;
};

TEST_F(RevealInFileManager, TheBusCallShowsTheFileAndItsFailureOpensTheFolder) {
    const fs::path clip = clips / "cluck 10.flac";
    fs::create_directories(clips);
    test::writeFile(clip, "audio");

    revealInFileManager(clip);
    const auto shown = nextCall();
    ASSERT_TRUE(shown);
    EXPECT_NE(shown->find("org.freedesktop.FileManager1.ShowItems"), std::string::npos) << *shown;
    EXPECT_NE(shown->find(" array:string:" + uri(clips) + "/cluck%2010.flac "), std::string::npos) << *shown;

    // The bus is down: its call is tried, then the folder opens. Requests run in order, so the
    // first request's lines (had it opened anything) would come before these.
    test::writeFile(busDown, "");
    revealInFileManager(clip);
    EXPECT_EQ(nextCall().value_or("").substr(0, 10), "dbus-send ");
    EXPECT_EQ(nextCall(), "xdg-open " + clips.string());

    // A folder opens as itself.
    revealInFileManager(clips);
    EXPECT_EQ(nextCall().value_or("").substr(0, 10), "dbus-send ");
    EXPECT_EQ(nextCall(), "xdg-open " + clips.string());
}

TEST_F(RevealInFileManager, SeveralItemsGoInOneCallAndAFolderOpensThroughShowFolders) {
    const fs::path first = clips / "cluck 1.flac";
    const fs::path second = clips / "Routine" / "a,b.flac";
    revealInFileManager(std::vector<fs::path>{first, second});
    const auto shown = nextCall();
    ASSERT_TRUE(shown);
    EXPECT_NE(shown->find("org.freedesktop.FileManager1.ShowItems"), std::string::npos) << *shown;
    // A comma inside a name is encoded: it never splits the array.
    EXPECT_NE(shown->find(" array:string:" + uri(first) + "," + uri(clips) + "/Routine/a%2Cb.flac "), std::string::npos)
        << *shown;

    // An empty list asks nothing: the next line is the folder's.
    revealInFileManager(std::vector<fs::path>{});
    openInFileManager(clips);
    const auto opened = nextCall();
    ASSERT_TRUE(opened);
    EXPECT_NE(opened->find("org.freedesktop.FileManager1.ShowFolders"), std::string::npos) << *opened;
    EXPECT_NE(opened->find(" array:string:" + uri(clips) + " "), std::string::npos) << *opened;

    test::writeFile(busDown, "");
    openInFileManager(clips);
    EXPECT_EQ(nextCall().value_or("").substr(0, 10), "dbus-send ");
    EXPECT_EQ(nextCall(), "xdg-open " + clips.string());
}

// Neither way shows the items: the one told (the window, in the program) hears which items and
// why, once per request; a request that was shown tells nothing.
TEST_F(RevealInFileManager, WhenNeitherWayShowsTheItemsTheReasonIsTold) {
    const fs::path clip = clips / "cluck 10.flac";
    std::promise<std::pair<std::vector<fs::path>, std::string>> told;
    fileManagerFailed = [&told](const std::vector<fs::path>& items, const std::string& why) {
        told.set_value({items, why});
    };
    revealInFileManager(clip);  // shown: nothing is told (a second answer would break the promise)
    ASSERT_TRUE(nextCall());

    struct Case {
        const char* what;
        bool openerInstalled;
        std::string why;
    };
    const Case cases[] = {
        {"the opener fails", true,
         "No file manager could show it: no file manager answers on the session bus, and xdg-open could not open the "
         "folder."},
        {"no opener", false, "No file manager could show it: no file manager answers on the session bus, and xdg-open is "
                             "not installed."},
    };
    test::writeFile(busDown, "");
    // Only the scripts: the machine's own opener, if any, stays out of it.
    ::setenv("PATH", tools.c_str(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        told = {};
        if (c.openerInstalled) {
            script("xdg-open", "answer=1");
        } else {
            fs::remove(tools / "xdg-open");
        }
        revealInFileManager(clip);
        auto answer = told.get_future();
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        const auto [items, why] = answer.get();
        EXPECT_EQ(items, std::vector<fs::path>{clip});
        EXPECT_EQ(why, c.why);
    }
    fileManagerFailed = nullptr;
}

}  // namespace
}  // namespace file_manager_tests
}  // namespace burlix
