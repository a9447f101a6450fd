#include "Burlix/app/MissedCall.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <limits>
#include <vector>
#include <optional>

#include <nlohmann/json.hpp>

#include "Burlix/app/MissedCallLocator.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/UserDefaults.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace missed_call_tests {
namespace {

TEST(MissedCall, TheLookbackIsTheStoredNumberWithinOneToEightSeconds) {
    struct Case {
        const char* name;
        std::optional<UserDefaults::Value> stored;
        double seconds;
    };
    const Case cases[] = {
        {"nothing stored", std::nullopt, 6},
        {"a number", 3.5, 3.5},
        {"an integer", std::int64_t{7}, 7},
        {"below the range", 0.2, 1},
        {"above the range", 30.0, 8},
        {"not a number", std::numeric_limits<double>::quiet_NaN(), 6},
        {"infinite", std::numeric_limits<double>::infinity(), 6},
        {"a text", std::string("4"), 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UserDefaults& defaults = UserDefaults::standard();
        if (c.stored) {
            (void)defaults.set(MissedCall::lookbackSecondsKey, *c.stored);
        } else {
            (void)defaults.remove(MissedCall::lookbackSecondsKey);
        }
        EXPECT_EQ(MissedCall::lookbackSeconds(), c.seconds);
    }
}


TEST(MissedCall, BothSwitchesAreOnUnlessABooleanFalseIsStored) {
    struct Case {
        const char* name;
        std::optional<UserDefaults::Value> stored;
        bool on;
    };
    const Case cases[] = {
        {"nothing stored", std::nullopt, true},
        {"false", false, false},
        {"true", true, true},
        {"a text", std::string("false"), true},
        {"a number", std::int64_t{0}, true},
    };
    for (const char* key : {MissedCall::hotKeyEnabledKey, MissedCall::opensFolderKey}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(key) + ": " + c.name);
            UserDefaults& defaults = UserDefaults::standard();
            if (c.stored) {
                (void)defaults.set(key, *c.stored);
            } else {
                (void)defaults.remove(key);
            }
            const bool read = std::string_view(key) == MissedCall::hotKeyEnabledKey ? MissedCall::isHotKeyEnabled()
                                                                                    : MissedCall::opensFolder();
            EXPECT_EQ(read, c.on);
        }
    }
    EXPECT_EQ(MissedCall::secondsChoices, (std::array<double, 5>{4, 5, 6, 7, 8}));
    EXPECT_EQ(&MissedCall::locatorQueue(), &MissedCall::locatorQueue());
    EXPECT_EQ(MissedCall::locatorQueue().label(), "app.burlix.Burlix.missed-call");
}

// A horse call saved in the day folder, its sidecar saying how its sequence ended so far.
void saveHorseCall(const std::filesystem::path& clip, const char* outcome) {
    std::filesystem::create_directories(CaptureLayout::metadataURL(clip).parent_path());
    test::writeFile(clip, "");
    nlohmann::json sidecar = {{"sound", "horse_call"}};
    if (outcome) sidecar["sequence"] = {{"outcome", outcome}};
    test::writeFile(CaptureLayout::metadataURL(clip), sidecar.dump());
}

