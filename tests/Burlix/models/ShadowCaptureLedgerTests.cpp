#include "Burlix/models/ShadowCaptureLedger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Log.h"

namespace burlix {
namespace shadow_capture_ledger_tests {
namespace {

SavedPop clipAt(const std::string& path) { return SavedPop{path, path + ".json", std::nullopt, std::nullopt, std::nullopt}; }

// What each callback heard: the clip's path, or "none".
struct Heard {
    std::vector<std::string> lines;
    ShadowCaptureLedger::Callback callback(const std::string& name) {
        return [this, name](const std::optional<SavedPop>& clip) {
            lines.push_back(name + ":" + (clip ? clip->audioURL.string() : std::string("none")));
        };
    }
};

TEST(ShadowCaptureLedger, HandsTheClipOverWhicheverComesFirst) {
    ShadowCaptureLedger ledger;
    Heard heard;
    // Waiting first: every callback in the order added, once.
    ledger.whenComplete("pop", 1.0, heard.callback("a"));
    ledger.whenComplete("pop", 1.0, heard.callback("b"));
    EXPECT_TRUE(heard.lines.empty());
    ledger.complete("pop", 1.0, clipAt("/c/1.flac"));
    EXPECT_EQ(heard.lines, (std::vector<std::string>{"a:/c/1.flac", "b:/c/1.flac"}));
    // Completed first: at once, and the entry stays for later askers.
    ledger.whenComplete("pop", 1.0, heard.callback("c"));
    EXPECT_EQ(heard.lines.back(), "c:/c/1.flac");
    // Nothing saved is handed over as none; another sound or time is another entry.
    ledger.complete("pop", 2.0, std::nullopt);
    ledger.whenComplete("pop", 2.0, heard.callback("d"));
    EXPECT_EQ(heard.lines.back(), "d:none");
    ledger.whenComplete("cluck", 1.0, heard.callback("e"));
    ledger.whenComplete("pop", 1.0000001, heard.callback("f"));
    EXPECT_EQ(heard.lines.size(), 4u);
    // A second completion calls nobody again.
    ledger.complete("pop", 1.0, clipAt("/c/other.flac"));
    EXPECT_EQ(heard.lines.size(), 4u);
}

TEST(ShadowCaptureLedger, KeepsTheNewestCompletedEntries) {
    ShadowCaptureLedger ledger;
    for (int index = 0; index <= int(ShadowCaptureLedger::maximumCompleted); ++index) {
        ledger.complete("pop", double(index), clipAt("/c/" + std::to_string(index) + ".flac"));
    }
    EXPECT_EQ(ledger.completedCount(), ShadowCaptureLedger::maximumCompleted);
    Heard heard;
    ledger.whenComplete("pop", 0.0, heard.callback("oldest"));
    ledger.whenComplete("pop", 1.0, heard.callback("kept"));
    EXPECT_EQ(heard.lines, std::vector<std::string>{"kept:/c/1.flac"});

    // An entry completed again is listed again and outlives its first listing.
    ShadowCaptureLedger again;
    again.complete("pop", 0.0, clipAt("/c/first.flac"));
    for (int index = 1; index < int(ShadowCaptureLedger::maximumCompleted); ++index) {
        again.complete("pop", double(index), std::nullopt);
    }
    again.complete("pop", 0.0, clipAt("/c/again.flac"));
    Heard later;
    again.whenComplete("pop", 0.0, later.callback("x"));
    EXPECT_EQ(later.lines, std::vector<std::string>{"x:/c/again.flac"});
}

TEST(ShadowCaptureLedger, ForgetsTheOldestWaitingEntryBeyondItsBound) {
    ShadowCaptureLedger ledger;
    Heard heard;
    for (int index = 0; index <= int(ShadowCaptureLedger::maximumWaiting); ++index) {
        ledger.whenComplete("pop", double(index), heard.callback(std::to_string(index)));
    }
    EXPECT_EQ(ledger.waitingCount(), ShadowCaptureLedger::maximumWaiting);
    ledger.complete("pop", 0.0, clipAt("/c/0.flac"));
    ledger.complete("pop", 1.0, clipAt("/c/1.flac"));
    EXPECT_EQ(heard.lines, std::vector<std::string>{"1:/c/1.flac"}) << "the oldest waiter was forgotten";
    EXPECT_EQ(ledger.waitingCount(), ShadowCaptureLedger::maximumWaiting - 1);
}

// A full ledger keeps the newest waiters and says what gave way: one line when the first goes, one
// with the total when the ledger is below its bound again, and a new episode starts afresh.
TEST(ShadowCaptureLedger, SaysOncePerEpisodeHowManyWaitersWereForgotten) {
    Log::Capture capture;
    ShadowCaptureLedger ledger(3);
    Heard heard;
    for (int index = 0; index < 3; ++index) ledger.whenComplete("pop", double(index), heard.callback(std::to_string(index)));
    EXPECT_TRUE(capture.lines().empty()) << "nothing given way at the bound itself";
    for (int index = 3; index < 6; ++index) ledger.whenComplete("pop", double(index), heard.callback(std::to_string(index)));
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[Burlix] shadow-capture-waits-dropped count=1 bound=3"});
    EXPECT_EQ(ledger.waitingCount(), 3u);
    for (int index = 0; index < 6; ++index) ledger.complete("pop", double(index), clipAt("/c/" + std::to_string(index) + ".flac"));
    EXPECT_EQ(heard.lines, (std::vector<std::string>{"3:/c/3.flac", "4:/c/4.flac", "5:/c/5.flac"}));
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"[Burlix] shadow-capture-waits-dropped count=1 bound=3",
                                                         "[Burlix] shadow-capture-waits-dropped count=3 bound=3 episode=ended"}));
    for (int index = 10; index < 14; ++index) ledger.whenComplete("pop", double(index), heard.callback(std::to_string(index)));
    EXPECT_EQ(capture.lines().back(), "[Burlix] shadow-capture-waits-dropped count=1 bound=3");
    EXPECT_EQ(capture.lines().size(), 3u);
}

}  // namespace
}  // namespace shadow_capture_ledger_tests
}  // namespace burlix
