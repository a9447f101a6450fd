#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "IntakeFixture.h"

namespace burlix {
namespace template_pop_intake_tests {
namespace {

using test::IntakeTest;

class TemplatePopIntakeTest : public IntakeTest {
public:
    // The native model's veto: answered at once for a threshold ≤ 0, otherwise held until the
    // test answers it (as the native worker's queue would, later).
    std::vector<std::pair<float, std::function<void(std::optional<std::string>)>>> vetoQuestions;
    int vetoesAnsweredAtOnce = 0;
    bool echoes = false;

    TemplatePopCallback intake() {
        Intake::TemplatePopWiring wiring;
        wiring.controller = controller;
        wiring.timingTracker = tracker;
        wiring.eventBridge = bridge;
        wiring.echo = [this](const std::string& label, double) { return label == "pop" && echoes; };
        wiring.veto = [this](double, float threshold, std::function<void(std::optional<std::string>)> done) {
            if (threshold <= 0) {
                ++vetoesAnsweredAtOnce;
                return done(std::nullopt);
            }
            vetoQuestions.emplace_back(threshold, std::move(done));
        };
        wiring.worker = worker;
        wiring.tickets = tickets;
        wiring.journal = &journal;
        wiring.comparisons = comparisons;
        wiring.clock = clock.get();
        return Intake::makeTemplatePopIntake(std::move(wiring));
    }

    void TearDown() override {
        vetoQuestions.clear();
        IntakeTest::TearDown();
    }

    static PopDetection pop(float powerDBFS = -20, float distance = 0.3f, float vetoThreshold = 0) {
        return PopDetection{distance, powerDBFS, 10, vetoThreshold};
    }

    void requireCalls(int calls) {
        RoviroSoundSettings settings = RoviroSoundSettings::defaults(RoviroSound::pop);
        settings.requiredCalls = calls;
        bridge->updateSequenceSettings(settings, 0.12);
    }
};

struct ResultCase {
    const char* name;
    std::function<void(TemplatePopIntakeTest&)> arrange;
    int clicks;
    std::string reason;
    bool clip;
    std::string outcome;
    std::int64_t counted;
    std::vector<std::string> mainCalls;
    bool offered;
    std::string status;
};

void PrintTo(const ResultCase& c, std::ostream* out) { *out << c.name; }

class TemplatePopResultTest : public TemplatePopIntakeTest, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(TemplatePopResultTest, LeavesItsTicketClipRecordAndCounters) {
    const ResultCase& c = GetParam();
    c.arrange(*this);
    const std::string statusBefore = *controller->status;

    intake()(pop(), 999.5);
    EXPECT_EQ(clicks, c.clicks);
    ASSERT_EQ(tickets->opened.size(), 1u);
    auto& ticket = *tickets->opened[0];
    EXPECT_EQ(ticket.ticketModel, "korvath");
    EXPECT_EQ(ticket.ticketModelName, "korvath");
    EXPECT_EQ(ticket.reasons, std::vector<std::string>{c.reason});
    ASSERT_EQ(worker->captures.size(), c.clip ? 1u : 0u);
    EXPECT_EQ(comparisons->admitting, c.clip ? 1 : 0) << "raised only on the capture path";
    if (c.clip) {
        const ClipRequest& request = worker->captures[0];
        EXPECT_EQ(request.source, PopEventSource::native);
        EXPECT_EQ(request.detectionID, ticket.id());
        EXPECT_EQ(request.triggerUptime, 999.5);
        EXPECT_EQ(request.model, "korvath");
        EXPECT_EQ(request.modelName, "korvath");
        EXPECT_EQ(request.distance, 0.3f);
        EXPECT_EQ(request.powerDBFS, -20.0f);
        EXPECT_TRUE(request.awaitsRoviro);
        EXPECT_FALSE(request.held || request.holdsForSequence || request.sound || request.detectorName);
        EXPECT_FALSE(request.pairedRoviro) << "no native report was paired";
        main->runUntilIdle();
        EXPECT_TRUE(journal.triggerRecords.empty()) << "the record waits for the clip";
        worker->finish(0, "/clips/pop.flac");
    }
    EXPECT_EQ(ticket.completions, 1);
    main->runUntilIdle();
    ASSERT_EQ(journal.triggerRecords.size(), 1u);
    const DetectionRecordFields& record = journal.triggerRecords[0];
    EXPECT_EQ(record.outcome, c.outcome);
    EXPECT_EQ(record.detectionID, ticket.id());
    EXPECT_EQ(record.model, "korvath");
    EXPECT_FALSE(record.reason);
    EXPECT_NEAR(record.power, std::pow(10.0, -1.0) * 32768.0, 0.01);
    EXPECT_EQ(record.clipPath, c.clip ? std::optional<std::string>("/clips/pop.flac") : std::nullopt);
    EXPECT_TRUE(journal.history.empty()) << "a template pop keeps no history of its own";