TEST(MissedCall, HeardHorseCallsWaitUntilEveryCallIsSettled) {
    test::TempDir day("2023-11-14");
    const auto lone = day / "3.00.00pm horse call 97.0%.flac";
    const auto sequenced = day / "3.00.01pm horse call 97.0%.flac";
    const auto rejected = day / "Rejected" / "3.00.02pm horse call 50.0%.flac";
    saveHorseCall(sequenced, "double");
    saveHorseCall(rejected, "lone");

    struct Case {
        const char* name;
        const char* loneOutcome;  // none: no sequence yet
        bool filedOnFirstSleep;   // the lone call moves into "Horse Singles" while waited for
        double settle;
        int sleeps;
        std::vector<std::filesystem::path> found;
    };
    const auto filed = day / "Horse Singles" / lone.filename();
    const Case cases[] = {
        {"all settled: no wait", "double", false, 8, 0, {lone, sequenced}},
        {"settle 0 lists once", "lone", false, 0, 0, {lone, sequenced}},
        {"a lone call never filed: waited for 8 s", "lone", false, 8, 16, {lone, sequenced}},
        {"no outcome yet: waited for too", nullptr, false, 8, 16, {lone, sequenced}},
        {"filed while waited for: found where it lies", "lone", true, 8, 1, {filed, sequenced}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(day / "Horse Singles");
        saveHorseCall(lone, c.loneOutcome);
        FakeClock clock;
        int sleeps = 0;
        bool moved = false;
        MissedCall::HorseCallServices services;
        services.clock = &clock;
        services.listing = [&](auto, auto) {
            return std::vector<std::filesystem::path>{moved ? filed : lone, sequenced, rejected};
        };
        services.sleep = [&](double seconds) {
            EXPECT_EQ(seconds, 0.5);
            ++sleeps;
            clock.advance(seconds);
            if (c.filedOnFirstSleep && !moved) {
                std::filesystem::create_directories(filed.parent_path() / ".metadata");
                std::filesystem::rename(lone, filed);
                std::filesystem::rename(CaptureLayout::metadataURL(lone), CaptureLayout::metadataURL(filed));
                moved = true;
            }
        };
        EXPECT_EQ(MissedCall::heardHorseCalls({}, {}, c.settle, services), c.found);
        EXPECT_EQ(sleeps, c.sleeps);
    }
}


MissedCallLocator::Candidate candidate(std::string sound, double offset, std::optional<float> score,
                                       std::optional<std::string> heardFolder = std::nullopt,
                                       std::string heardFile = "clip.flac") {
    MissedCallLocator::Candidate made;
    made.sound = std::move(sound);
    made.offset = offset;
    made.score = score;
    if (heardFolder) {
        MissedCallLocator::Heard heard;
        heard.folder = *heardFolder;
        heard.file = std::move(heardFile);
        made.heard = heard;
    }
    return made;
}

MissedCallLocator::Explained explainedOf(std::vector<MissedCallLocator::Candidate> candidates) {
    return {std::move(candidates), "/clips/2023-11-14/Missed/10.13.20pm · 1 new"};
}

TEST(MissedCall, NoticesAndLogLinesSayWhatACaptureFound) {
    using MissedCall::Notice;
    EXPECT_EQ(MissedCall::pressNotice(6.9), (Notice{"Missed", "saving last 6 s", true}));
    EXPECT_EQ(MissedCall::savedNotice(4), (Notice{"Missed", "last 4 s", true}));
    EXPECT_EQ(MissedCall::notSavedNotice(), (Notice{"Not saved", "no audio", false}));
    EXPECT_EQ(MissedCall::heldNotice("disk-full"), (Notice{"Not saved yet", "waits for room", false}));
    EXPECT_EQ(MissedCall::heldNotice("io-error"), (Notice{"Not saved yet", "waits for the disk", false}));
    EXPECT_EQ(MissedCall::heldNotice("clips-folder-missing"), (Notice{"Not saved yet", "waits for the clips folder", false}));
    struct Case {
        const char* name;
        std::optional<MissedCallLocator::Explained> explained;
        Notice notice;
    };
    const Case cases[] = {
        {"not rescored", std::nullopt, {"Saved", "not rescored", true}},
        {"no candidates", explainedOf({}), {"Saved", "no candidates", true}},
        {"one candidate", explainedOf({candidate("cluck", 1, 0.5f)}), {"Saved", "1 candidates", true}},
        {"heard only where held back", explainedOf({candidate("cluck", 1, 0.5f, "Rejected"), candidate("loud", 2, {})}),
         {"Saved", "2 candidates", true}},
        {"heard in the day folder", explainedOf({candidate("cluck", 1, 0.5f, "Blocked"), candidate("pop", 2, 0.9f, "")}),
         {"Heard", "pop · detected", true}},
        {"heard in Routine", explainedOf({candidate("pop", 2, 0.9f, "Routine")}), {"Heard", "pop · detected, Routine", true}},
        {"heard in Horse Singles", explainedOf({candidate("horse_call", 2, 0.9f, "Horse Singles")}),
         {"Heard", "horse_call · Horse Singles", true}},
    };
    for (const Case& c : cases) EXPECT_EQ(MissedCall::explainedNotice(c.explained), c.notice) << c.name;

    EXPECT_EQ(MissedCall::savedLine("/d/Missed/x", explainedOf({candidate("cluck", 4.125, 0.9734f), candidate("loud", 6, {})})),
              "[Burlix] Missed call saved: /d/Missed/x (2 candidates: cluck @ 4.12 s 0.973; loud @ 6.00 s)");
    EXPECT_EQ(MissedCall::savedLine("/d/Missed/x", std::nullopt), "[Burlix] Missed call saved: /d/Missed/x (0 candidates: )");
    EXPECT_EQ(MissedCall::timingLine(0.123, 0.4, 8.004, 2),
              "[Burlix] Missed call timing: save 0.12 s, rescore 0.40 s, settle 8.00 s; revealing 2 already heard");
    EXPECT_EQ(MissedCall::noticeAnchor({100, 200}), (MissedCall::Point{100, 226}));
    EXPECT_EQ(MissedCall::noticeAnchorOnScreen({100, 200}), (ScreenPoint{100, 174})) << "y down on the screen";
}

TEST(MissedCall, RevealsHorseCallsThenHeardClipsEachOnce) {
    const std::filesystem::path day = "/clips/2023-11-14";
    const auto exists = [](const std::filesystem::path& clip) { return clip.filename() != "gone.flac"; };
    const auto explained = explainedOf({
        candidate("pop", 1, 0.9f, "", "a.flac"),
        candidate("horse_call", 2, 0.9f, "", "h.flac"),  // horse calls come from the window's listing
        candidate("cluck", 3, 0.9f, "Routine", "b.flac"),
        candidate("hiss", 4, 0.9f, "Rejected", "c.flac"),  // held back: not revealed
        candidate("pop", 5, 0.9f, "", "a.flac"),           // the same clip twice: once
        candidate("pop", 6, 0.9f, "", "gone.flac"),        // moved or deleted since
        candidate("loud", 7, {}, "Horse Singles", "s.flac"),
    });
    const std::vector<std::filesystem::path> horseCalls{day / "Horse Singles" / "s.flac", day / "h2.flac"};
    EXPECT_EQ(MissedCall::revealList(horseCalls, explained, day, exists),
              (std::vector<std::filesystem::path>{day / "Horse Singles" / "s.flac", day / "h2.flac", day / "a.flac",
                                                  day / "Routine" / "b.flac"}));
    EXPECT_TRUE(MissedCall::revealList({}, std::nullopt, day, exists).empty());
}

}  // namespace
}  // namespace missed_call_tests
}  // namespace burlix
