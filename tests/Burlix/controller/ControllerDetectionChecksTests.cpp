// The ordered checks of a recognised sound: which check refuses it, with what card reason,
// record, status and clip release; the cutoff flags; the echo decision; horse-call doubles.
#include <cmath>
#include <limits>

#include "DetectionFixture.h"

namespace burlix::detectiontest {
namespace controller_detection_checks_tests {
namespace {

class ControllerDetectionChecks : public DetectionFixture {};

const RoviroSound& cluck = RoviroSound::cluck;
using Releases = std::vector<std::pair<std::string, std::vector<double>>>;

TEST_F(ControllerDetectionChecks, TheFirstRefusingCheckDecidesCardRecordStatusAndRelease) {
    using Arrange = std::function<void(ControllerDetectionChecks&, RoviroSoundSettings&)>;
    struct Row {
        const char* what;
        Arrange arrange;
        float confidence = 0.9f;
        float power = 100;
        std::optional<RoviroModelChoice> model;
        std::string cardReason;
        std::optional<std::string> outcome;  // none: no record at all
        std::string reason;
        bool history = false;
        std::string statusText;
    };
    const std::string inactive = "sound off, model unavailable or switching, or invalid values";
    const Arrange nothing = [](ControllerDetectionChecks&, RoviroSoundSettings&) {};
    const std::vector<Row> rows{
        {"model changed", nothing, 0.9f, 100, RoviroModelChoice::standard, "diagnostic sound or model changed", std::nullopt,
         "", false, ""},
        {"sound off", [](auto&, RoviroSoundSettings& s) { s.enabled = false; }, 0.9f, 100, {}, "sound inactive", "inactive",
         inactive, false, ""},
        {"confidence above 1", nothing, 1.2f, 100, {}, "sound inactive", "inactive", inactive, false, ""},
        {"power NaN", nothing, 0.9f, std::numeric_limits<float>::quiet_NaN(), {}, "sound inactive", "inactive", inactive, false, ""},
        {"negative power", nothing, 0.9f, -1, {}, "sound inactive", "inactive", inactive, false, ""},
        {"model unavailable", [](auto& f, auto&) { f.controller->isNativeRoviroUnavailable = true; }, 0.9f, 100, {},
         "sound inactive", "inactive", inactive, false, ""},
        {"before the model change", [](auto& f, auto&) { f.controller->roviroModelChangedAt = 1e9; }, 0.9f, 100, {},
         "sound inactive", "inactive", inactive, false, ""},
        {"speech heard by the dictation app",
         [](auto& f, RoviroSoundSettings& s) {
             f.speech().speaking = true;
             s.blockedBy = RoviroSoundSet{RoviroSound::speech};
             s.speechGate = "silero";
         },
         0.9f, 100, {}, "speech (Silero)", "blocked", "speech (Silero)", true, "Cluck · blocked by Quennivar speech"},
        {"below cutoff", nothing, 0.3f, 100, {}, "below cutoff", "rejected", "below confidence cutoff", false, ""},
        {"recorder recording", [](auto& f, auto&) { f.recorder().state.update(true, 1); }, 0.9f, 100, {},
         "Roviro recorder recording", "paused", "Roviro recorder recording", true,
         "Cluck · paused while the Roviro recorder records"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        restart();
        RoviroSoundSettings settings = acting();
        row.arrange(*this, settings);
        setSettings(cluck, settings);
        const double t = 1000.25;
        auto ticket = ticketFor(cluck, t);
        detect(cluck, t, row.confidence, row.power, row.model);
        runMain();

        ASSERT_FALSE(ticket->dispositions.empty());
        EXPECT_EQ(ticket->dispositions.back(), std::make_pair(false, std::optional<std::string>(row.cardReason)));
        std::vector<DetectionRecordFields> records = ticket->records;
        records.insert(records.end(), journal().triggers.begin(), journal().triggers.end());
        if (!row.outcome) {
            EXPECT_TRUE(records.empty());
        } else {
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].outcome, *row.outcome);
            EXPECT_EQ(records[0].reason, row.reason);
            // History records go to the ticket; the others only to the trigger log, with an id.
            EXPECT_EQ(ticket->records.size(), row.history ? 1u : 0u);
            EXPECT_EQ(records[0].detectionID.has_value(), !row.history);
        }
        EXPECT_EQ(clipWorker().releases, (Releases{{"cluck", {t}}}));
        EXPECT_EQ(status(cluck), row.statusText);
        EXPECT_TRUE(performer().calls.empty());
        EXPECT_EQ(completions(), 1);
    }
}

TEST_F(ControllerDetectionChecks, CutoffFlagsNameConfidenceBeforePowerAndSkipCompoundCompletions) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Row {
        const char* what;
        float confidence, power, confidenceCutoff, powerCutoff;
        bool compound;
        std::optional<std::string> rejection;  // none: accepted
    };
    const std::vector<Row> rows{
        {"both below", 0.7f, 10, 0.8f, 20, false, "below confidence and power cutoff"},
        {"power only", 0.9f, 10, 0.8f, 20, false, "below power cutoff"},
        {"exactly one with threshold one", 1.0f, 0, 1.0f, 0, false, std::nullopt},
        {"zero with zero, negative zero power", 0.0f, -0.0f, 0.0f, -0.0f, false, std::nullopt},
        {"threshold above one refuses", 0.99f, 100, 1.5f, 20, false, "below confidence cutoff"},
        {"threshold above one, compound completion", 0.99f, 100, 1.5f, 20, true, std::nullopt},
        {"power threshold NaN", 0.9f, 100, 0.5f, nan, false, "below power cutoff"},
        {"power threshold negative", 0.9f, 100, 0.5f, -1, false, "below power cutoff"},
        {"power has no upper bound", 0.9f, 2e9f, 0.5f, 1e9f, false, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        restart();
        RoviroSoundSettings settings = acting();
        settings.confidence = row.confidenceCutoff;
        settings.power = row.powerCutoff;
        setSettings(cluck, settings);
        auto ticket = ticketFor(cluck, 1000);
        detect(cluck, 1000, row.confidence, row.power, std::nullopt, row.compound ? std::optional<double>(1000.2) : std::nullopt);
        runMain();
        if (row.rejection) {
            ASSERT_EQ(journal().triggers.size(), 1u);
            EXPECT_EQ(journal().triggers[0].outcome, "rejected");
            EXPECT_EQ(journal().triggers[0].reason, *row.rejection);
            EXPECT_EQ(ticket->dispositions.back().second, "below cutoff");
        } else {
            ASSERT_EQ(ticket->records.size(), 1u);
            EXPECT_EQ(ticket->records[0].outcome, "accepted");
        }
    }
}

TEST_F(ControllerDetectionChecks, EchoDecisionComesFirstAndTheCompletionRunsOnce) {
    struct Row {
        const char* what;
        bool ignore;
        bool dropController;
        bool handled;
    };
    for (const Row& row : {Row{"not an echo", false, false, true}, Row{"an echo", true, false, false},
                           Row{"controller gone", false, true, false}}) {
        SCOPED_TRACE(row.what);
        restart();
        echo().active = true;
        setSettings(cluck, acting());
        auto ticket = ticketFor(cluck, 1000);
        detect(cluck, 1000);
        runMain();
        EXPECT_TRUE(ticket->dispositions.empty());
        EXPECT_EQ(completions(), 0);
        ASSERT_EQ(echo().pending.size(), 1u);
        if (row.dropController) controller.reset();
        echo().pending[0](row.ignore);  // as from the echo guard's queue
        runMain();
        EXPECT_EQ(completions(), 1);
        EXPECT_EQ(ticket->records.size(), row.handled ? 1u : 0u);
        EXPECT_EQ(ticket->dispositions.empty(), !row.handled);
        EXPECT_TRUE(clipWorker().releases.empty() || row.handled) << "an echo leaves its clip alone";
        // The re-entry does not ask the echo guard again.
        EXPECT_EQ(echo().pending.size(), 1u);
    }
}

TEST_F(ControllerDetectionChecks, SingleCallsFinishAtOnceAndReleaseTheirClip) {
    for (std::int64_t calls : {0, 1}) {
        restart();
        setSettings(cluck, acting(RoviroSoundAction::enter, calls));
        detect(cluck, 1000);
        runMain();
        EXPECT_EQ(performer().calls.size(), 1u) << calls;
        EXPECT_EQ(clipWorker().releases.size(), 1u) << calls;
    }
}

TEST_F(ControllerDetectionChecks, HorseCallDoublesKeepThirtySecondsOfCalls) {
    build();
    setSettings(RoviroSound::horseCall, acting(RoviroSoundAction::enter, 2));
    detect(RoviroSound::horseCall, 1000);
    detect(RoviroSound::horseCall, 1000.3);
    EXPECT_EQ(controller->completedCallTimes, (std::vector<double>{1000, 1000.3}));
    EXPECT_TRUE(controller->baselinePendingCalls.empty());
    EXPECT_EQ(controller->countedCallTimes, (std::vector<double>{1000, 1000.3}));
    EXPECT_EQ(controller->partnerCalls.size(), 2u);

    detect(RoviroSound::horseCall, 1030);  // exactly 30 s after the first: it stays
    EXPECT_EQ(controller->countedCallTimes.front(), 1000);
    EXPECT_EQ(controller->baselinePendingCalls, std::vector<double>{1030});
    detect(RoviroSound::horseCall, 1030.001);  // 30.001 s after the first
    EXPECT_EQ(controller->countedCallTimes.front(), 1000.3);
    EXPECT_FALSE(controller->partnerCalls.contains(1000));
    EXPECT_TRUE(controller->partnerCalls.contains(1000.3));
}

TEST_F(ControllerDetectionChecks, LivePartnerRuleLeavesDoublesToThePartnerPath) {
    build();
    controller->partnerLookbackLive.set(true);
    setSettings(RoviroSound::horseCall, acting(RoviroSoundAction::enter, 2));
    detect(RoviroSound::horseCall, 1000);
    {
        // A clip playing back at the second call: it is not handed over and its clip goes.
        std::lock_guard guard(PlaybackGuard::lock());
        PlaybackGuard::stateLocked().intervals.push_back({1000.2, 1000.4, std::nullopt});
    }
    detect(RoviroSound::horseCall, 1000.3);
    runMain();
    EXPECT_TRUE(performer().calls.empty());
    EXPECT_TRUE(journal().history.empty());
    EXPECT_EQ(controller->partnerCalls.size(), 1u);
    EXPECT_EQ(clipWorker().releases, (Releases{{"horse_call", {1000.3}}}));
    EXPECT_EQ(completions(), 2);
}

}  // namespace
}  // namespace controller_detection_checks_tests
}  // namespace burlix::detectiontest