    EXPECT_EQ(comparisons->admitting, 0);
    EXPECT_EQ(comparisons->recorded.size(), c.clip ? 1u : 0u);
    EXPECT_TRUE(controller->detectionTickets.contains(DetectionKey{"pop", 999.5}));
    EXPECT_EQ(*controller->detectionCount, c.counted);
    EXPECT_EQ(controller->lastDistance.value(), 0.3f);
    EXPECT_EQ(controller->recentSignals->size(), 1u);
    EXPECT_EQ(services->calls, c.mainCalls);
    EXPECT_EQ(ticket.reasons.size() > 1, c.offered) << "the review card decides the final disposition";
    EXPECT_EQ(*controller->status, c.status.empty() ? statusBefore : c.status);
}

INSTANTIATE_TEST_SUITE_P(
    BridgeResults, TemplatePopResultTest,
    ::testing::Values(
        ResultCase{"clicked", [](auto&) {}, 1, "awaiting pop card policy", true, "accepted", 1,
                   {"ripple native"}, true, ""},
        ResultCase{"typing", [](auto& self) { self.suppression = PopSuppression::of(PopSuppression::Kind::typing); }, 0,
                   "pop suppressed", false, "suppressed", 0, {}, false, ""},
        ResultCase{"speech", [](auto& self) { self.suppression = PopSuppression::of(PopSuppression::Kind::speech); }, 0,
                   "pop suppressed", false, "suppressed", 0, {}, false, ""},
        ResultCase{"meeting", [](auto& self) { self.suppression = PopSuppression::of(PopSuppression::Kind::meeting); }, 0,
                   "pop suppressed", false, "suppressed", 0, {}, false, ""},
        ResultCase{"echo", [](auto& self) { self.echoes = true; }, 0, "pop suppressed", false, "suppressed", 0, {}, false, ""},
        ResultCase{"sequenceProgress", [](auto& self) { self.requireCalls(2); }, 0, "pop sequence progress", true,
                   "suppressed", 1, {}, false, ""},
        ResultCase{"clickFailed", [](auto& self) { self.clickSucceeds = false; }, 1, "click failed", true, "suppressed", 1,
                   {}, false, std::string(ControllerPermissions::cannotClick)}),
    [](const ::testing::TestParamInfo<ResultCase>& caseInfo) { return std::string(caseInfo.param.name); });

TEST_F(TemplatePopIntakeTest, VetoHoldsTheClickButStillCapturesTheClip) {
    auto take = intake();
    take(pop(-20, 0.3f, 0.6f), 999.5);
    ASSERT_EQ(vetoQuestions.size(), 1u);
    EXPECT_EQ(vetoQuestions[0].first, 0.6f);
    EXPECT_TRUE(tickets->opened.empty()) << "nothing is decided before the answer";

    vetoQuestions[0].second("background 0.82");
    EXPECT_EQ(clicks, 0);
    ASSERT_EQ(tickets->opened.size(), 1u);
    EXPECT_EQ(tickets->opened[0]->reasons, std::vector<std::string>{"background 0.82"});
    ASSERT_EQ(worker->captures.size(), 1u);
    worker->finish(0, std::nullopt);
    main->runUntilIdle();
    ASSERT_EQ(journal.triggerRecords.size(), 1u);
    EXPECT_EQ(journal.triggerRecords[0].outcome, "suppressed");
    EXPECT_EQ(journal.triggerRecords[0].reason, "background 0.82");
    EXPECT_FALSE(journal.triggerRecords[0].clipPath) << "a dropped request has no clip path";
    EXPECT_EQ(*controller->detectionCount, 0);

    // With a threshold of 0 the question is answered at once and the pop clicks.
    take(pop(-20, 0.3f, 0), 1000);
    EXPECT_EQ(vetoesAnsweredAtOnce, 1);
    EXPECT_EQ(clicks, 1);
}

TEST_F(TemplatePopIntakeTest, PlaybackNowOrAtTheTriggerLeavesNothing) {
    auto take = intake();
    playBack(999.0, 0.2);  // 999.0 ... 999.6 with the tail
    take(pop(), 999.3);
    clock->advanceTo(1000.2);
    playBack(1000.0, 1.0);  // playing now
    take(pop(), 980);
    main->runUntilIdle();
    EXPECT_TRUE(tickets->opened.empty());
    EXPECT_TRUE(worker->captures.empty());
    EXPECT_TRUE(journal.triggerRecords.empty());
    EXPECT_EQ(clicks, 0);
    EXPECT_EQ(*controller->detectionCount, 0);
    EXPECT_TRUE(tracker->waiting(PopEventSource::native).empty()) << "not even paired";
}

TEST_F(TemplatePopIntakeTest, APopWithoutTriggerTimeIsDatedWhenTheCallbackRuns) {
    clock->advanceTo(1003.25);
    intake()(pop(), std::nullopt);
    ASSERT_EQ(worker->captures.size(), 1u);
    EXPECT_EQ(worker->captures[0].triggerUptime, 1003.25);
}

TEST_F(TemplatePopIntakeTest, PairedPopsAverageTheirTimingAndTheLastTwelveSignalsStay) {
    auto take = intake();
    // Two pops, each heard by the native recogniser first: 20 ms, then 40 ms earlier.
    tracker->submit(PopEventSource::roviro, 999.0);
    take(pop(-10), 999.02);
    tracker->submit(PopEventSource::roviro, 999.5);
    take(pop(-11), 999.54);
    ASSERT_EQ(worker->captures.size(), 2u);
    ASSERT_TRUE(worker->captures[0].pairedRoviro);
    EXPECT_EQ(*worker->captures[0].pairedRoviro, PairedRoviroInfo{}) << "an empty pairing, every field absent";
    for (int index = 0; index < 11; ++index) take(pop(static_cast<float>(-20 - index)), 1000.0 + index);
    main->runUntilIdle();

    EXPECT_EQ(controller->recognizerTimingSummary->pairCount, 2);
    EXPECT_NEAR(*controller->recognizerTimingSummary->averageKorvathMinusRoviroMilliseconds, 30, 1e-6);
    ASSERT_EQ(controller->recentSignals->size(), 12u);
    EXPECT_EQ(controller->recentSignals->front().powerDBFS, -11.0f) << "the oldest of 13 is gone";
    EXPECT_EQ(controller->recentSignals->back().powerDBFS, -30.0f);
}

TEST_F(TemplatePopIntakeTest, AGoneControllerStillClicksCapturesAndRecords) {
    auto take = intake();
    controller.reset();
    take(pop(), 999.5);
    EXPECT_EQ(clicks, 1);
    ASSERT_EQ(worker->captures.size(), 1u);
    worker->finish(0, "/clips/a.flac");
    main->runUntilIdle();
    EXPECT_EQ(journal.triggerRecords.size(), 1u);
    EXPECT_EQ(comparisons->admitting, 0) << "the admission is lowered without a controller";
    EXPECT_TRUE(comparisons->recorded.empty());
    EXPECT_TRUE(services->calls.empty());
}

TEST_F(TemplatePopIntakeTest, ATriggerTimeThatIsNotANumberLeavesNothing) {
    intake()(pop(), std::nan(""));
    main->runUntilIdle();
    EXPECT_TRUE(tickets->opened.empty());
    EXPECT_EQ(clicks, 0);
}

}  // namespace
}  // namespace template_pop_intake_tests
}  // namespace burlix
