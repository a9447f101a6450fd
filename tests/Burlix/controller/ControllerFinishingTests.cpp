// Finishing a counted sound: its status line, lateness, the refusals before acting, the
// horse-call speech veto, compound routing, and the action with its result.
#include "DetectionFixture.h"
#include "Platform/Log.h"

namespace burlix::detectiontest {
namespace controller_finishing_tests {
namespace {

class ControllerFinishing : public DetectionFixture {
public:
    // Finishes one detection of `sound` directly, as the checks would.
    void finish(const RoviroSound& sound, SoundSequence::Result sequence, double at = 1000, float confidence = 0.9f,
                std::optional<double> completionAt = std::nullopt) {
        controller->finishCountedRoviroSound(sound, confidence, 100, at, *controller->roviroModel, {}, sequence, true,
                                             std::nullopt, std::nullopt, completionAt, std::nullopt);
    }
    // Completes a double of `sound` at 1000 and 1000.3 through the checks.
    void double_(const RoviroSound& sound) {
        detect(sound, 1000);
        detect(sound, 1000.3);
    }
    bool logged(const Log::Capture& capture, const std::string& text) {
        const auto messages = capture.systemMessages();
        return std::any_of(messages.begin(), messages.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }
};

const RoviroSound& cluck = RoviroSound::cluck;
const RoviroSound& horse = RoviroSound::horseCall;

TEST_F(ControllerFinishing, StatusLineOfASequenceInProgressAndOfCalls) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Row {
        std::int64_t required;
        float window;
        SoundSequence::Result sequence;
        float confidence;
        std::string expected;
    };
    const std::vector<Row> rows{
        {3, 0.65f, SoundSequence::Result::progress(2), 0.9f, "Cluck · 90% · 2 of 3 calls · sequence within 650 ms"},
        {5, 0.8f, SoundSequence::Result::progress(1), 0.875f, "Cluck · 88% · 1 of 3 calls · sequence within 800 ms"},
        {2, 0.1f, SoundSequence::Result::progress(1), 0.9f, "Cluck · 90% · 1 of 2 calls · sequence within 200 ms"},
        {2, nan, SoundSequence::Result::progress(1), 0.9f, "Cluck · 90% · 1 of 2 calls · sequence within 800 ms"},
        {0, 3.0f, SoundSequence::Result::progress(1), 0.9f, "Cluck · 90% · 1 of 1 calls · sequence within 2000 ms"},
        {5, 0.8f, SoundSequence::Result::complete(), 0.9f, "Cluck · 90% · 3 calls · waiting for Quennivar"},
        {1, 0.8f, SoundSequence::Result::complete(), 0.875f, "Cluck · 88% · waiting for Quennivar"},
    };
    for (const Row& row : rows) {
        restart();
        RoviroSoundSettings settings = acting(RoviroSoundAction::cancelQuennivarUtterance, row.required);
        settings.callWindowSeconds = row.window;
        setSettings(cluck, settings);
        finish(cluck, row.sequence, 1000, row.confidence);
        EXPECT_EQ(status(cluck), row.expected);
    }
}

TEST_F(ControllerFinishing, ADoubleFinishedMoreThanASecondLateDoesNotAct) {
    struct Row {
        std::int64_t required;
        double finishedAfter;
        bool late;
    };
    for (const Row& row : {Row{2, 1.5, true}, Row{2, 1.0, false}, Row{1, 1.5, false}}) {
        restart();
        setSettings(cluck, acting(RoviroSoundAction::enter, row.required));
        controller->actionClock = [&row] { return 1000 + row.finishedAfter; };
        auto ticket = ticketFor(cluck, 1000);
        finish(cluck, SoundSequence::Result::complete());
        runMain();
        ASSERT_EQ(ticket->records.size(), 1u);
        EXPECT_EQ(ticket->records[0].outcome, row.late ? "late double" : "accepted");
        if (row.late) {
            EXPECT_EQ(ticket->records[0].reason, "completed 1.50 s after its audio; action skipped");
            EXPECT_TRUE(status(cluck).ends_with(" · too late to act"));
        }
        EXPECT_EQ(performer().calls.size(), row.late ? 0u : 1u);
    }
}

TEST_F(ControllerFinishing, BlockerOnlySoundsGetNoCardAndKeepNoHistory) {
    build();
    setSettings(RoviroSound::speech, acting());
    auto ticket = ticketFor(RoviroSound::speech, 1000);
    finish(RoviroSound::speech, SoundSequence::Result::complete());
    runMain();
    EXPECT_EQ(ticket->dispositions, (std::vector<std::pair<bool, std::optional<std::string>>>{{false, "blocker-only sound"}}));
    EXPECT_TRUE(cards().pushed.empty());
    EXPECT_TRUE(ticket->records.empty());
    ASSERT_EQ(journal().triggers.size(), 1u);
    EXPECT_EQ(journal().triggers[0].outcome, "accepted");
}

TEST_F(ControllerFinishing, RefusalsBeforeTheActionWriteTheirSuffix) {
    using Arrange = std::function<void(ControllerFinishing&)>;
    struct Row {
        const char* what;
        Arrange arrange;
        std::string suffix;
    };
    const std::vector<Row> rows{
        {"playback over the calls",
         [](auto&) {
             std::lock_guard guard(PlaybackGuard::lock());
             PlaybackGuard::stateLocked().intervals.push_back({999.8, 1000.1, std::nullopt});
         },
         " · ignored: playback"},
        {"an echo of a call", [](auto& f) { f.echo().heardCalls.push_back({"cluck", 1000}); }, " · ignored: playback"},
        {"paused for tuning", [](auto& f) { f.controller->roviroSoundPausedForTuning.set(RoviroSound::cluck); },
         " · action paused while tuning"},
        {"no action", [](auto& f) { f.setSettings(RoviroSound::cluck, f.acting(RoviroSoundAction::none, 2)); }, " · no action"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        restart();
        chooseCue(cluck, RoviroSoundAction::enter, CursorCueStyle::pulse);
        setSettings(cluck, acting(RoviroSoundAction::enter, 2));
        row.arrange(*this);
        double_(cluck);
        runMain();
        EXPECT_EQ(status(cluck), "Cluck · 90% · 2 calls" + row.suffix);
        EXPECT_TRUE(performer().calls.empty());
    }
}

TEST_F(ControllerFinishing, ClearingThePlotSkipsEarlierDetectionsButNotTheirAction) {
    build();
    setSettings(cluck, acting());
    controller->roviroSoundPlotsClearedAt[cluck] = 1000.5;
    detect(cluck, 1000);
    detect(cluck, 1001);
    runMain();
    const auto& history = *controller->roviroSoundHistories.at(cluck);
    EXPECT_EQ(*history.acceptedCount, 2);
    ASSERT_EQ(history.recognitions->size(), 1u);
    EXPECT_EQ(history.recognitions->front().detectedAt, 1001);
    EXPECT_EQ(history.recognitions->front().cluckNumber, 2);
    EXPECT_EQ(performer().calls.size(), 2u);
}

TEST_F(ControllerFinishing, TheClearActionEmptiesThePlotAndKeepsItsCounts) {
    build();
    setSettings(cluck, acting());
    controller->clearRoviroSoundHistory(cluck, 999);  // before any history: one is made
    EXPECT_TRUE(controller->roviroSoundHistory(cluck).recognitions->empty());
    detect(cluck, 1000);
    runMain();
    controller->clearRoviroSoundHistory(cluck, 1000.5);
    const CluckHistory& history = controller->roviroSoundHistory(cluck);
    EXPECT_TRUE(history.recognitions->empty());
    EXPECT_EQ(*history.acceptedCount, 1);
    detect(cluck, 1000.2);  // detected before the clear: counted, not plotted
    detect(cluck, 1001);
    runMain();
    EXPECT_EQ(*history.acceptedCount, 3);
    ASSERT_EQ(history.recognitions->size(), 1u);
    EXPECT_EQ(history.recognitions->front().cluckNumber, 3);
    EXPECT_EQ(history.recognitions->front().id, 2) << "ids run on across the clear";
    EXPECT_EQ(&history, controller->roviroSoundHistories.at(cluck).get()) << "one history per sound";
}

TEST_F(ControllerFinishing, HorseDoubleSpeechVetoCountsTheLongestRunOfSpeechFrames) {
    using Frames = std::optional<std::vector<NativeJudging::SpeechFrame>>;
    const auto frames = [](std::vector<bool> speech) {
        std::vector<NativeJudging::SpeechFrame> list;
        double at = 1000.4;
        // Given newest first: the decision sorts them by time.
        for (auto it = speech.rbegin(); it != speech.rend(); ++it) {
            list.push_back({at, *it ? 0.99f : 0.2f, *it ? 50.0f : 1.0f});
            at -= 0.015;
        }
        return Frames(list);
    };
    struct Row {
        const char* what;
        Frames answer;
        bool vetoed;
    };
    const std::vector<Row> rows{
        {"run of three", frames({true, false, true, true, true, false}), true},
        {"run of two", frames({true, true, false, true, true, false}), false},
        {"no frames in time", std::nullopt, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        restart();
        (void)defaults.set("horseDoubleSpeechVeto", true);
        chooseCue(horse, RoviroSoundAction::enter, CursorCueStyle::pulse);
        setSettings(horse, acting(RoviroSoundAction::enter, 2));
        RoviroSoundSettings speech = acting();
        speech.confidence = 0.95f;
        speech.power = 15;
        setSettings(RoviroSound::speech, speech);
        auto ticket = ticketFor(horse, 1000.3);
        Log::Capture capture;
        double_(horse);
        ASSERT_EQ(native().speechQueries.size(), 1u);
        EXPECT_DOUBLE_EQ(native().speechSpans[0].first, 1000.25);
        EXPECT_DOUBLE_EQ(native().speechSpans[0].second, 1000.4);
        EXPECT_EQ(cues().shown, std::vector<CursorCueStyle>{CursorCueStyle::pending});
        native().speechQueries[0](row.answer);
        runMain();
        if (row.vetoed) {
            EXPECT_EQ(status(horse), "Horse call · 90% · 2 calls · blocked by speech");
            EXPECT_EQ(cues().shown.back(), CursorCueStyle::speechBlocked);
            ASSERT_EQ(ticket->settled.size(), 1u);
            EXPECT_EQ(ticket->settled[0].result, "speech_vetoed");
            EXPECT_TRUE(performer().calls.empty());
            EXPECT_TRUE(logged(capture, "speech veto: blocked (run 3 frames"));
        } else {
            EXPECT_EQ(performer().calls.size(), 1u);
        }
        EXPECT_EQ(logged(capture, "Sound=horse_call speech veto: no frames in time, acting"), !row.answer);
    }
}

TEST_F(ControllerFinishing, ActionRunsOnceAdmittedAndItsResultOwnsTheStatusUntilANewerDetection) {
    build();
    chooseCue(cluck, RoviroSoundAction::insertOrSendQuennivar, CursorCueStyle::spark);
    chooseCue(cluck, RoviroSoundAction::enter, CursorCueStyle::bellRing);
    setSettings(cluck, acting(RoviroSoundAction::insertOrSendQuennivar));
    auto first = ticketFor(cluck, 1000);
    detect(cluck, 1000);
    EXPECT_EQ(status(cluck), "Cluck · 90% · waiting for Quennivar");
    EXPECT_TRUE(performer().calls.empty()) << "the action waits for its admission task";
    runMain();
    ASSERT_EQ(performer().calls.size(), 1u);
    EXPECT_EQ(first->begins, 1);
    EXPECT_DOUBLE_EQ(performer().calls[0].deadline, 1001);
    EXPECT_DOUBLE_EQ(performer().calls[0].insertSendWindow, 3);

    ActionOutcome performed;
    performed.message = "sent";
    performed.diagnostic = "acted";
    performed.performed = true;
    performer().completions[0](performed);
    runMain();
    EXPECT_EQ(status(cluck), "Cluck · 90% · sent");
    EXPECT_EQ(cues().shown.back(), CursorCueStyle::bellRing) << "a performed insert-or-send shows the Enter cue";
    ASSERT_EQ(first->settled.size(), 1u);
    EXPECT_EQ(first->settled[0].result, "acted");

    // A second detection takes the status; the first one's late result updates only its ticket.
    auto second = ticketFor(cluck, 1001);
    detect(cluck, 1001, 0.8f);
    runMain();
    ActionOutcome canceled;
    canceled.message = "canceled";
    canceled.diagnostic = "speech_canceled";
    canceled.dictation = ActionOutcome::Dictation::canceled;
    canceled.utteranceID = "U1";
    performer().completions[0](canceled);
    runMain();
    EXPECT_EQ(status(cluck), "Cluck · 80% · waiting for Quennivar");
    EXPECT_EQ(first->settled.back().result, "speech_canceled");
    EXPECT_EQ(first->settled.back().tag, (ClipTag{"Canceled speech", 1}));
    EXPECT_EQ(first->settled.back().utteranceID, "U1");
}

TEST_F(ControllerFinishing, AdmissionFailuresAndDispatchFailuresSayWhy) {
    struct Row {
        const char* what;
        bool journals;
        bool starts;
        std::string status;
        std::optional<std::string> settled;
    };
    const std::vector<Row> rows{
        {"ticket not saved", false, true, "Can't save action", std::nullopt},
        {"not started", true, false, "Cluck · 90% · Quennivar unavailable or sound expired", "speech_failed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        restart();
        chooseCue(cluck, RoviroSoundAction::cancelQuennivarUtterance, CursorCueStyle::pulse);
        performer().starts = row.starts;
        setSettings(cluck, acting(RoviroSoundAction::cancelQuennivarUtterance));
        auto ticket = ticketFor(cluck, 1000);
        ticket->beginRecords = row.journals;
        detect(cluck, 1000);
        runMain();
        EXPECT_EQ(status(cluck), row.status);
        EXPECT_EQ(ticket->settled.empty(), !row.settled);
        if (row.settled) {
            EXPECT_EQ(ticket->settled[0].result, *row.settled);
            EXPECT_EQ(cues().shown, (std::vector<CursorCueStyle>{CursorCueStyle::pending, CursorCueStyle::dismissX}));
        }
        EXPECT_TRUE(controller->actionAdmissions.empty());
    }
}

TEST_F(ControllerFinishing, ARequestThatExpiredBeforeItsTaskRanLeavesExpired) {
    build();
    setSettings(cluck, acting());
    auto ticket = ticketFor(cluck, 1000);
    detect(cluck, 1000);
    controller->roviroModelChangedAt = 999;  // the model was reloaded meanwhile
    runMain();
    ASSERT_EQ(ticket->settled.size(), 1u);
    EXPECT_EQ(ticket->settled[0].result, "expired");
    EXPECT_TRUE(performer().calls.empty());
    EXPECT_EQ(status(cluck), "Cluck · 90% · sent") << "expiry writes no status";
}

TEST_F(ControllerFinishing, ComponentActionsWaitForTheirCompoundOrItsRelease) {
    build();
    ShadowCompositeConfiguration configuration;
    configuration.definition.name = "cluck_hum";
    configuration.definition.components = {"cluck", "hum"};
    configuration.definition.pairWindowMs = {0, 400};
    controller->liveCompoundConfigurations = {configuration};
    setSettings(cluck, acting());
    detect(cluck, 1000);
    runMain();
    EXPECT_TRUE(performer().calls.empty());
    ASSERT_TRUE(controller->deferredCompoundActions.contains({"cluck", 1000}));
    EXPECT_DOUBLE_EQ(controller->deferredCompoundActions.at({"cluck", 1000}).deadline, 1000.4);
    EXPECT_EQ(status(cluck), "") << "a held action leaves the status as it was";

    auto held = controller->deferredCompoundActions.at({"cluck", 1000}).action;
    controller->deferredCompoundActions.clear();
    held(1000.6);
    runMain();
    ASSERT_EQ(performer().calls.size(), 1u);
    EXPECT_DOUBLE_EQ(performer().calls[0].deadline, 1001.6);
}

}  // namespace
}  // namespace controller_finishing_tests
}  // namespace burlix::detectiontest
