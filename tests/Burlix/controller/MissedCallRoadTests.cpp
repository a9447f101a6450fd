// The missed-call road through the controller, with a scripted capture worker, a fake clock and
// the main actor and the missed-call queue run by hand: which notices (26 px above the pointer)
// and log lines each road gives, that `done` runs exactly once, and what the file manager is
// asked to show.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Burlix/app/MissedCall.h"
#include "Burlix/app/MissedCallLocator.h"
#include "Burlix/clips/PopAudioPipeline.h"
#include "Burlix/controller/BurlixController.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "tests/Burlix/controller/QuietController.h"
#include "tests/Burlix/controller/ScriptedMissedCallWorker.h"
#include "tests/support/CountingPublications.h"

namespace burlix {
namespace missed_call_road_tests {
namespace {

namespace fs = std::filesystem;
using Explained = MissedCallLocator::Explained;
using Candidate = MissedCallLocator::Candidate;
using Heard = MissedCallLocator::Heard;

using ScriptedWorker = test::ScriptedMissedCallWorker;

// The notices that reach the screen, as "title|detail|success|x,y".
struct NoticeCues final : DetectionCues {
    void showCursorVisual(CursorCueStyle) override {}
    void showPopRipple(PopEventSource, const PopVisualizationSettings&, const PopVisualizationDynamics&) override {}
    void showCallTimer(const std::string&, const std::string&, bool, TimerPlacement) override {}
    void showSpeechLight(bool) override {}
    void updateSpeechLight(const RoviroLiveFrame&, double, double) override {}
    void showNotice(const std::string& title, const std::string& detail, bool success,
                    std::optional<ScreenPoint> at) override {
        std::string where = at ? std::to_string(int(at->x)) + "," + std::to_string(int(at->y)) : "none";
        notices.push_back(title + "|" + detail + "|" + (success ? "ok" : "failed") + "|" + where);
    }
    std::vector<std::string> notices;
};

Candidate candidate(std::string sound, double offset, std::optional<float> score, std::optional<Heard> heard = {}) {
    Candidate made;
    made.sound = std::move(sound);
    made.offset = offset;
    made.score = score;
    made.heard = std::move(heard);
    return made;
}

Heard heardIn(std::string folder, std::string file) {
    Heard heard;
    heard.folder = std::move(folder);
    heard.file = std::move(file);
    return heard;
}

class MissedCallRoad : public ::testing::Test, protected test::QuietController {
protected:
    void SetUp() override {
        MainActor::install(main);
        worker.clock = clock;
        auto c = quietCollaborators([this] { return clock->uptime(); });
        c.captureWorker = &worker;
        c.counters = &publications;
        c.revealInFileManager = [this](const std::vector<fs::path>& items) { revealed.push_back(items); };
        c.openInFileManager = [this](const fs::path& folder) { opened.push_back(folder); };
        c.pointerLocation = [] { return std::optional<ScreenPoint>(ScreenPoint{500, 400}); };
        c.detection.cues = &cues;
        controller = BurlixController::make(c);

        auto& services = controller->missedCalls;
        services.lookbackSeconds = [] { return 6.5; };
        services.opensFolder = [this] { return opensFolder; };
        services.clock = clock.get();
        services.tagMissed = [this](const fs::path& clip) { tagged.push_back(clip); };
        services.writeCandidates = [this](const SavedPop&) {
            clock->advance(0.4);
            return explained;
        };
        services.heardHorseCalls = [this](Clock::Date from, Clock::Date to, double settle) {
            horseCallWindows.push_back({std::chrono::duration<double>(to - from).count(), settle});
            EXPECT_EQ(to, worker.pressed);
            clock->advance(1.5);
            return horseCalls;
        };
        services.exists = [this](const fs::path& path) { return existing.contains(path); };
        services.explain = [this](std::function<void()> work) { locator.push_back(std::move(work)); };

        worker.pressed = clock->now();
        worker.saved = SavedPop{};
        worker.saved->audioURL = folder / MissedCallLocator::fullClipName;
        worker.saved->metadataURL = CaptureLayout::metadataURL(worker.saved->audioURL);
    }
    void TearDown() override {
        controller.reset();
        main->runUntilIdle();
        MainActor::install(nullptr);
    }

