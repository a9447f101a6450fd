// The partner path of horse-call doubles on a headless controller: waits, playback, live and
// baseline rules, and the comparison of the two.
#include "DetectionFixture.h"

namespace burlix::detectiontest {
namespace controller_partner_tests {
namespace {

struct Tallied {
    BurlixController::PartnerOutcome outcome;
    std::string liveRule;
};

class ControllerPartner : public DetectionFixture {
public:
    BurlixController& start(bool live) {
        build();
        // Switching the rule and the settings resets the sequence at the current uptime; calls
        // come later.
        clock->setUptime(999.5);
        controller->partnerLookbackLive.set(live);
        RoviroSoundSettings horse = acting(RoviroSoundAction::enter, 2);
        horse.repeatCooldownSeconds = 1;
        setSettings(RoviroSound::horseCall, horse);
        controller->partnerComparisons.tally = [this](BurlixController::PartnerOutcome outcome,
                                                      const PartnerLookback::Report&, Clock::Date,
                                                      const std::string& liveRule, const PartnerLookbackSettings&) {
            tallied.push_back({outcome, liveRule});
        };
        controller->partnerComparisons.shadowDouble = [this](const RoviroSound&, Clock::Date, const json::Value& details) {
            shadowDoubles.push_back(details);
        };
        return *controller;
    }

    // The recogniser's report for the call at `at`, with a partner `offset` seconds away.
    void report(double at, std::optional<double> offset) {
        PartnerLookback::Report report;
        report.gate = 100;
        if (offset) {
            PartnerLookback::Partner partner{*offset, 0.9f, 100, true};
            (*offset < 0 ? report.before : report.after) = partner;
        }
        controller->handlePartnerReport(report, at, controller->audioCaptureGeneration, *controller->roviroModel);
    }

    std::vector<BurlixController::PartnerOutcome> outcomes() const {
        std::vector<BurlixController::PartnerOutcome> result;
        for (const Tallied& entry : tallied) result.push_back(entry.outcome);
        return result;
    }