    // Runs the main actor and the missed-call queue until both are idle.
    void settle() {
        for (bool ran = true; ran;) {
            ran = main->runUntilIdle() > 0;
            while (!locator.empty()) {
                auto work = std::move(locator.front());
                locator.erase(locator.begin());
                work();
                ran = true;
            }
        }
    }
    BurlixController::MissedCallDone recordDone() {
        return [this](const SavedPop* saved, const Explained* given) {
            dones.push_back({saved != nullptr, given != nullptr ? std::optional(*given) : std::nullopt});
        };
    }
    std::vector<std::string> missedLines() const {
        std::vector<std::string> lines;
        for (const auto& entry : capture.entries()) {
            if (entry.text.starts_with("[Burlix] Missed call")) lines.push_back(entry.text);
        }
        return lines;
    }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>(clock);
    Log::Capture capture;
    test::CountingPublications publications;
    ScriptedWorker worker;
    NoticeCues cues;
    std::shared_ptr<BurlixController> controller;

    const fs::path day = fs::path("/clips/2026-12-13");
    const fs::path folder = day / "Missed" / "21.40.00";
    std::optional<Explained> explained;
    std::vector<fs::path> horseCalls;
    std::set<fs::path> existing;
    bool opensFolder = true;
    std::vector<std::function<void()>> locator;
    std::vector<fs::path> tagged;
    std::vector<std::vector<fs::path>> revealed;
    std::vector<fs::path> opened;
    std::vector<std::pair<double, double>> horseCallWindows;  // (span, settle)
    struct Done {
        bool saved;
        std::optional<Explained> explained;
    };
    std::vector<Done> dones;
};

// Where every notice of these roads stands: 26 px above the pointer at (500, 400).
constexpr const char* at = "|500,374";

TEST_F(MissedCallRoad, EachRoadShowsItsNoticesLogsItsLinesAndIsDoneOnce) {
    const std::string notSaved = std::string("Not saved|no audio|failed") + at;
    const std::string pressed = std::string("Missed|saving last 6 s|ok") + at;
    struct Road {
        const char* name;
        bool hotKey;  // else a commit of a prepared token, not announced
        bool token;   // the worker cut audio at the press
        bool saves;   // the commit found the capture (not expired, not discarded)
        std::vector<std::string> notices;
        bool savedLines;  // else the one "not saved" line
    };
    const Road roads[] = {
        {"hot key before any audio", true, false, false, {pressed, notSaved}, false},
        {"hot key, capture gone at commit", true, true, false, {pressed, notSaved}, false},
        {"hot key, saved", true, true, true, {pressed, std::string("Saved|no candidates|ok") + at}, true},
        {"expired or discarded token", false, true, false, {notSaved}, false},
        {"committed token, saved", false, true, true,
         {std::string("Missed|last 6 s|ok") + at, std::string("Saved|no candidates|ok") + at}, true},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        cues.notices.clear();
        capture.clear();
        dones.clear();
        tagged.clear();
        opened.clear();
        worker.token = road.token ? std::optional(Uuid::random()) : std::nullopt;
        const std::optional<SavedPop> saved = worker.saved;
        if (!road.saves) worker.saved.reset();
        explained = Explained{{}, folder};

        if (road.hotKey) {
            controller->recordMissedCall(recordDone());
        } else {
            controller->commitMissedCall(*worker.token, false, recordDone());
        }
        settle();
        worker.saved = saved;

        EXPECT_EQ(cues.notices, road.notices);
        ASSERT_EQ(dones.size(), 1u);
        EXPECT_EQ(dones[0].saved, road.saves);
        EXPECT_EQ(dones[0].explained.has_value(), road.saves);
        const std::vector<std::string> lines = missedLines();
        if (road.savedLines) {
            EXPECT_EQ(tagged, (std::vector<fs::path>{folder / "full clip.flac"}));
            EXPECT_EQ(lines, (std::vector<std::string>{
                                 "[Burlix] Missed call saved: /clips/2026-12-13/Missed/21.40.00 (0 candidates: )",
                                 "[Burlix] Missed call timing: save 0.12 s, rescore 0.40 s, settle 1.50 s; "
                                 "revealing 0 already heard"}));
            // Nothing heard and no horse calls: the new folder itself opens.
            EXPECT_EQ(opened, (std::vector<fs::path>{folder}));
        } else {
            EXPECT_TRUE(tagged.empty());
            EXPECT_EQ(lines, (std::vector<std::string>{MissedCall::notSavedLine}));
            EXPECT_TRUE(opened.empty());
        }
    }
    EXPECT_TRUE(revealed.empty());
    // Every press cut the lookback the settings give, and the horse calls were awaited over the
    // press's window (0.35 s before the lookback) for up to 8 s.
    for (const auto& [seconds, when] : worker.prepared) EXPECT_EQ(seconds, 6.5);
    for (const auto& [span, settleSeconds] : horseCallWindows) {
        EXPECT_NEAR(span, 6.85, 1e-6);
        EXPECT_EQ(settleSeconds, 8);
    }
}

// A save held for room (a full disk) is said at once, to whoever asked, at the pointer and in the
// log, on every road; the save, its explanation and `done` follow once it ends, however long that
// takes.
TEST_F(MissedCallRoad, ASaveHeldForRoomIsSaidAtOnceAndDoneOnceItEnds) {
    const std::string heldLine =
        "[Burlix] Missed call held (disk-full): /clips/2026-12-13/Missed/21.40.00; the disk is full; the save waits for "
        "room, then writes the clip and its candidates";
    struct Road {
        const char* name;
        bool hotKey;  // else a commit of a prepared token
        bool asked;   // a caller waits to hear of the hold (the socket); the hot key's own road does not
    };
    const Road roads[] = {{"the socket's missed", true, true}, {"the socket's commit", false, true}, {"Super+E", true, false}};
    worker.hold = {"disk-full", folder / MissedCallLocator::fullClipName};
    explained = Explained{{}, folder};
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        capture.clear();
        cues.notices.clear();
        dones.clear();
        worker.token = Uuid::random();
        std::vector<std::pair<std::string, fs::path>> holds;
        BurlixController::MissedCallHeld held;
        if (road.asked) held = [&holds](const std::string& reason, const fs::path& at) { holds.emplace_back(reason, at); };
        if (road.hotKey) {
            controller->recordMissedCall(recordDone(), held);
        } else {
            controller->commitMissedCall(*worker.token, false, recordDone(), held);
        }
        settle();
        if (road.asked) {
            EXPECT_EQ(holds, (std::vector<std::pair<std::string, fs::path>>{{"disk-full", folder}}));
        }
        EXPECT_TRUE(dones.empty());
        EXPECT_EQ(missedLines(), std::vector<std::string>{heldLine});
        ASSERT_FALSE(cues.notices.empty());
        EXPECT_EQ(cues.notices.back(), std::string("Not saved yet|waits for room|failed") + at);

        ASSERT_TRUE(worker.endHeld);
        std::exchange(worker.endHeld, nullptr)();
        settle();
        ASSERT_EQ(dones.size(), 1u);
        EXPECT_TRUE(dones[0].saved);
        EXPECT_EQ(holds.size(), road.asked ? 1u : 0u) << "said once";
        const std::vector<std::string> lines = missedLines();
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_TRUE(lines[1].starts_with("[Burlix] Missed call saved: ")) << lines[1];
        EXPECT_TRUE(lines[2].starts_with("[Burlix] Missed call timing: ")) << lines[2];
    }
}

TEST_F(MissedCallRoad, TheExplanationChoosesTheNoticeAndTheFileManagerShowsHorseCallsThenHeardClips) {
    struct Case {
        const char* name;
        std::optional<Explained> explained;
        std::vector<fs::path> horseCalls;
        std::string notice;
        std::vector<fs::path> revealed;  // none: the folder opens
        fs::path opened;
    };
    const fs::path rescuedFolder = day / "Missed" / "21.40.00 · 1 new, 2 heard";
    const Explained heard{{candidate("cluck", 2.5, 0.97f, heardIn("Routine", "cluck 1.flac")),
                           candidate("horse_call", 3, 0.9f, heardIn("", "horse 3.flac")),
                           candidate("pop", 4, 0.8f, heardIn("", "pop 1.flac")),
                           candidate("click", 4.5, 0.7f, heardIn("Routine", "cluck 1.flac")),
                           candidate("loud", 5, std::nullopt)},
                          rescuedFolder};
    const Explained heldBack{{candidate("cluck", 2.5, 0.97f, heardIn("Rejected", "cluck 1.flac"))}, rescuedFolder};
    const Case cases[] = {
        // Horse calls of the window first, then each heard clip other than a horse call's (those
        // come from the window's listing only), once.
        {"heard in Routine and the day folder",
         heard,
         {day / "horse 1.flac", day / "Horse Singles" / "horse 2.flac"},
         "Heard|cluck · detected, Routine|ok",
         {day / "horse 1.flac", day / "Horse Singles" / "horse 2.flac", day / "Routine" / "cluck 1.flac",
          day / "pop 1.flac"},
         {}},
        {"heard only in a held-back folder", heldBack, {}, "Saved|1 candidates|ok", {}, rescuedFolder},
        {"rescoring failed", std::nullopt, {}, "Saved|not rescored|ok", {}, folder},
    };
    existing = {day / "horse 1.flac", day / "Horse Singles" / "horse 2.flac", day / "horse 3.flac",
                day / "Routine" / "cluck 1.flac", day / "pop 1.flac"};
    worker.token = Uuid::random();
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        cues.notices.clear();
        revealed.clear();
        opened.clear();
        dones.clear();
        explained = each.explained;
        horseCalls = each.horseCalls;

        controller->recordMissedCall(recordDone());
        settle();

        ASSERT_EQ(cues.notices.size(), 2u);
        EXPECT_EQ(cues.notices[1], each.notice + at);
        if (each.revealed.empty()) {
            EXPECT_TRUE(revealed.empty());
            EXPECT_EQ(opened, (std::vector<fs::path>{each.opened}));
        } else {
            EXPECT_EQ(revealed, (std::vector<std::vector<fs::path>>{each.revealed}));
            EXPECT_TRUE(opened.empty());
        }
        ASSERT_EQ(dones.size(), 1u);
        EXPECT_EQ(dones[0].explained, each.explained);
    }
}

TEST_F(MissedCallRoad, WithOpeningSwitchedOffNothingOpensAndTheRestStillHappens) {
    opensFolder = false;
    worker.token = Uuid::random();
    explained = Explained{{}, folder};
    horseCalls = {day / "horse 1.flac"};
    existing = {day / "horse 1.flac"};
    controller->recordMissedCall(recordDone());
    settle();
    EXPECT_TRUE(revealed.empty());
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(missedLines().size(), 2u);
    EXPECT_EQ(cues.notices.size(), 2u);
    EXPECT_EQ(dones.size(), 1u);
}

TEST_F(MissedCallRoad, PrepareAndDiscardAnswerOnTheMainActorAndShowNothing) {
    worker.token = Uuid::random();
    std::vector<std::optional<BurlixController::PreparedMissedCall>> prepared;
    controller->prepareMissedCall([&](auto answer) { prepared.push_back(answer); });
    worker.token.reset();
    controller->prepareMissedCall([&](auto answer) { prepared.push_back(answer); });
    std::vector<bool> discarded;
    worker.discards = true;
    controller->discardMissedCall(Uuid::random(), [&](bool removed) { discarded.push_back(removed); });
    EXPECT_TRUE(prepared.empty()) << "answers wait for the main actor";
    settle();

    ASSERT_EQ(prepared.size(), 2u);
    ASSERT_TRUE(prepared[0]);
    EXPECT_EQ(prepared[0]->seconds, 6.5);
    EXPECT_EQ(prepared[0]->pressed, worker.prepared[0].second);
    EXPECT_FALSE(prepared[1]);
    EXPECT_EQ(discarded, std::vector<bool>{true});
    EXPECT_TRUE(cues.notices.empty());
    EXPECT_TRUE(missedLines().empty());
}

TEST_F(MissedCallRoad, ACallAnsweredAfterTheControllerWentIsStillDoneOnceAndShowsNothing) {
    worker.token = Uuid::random();
    explained = Explained{{}, folder};
    controller->recordMissedCall(recordDone());
    cues.notices.clear();
    controller.reset();
    settle();
    EXPECT_TRUE(cues.notices.empty());
    ASSERT_EQ(dones.size(), 1u);
    EXPECT_FALSE(dones[0].saved);
}

}  // namespace
}  // namespace missed_call_road_tests
}  // namespace burlix