    std::vector<Tallied> tallied;
    std::vector<json::Value> shadowDoubles;
};

using Outcome = BurlixController::PartnerOutcome;

TEST_F(ControllerPartner, LiveRuleActsOnceOnACallAndItsPartnerFrame) {
    start(true);
    detect(RoviroSound::horseCall, 1000);
    report(1000, 0.150);
    runMain();

    EXPECT_EQ(performer().calls.size(), 1u);
    ASSERT_EQ(clipWorker().filings.size(), 1u);
    EXPECT_EQ(clipWorker().filings[0].events, (std::vector<double>{1000, 1000 + 0.150}));
    EXPECT_EQ(controller->partnerSequence.completedCalls(), std::vector<double>{1000});
    // The recogniser was asked to judge past the partner's reach before the sequence moved.
    ASSERT_FALSE(native().judgedThrough.empty());
    EXPECT_GE(native().judgedThrough.back(), 1000 + 0.150 + 0.5);
    ASSERT_EQ(tallied.size(), 1u);
    EXPECT_EQ(tallied[0].outcome, Outcome::candidateOnly);
    EXPECT_EQ(tallied[0].liveRule, "lookback");
}

TEST_F(ControllerPartner, AWaitThatNeverAnswersOrOutlivesAPlaybackChangeActsOnNothing) {
    start(true);
    native().answersAtOnce = false;
    detect(RoviroSound::horseCall, 1000);
    report(1000, 0.150);
    runMain();
    EXPECT_TRUE(performer().calls.empty()) << "nothing moves before the recogniser answers";
    const std::int64_t epoch = controller->partnerEpoch;

    {
        // A clip starts playing while the waits are open.
        std::lock_guard guard(PlaybackGuard::lock());
        PlaybackGuard::stateLocked().generation += 1;
        PlaybackGuard::stateLocked().changedAt = 1000.2;
    }
    for (auto& answer : std::exchange(native().judging, {})) answer(true);
    runMain();
    EXPECT_EQ(controller->partnerEpoch, epoch + 1);
    EXPECT_TRUE(performer().calls.empty());
    EXPECT_TRUE(tallied.empty()) << "a wait from before the change compares nothing";
    EXPECT_TRUE(controller->partnerCalls.empty());
    EXPECT_TRUE(controller->countedCallTimes.empty());
    EXPECT_EQ(controller->partnerSequence.watermark(), 1000.2);
}

TEST_F(ControllerPartner, BaselineRuleCountsTheComparisonAndKeepsDisagreements) {
    start(false);
    detect(RoviroSound::horseCall, 1000);
    report(1000, 0.150);
    runMain();
    EXPECT_TRUE(performer().calls.empty()) << "one heard call does not act under the baseline rule";
    EXPECT_EQ(outcomes(), std::vector<Outcome>{Outcome::candidateOnly});
    EXPECT_EQ(tallied[0].liveRule, "baseline");
    ASSERT_EQ(shadowDoubles.size(), 1u);
    const json::Value& details = shadowDoubles[0];
    EXPECT_EQ(details["side"], "candidate");
    EXPECT_EQ(details["rule"], "lookback");
    EXPECT_EQ(details["liveRule"], "baseline");
    EXPECT_EQ(details["baseline"], false);
    EXPECT_EQ(details["candidate"], true);
    ASSERT_EQ(details["candidateEvents"].size(), 2u);
    EXPECT_NEAR(details["candidateEvents"][1].get<double>(), 150, 1e-6);
    EXPECT_TRUE(details["before"].is_null());
    EXPECT_EQ(details["after"]["offsetMs"], 150);
    EXPECT_EQ(details["partner"], details["after"]);

    // Two heard calls: both rules agree, which is only counted.
    clock->setUptime(1010);
    detect(RoviroSound::horseCall, 1010);
    detect(RoviroSound::horseCall, 1010.3);
    report(1010, std::nullopt);
    report(1010.3, std::nullopt);
    runMain();
    EXPECT_EQ(outcomes(), (std::vector<Outcome>{Outcome::candidateOnly, Outcome::both, Outcome::both}));
    EXPECT_EQ(shadowDoubles.size(), 1u);
}

TEST_F(ControllerPartner, AReportWhoseWaitTimedOutIsUnsettledBeforeTheComparison) {
    start(false);
    native().judged = false;
    detect(RoviroSound::horseCall, 1000);
    report(1000, 0.150);
    runMain();
    EXPECT_EQ(outcomes(), (std::vector<Outcome>{Outcome::unsettled, Outcome::candidateOnly}));
}

TEST_F(ControllerPartner, ReportsOfAnotherCaptureModelOrDuringPlaybackAreDropped) {
    start(false);
    detect(RoviroSound::horseCall, 1000);
    PartnerLookback::Report stale;
    stale.after = PartnerLookback::Partner{0.15, 0.9f, 100, true};
    stale.gate = 100;
    controller->handlePartnerReport(stale, 1000, controller->audioCaptureGeneration + 1, *controller->roviroModel);
    controller->handlePartnerReport(stale, 1000, controller->audioCaptureGeneration,
                                    *controller->roviroModel == RoviroModelChoice::expanded ? RoviroModelChoice::standard
                                                                                            : RoviroModelChoice::expanded);
    runMain();
    EXPECT_TRUE(tallied.empty());
    EXPECT_TRUE(controller->partnerSequence.completedCalls().empty());
}

TEST_F(ControllerPartner, LiveRuleRecordsACallInTheCooldownAsIgnored) {
    start(true);
    detect(RoviroSound::horseCall, 1000);
    detect(RoviroSound::horseCall, 1000.3);
    detect(RoviroSound::horseCall, 1000.6);
    runMain();
    EXPECT_EQ(performer().calls.size(), 1u);
    const auto ignored = std::find_if(journal().history.begin(), journal().history.end(),
                                      [](const DetectionRecordFields& record) { return record.outcome == "ignored"; });
    ASSERT_NE(ignored, journal().history.end());
    EXPECT_EQ(ignored->reason, "repeat cooldown");
}

TEST_F(ControllerPartner, PartnerFramesInPlaybackRecordingOrSpeechDoNotCount) {
    start(false);
    RoviroSoundSettings horse = acting(RoviroSoundAction::enter, 2);
    horse.repeatCooldownSeconds = 1;
    setSettings(RoviroSound::horseCall, horse);
    {
        std::lock_guard guard(recorder().lock);
        recorder().state.intervals.push_back({1000.1, 1000.2});
    }
    const auto allowed = controller->partnerPredicate();
    EXPECT_TRUE(allowed(1000.05));
    EXPECT_FALSE(allowed(1000.15));
    EXPECT_FALSE(allowed(1000.2)) << "recorder bounds are included";
    {
        std::lock_guard guard(PlaybackGuard::lock());
        PlaybackGuard::stateLocked().intervals.push_back({1000.3, 1000.4, std::nullopt});
    }
    const auto afterPlayback = controller->partnerPredicate();
    EXPECT_FALSE(afterPlayback(1000.3));
    EXPECT_TRUE(afterPlayback(1000.4)) << "playback ends are open";
}

}  // namespace
}  // namespace controller_partner_tests
}  // namespace burlix::detectiontest
