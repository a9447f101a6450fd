// Verdict offers: when a finished sound is offered, what its card shows, why it is not, and
// the book of call sequences with lone calls.
#include "DetectionFixture.h"
#include "Burlix/review/DetectionBarrier.h"
#include "Burlix/controller/DetectionBarrierHandle.h"
#include "Platform/Log.h"

namespace burlix::detectiontest {
namespace controller_verdicts_tests {
namespace {

class ControllerVerdicts : public DetectionFixture {
public:
    // Dates are made from uptimes at different moments: equal to the microsecond.
    static bool sameDate(Clock::Date a, Clock::Date b) { return std::chrono::abs(a - b) < std::chrono::microseconds(1); }
    // The fields logged for the call at uptime `at`, merged in order.
    json::Value fieldsAt(double at) {
        json::Value merged = json::Value::object();
        for (const auto& entry : journal().sequences) {
            if (!sameDate(entry.at, controller->dateOf(at))) continue;
            for (const auto& [key, value] : entry.fields.items()) merged[key] = value;
        }
        return merged;
    }
    using Buttons = std::vector<std::string>;
    const Buttons falseDoubleSet{"false_double", "true_positive", "false_positive", "unsure"};
    const Buttons missedDoubleSet{"true_positive", "missed_double", "false_positive", "unsure"};
    const Buttons defaultSet{"true_positive", "unsure", "false_positive"};
};

const RoviroSound& cluck = RoviroSound::cluck;

TEST_F(ControllerVerdicts, ADoubleGivesOneCardAtItsSecondCall) {
    build();
    setSettings(cluck, acting(RoviroSoundAction::enter, 2));
    auto first = ticketFor(cluck, 1000);
    auto second = ticketFor(cluck, 1000.3);
    detect(cluck, 1000);
    EXPECT_EQ(first->dispositions.back(), std::make_pair(false, std::optional<std::string>("awaiting sequence")));
    EXPECT_TRUE(cards().pushed.empty());
    detect(cluck, 1000.3);
    advance(2);  // the disarmed lone-call wait does nothing

    ASSERT_EQ(cards().pushed.size(), 1u);
    const VerdictCard& card = cards().pushed[0];
    EXPECT_EQ(card.timing, "300 ms");
    EXPECT_EQ(card.calls, 2);
    EXPECT_EQ(card.buttons, falseDoubleSet);
    ASSERT_TRUE(card.sequenceDetections);
    ASSERT_EQ(card.sequenceDetections->size(), 2u);
    EXPECT_TRUE(sameDate((*card.sequenceDetections)[0], controller->dateOf(1000)));
    EXPECT_TRUE(sameDate((*card.sequenceDetections)[1], controller->dateOf(1000.3)));
    EXPECT_EQ(card.detectionID, second->id());
    ASSERT_TRUE(card.sequenceIdentities);
    EXPECT_EQ((*card.sequenceIdentities)[0].detectionID, first->id());
    EXPECT_EQ(card.idleSeconds, 7.5);
    EXPECT_EQ(first->dispositions.back(), std::make_pair(true, std::optional<std::string>()));
    EXPECT_EQ(second->dispositions.back(), std::make_pair(true, std::optional<std::string>()));

    for (auto [at, position] : {std::pair{1000.0, 1}, std::pair{1000.3, 2}}) {
        json::Value fields = fieldsAt(at);
        EXPECT_EQ(fields["position"], position);
        EXPECT_EQ(fields["of"], 2);
        EXPECT_EQ(fields["outcome"], "completed");
        EXPECT_EQ(fields["gap"], 0.3);
    }
    ASSERT_EQ(clipWorker().filings.size(), 1u);
    EXPECT_EQ(clipWorker().filings[0].calls, (std::vector<double>{1000, 1000.3}));
    EXPECT_TRUE(journal().sequences.size() == 2u) << "no lone call was logged";
}

TEST_F(ControllerVerdicts, AFirstCallAloneIsDeclaredLoneOnceTheRecogniserCaughtUp) {
    struct Row {
        const char* what;
        RoviroSound sound;
        bool caughtUp;
        bool card;
    };
    for (const Row& row : {Row{"cluck", cluck, true, true}, Row{"horse call without note", RoviroSound::horseCall, true, false},
                           Row{"behind", cluck, false, true}}) {
        SCOPED_TRACE(row.what);
        restart();
        const double t = clock->uptime();
        native().judged = row.caughtUp;
        setSettings(row.sound, acting(RoviroSoundAction::enter, 2));
        auto ticket = ticketFor(row.sound, t);
        Log::Capture capture;
        detect(row.sound, t);
        // A horse call's partner path waits for the recogniser too; only the lone wait counts here.
        const auto loneWaits = [&] {
            return std::count_if(native().judgedThrough.begin(), native().judgedThrough.end(),
                                 [&](double through) { return std::abs(through - (t + 0.85)) < 1e-6; });
        };
        advance(0.84);
        EXPECT_EQ(loneWaits(), 0) << "the wait ends window + 0.05 s after the call";
        advance(0.02);
        EXPECT_EQ(loneWaits(), 1);

        json::Value fields = fieldsAt(t);
        EXPECT_EQ(fields["outcome"], "lone");
        EXPECT_EQ(fields.contains("loneAfterTimeout"), !row.caughtUp);
        EXPECT_EQ(clipWorker().releases.back(), (std::pair<std::string, std::vector<double>>{row.sound.rawValue(), {t}}));
        if (row.card) {
            ASSERT_EQ(cards().pushed.size(), 1u);
            EXPECT_EQ(cards().pushed[0].calls, 1);
            EXPECT_EQ(cards().pushed[0].buttons, missedDoubleSet);
        } else {
            EXPECT_TRUE(cards().pushed.empty());
            EXPECT_EQ(ticket->dispositions.back().second, "lone call");
            EXPECT_EQ(clipWorker().loneHorseCalls, std::vector<double>{t});
        }
        const auto lines = capture.lines();
        const bool loggedTimeout = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line == "[Burlix] cluck lone after a timeout: the recognizer or controller was still behind after 2 s";
        });
        EXPECT_EQ(loggedTimeout, !row.caughtUp);
    }
}

// With the program's own barrier: a call is declared lone only once every detection already
// sent to the main actor has been handled, or after the barrier's second has run out.
TEST_F(ControllerVerdicts, ALoneCallWaitsForTheDetectionsStillBeingHandled) {
    for (const bool handled : {true, false}) {
        SCOPED_TRACE(handled ? "the detection in flight is handled" : "it never is");
        const auto barrier = std::make_shared<DetectionBarrier>();
        DetectionBarrierHandle handle(barrier);
        detectionBarrier = &handle;
        restart();
        setSettings(cluck, acting(RoviroSoundAction::enter, 2));
        const double t = clock->uptime();
        const std::int64_t inFlight = barrier->nextSequence();
        detect(cluck, t);
        advance(0.9);  // the recogniser has judged the audio after the call
        ASSERT_EQ(native().judgedThrough.size(), 1u);
        EXPECT_FALSE(fieldsAt(t).contains("outcome")) << "a detection sent before is still being handled";
        EXPECT_TRUE(cards().pushed.empty());

        if (handled) {
            barrier->noteHandled(inFlight);
            runMain();
        } else {
            advance(DetectionBarrier::handledTimeoutSeconds);
        }
        const json::Value fields = fieldsAt(t);
        EXPECT_EQ(fields["outcome"], "lone");
        EXPECT_EQ(fields.contains("loneAfterTimeout"), !handled);
        EXPECT_EQ(cards().pushed.size(), 1u);
        controller.reset();
        detectionBarrier = nullptr;
    }
}

TEST_F(ControllerVerdicts, ASecondCallWhileTheWaitIsJudgingCancelsItsEffect) {
    build();
    native().answersAtOnce = false;
    setSettings(cluck, acting(RoviroSoundAction::enter, 2));
    detect(cluck, 1000);
    advance(0.9);
    ASSERT_EQ(native().judging.size(), 1u);
    detect(cluck, 1000.86);  // too late for the window: a new first call
    native().judging[0](true);
    runMain();
    // The old sequence was closed by the new first call, the late wait changes nothing more.
    ASSERT_TRUE(controller->pendingSequences.contains(cluck));
    EXPECT_EQ(controller->pendingSequences.at(cluck).calls, std::vector<double>{1000.86});
    EXPECT_TRUE(controller->pendingLoneCall.contains(cluck));
    EXPECT_EQ(fieldsAt(1000)["lateCallAfter"], 0.86);
}

TEST_F(ControllerVerdicts, AThreeCallSequenceStoppingAtTwoOffersItsProgress) {
    build();
    setSettings(cluck, acting(RoviroSoundAction::enter, 3));
    detect(cluck, 1000);
    detect(cluck, 1000.3);
    advance(2);
    ASSERT_EQ(cards().pushed.size(), 1u);
    EXPECT_EQ(cards().pushed[0].progress, "2 of 3");
    EXPECT_EQ(cards().pushed[0].buttons, defaultSet);
    EXPECT_EQ(fieldsAt(1000.3)["outcome"], "incomplete");
    EXPECT_EQ(fieldsAt(1000.3)["position"], 2);
}

TEST_F(ControllerVerdicts, HeldSoundsAreOfferedOnReleaseWithTheirHeldTime) {
    struct Row {
        std::optional<double> releasedAfter;
        std::optional<std::string> timing;
    };
    for (const Row& row : {Row{0.45, "held 450 ms"}, Row{1.5, "held 1.5 s"}, Row{std::nullopt, std::nullopt}}) {
        restart();
        const double t = clock->uptime();
        setSettings(RoviroSound::hum, acting());
        auto ticket = ticketFor(RoviroSound::hum, t);
        detect(RoviroSound::hum, t);
        EXPECT_EQ(ticket->dispositions.back().second, "awaiting held release");
        if (row.releasedAfter) {
            controller->handleRoviroSoundActivity({RoviroSound::hum, 0, false}, t + *row.releasedAfter,
                                                  RoviroModelChoice::expanded);
            EXPECT_EQ(clipWorker().heldEnds, std::vector<std::string>{"hum"});
        } else {
            advance(14.9);
            EXPECT_TRUE(cards().pushed.empty());
            advance(0.2);
        }
        ASSERT_EQ(cards().pushed.size(), 1u);
        EXPECT_EQ(cards().pushed[0].timing, row.timing);
        advance(20);
        EXPECT_EQ(cards().pushed.size(), 1u) << "offered once";
    }
}

TEST_F(ControllerVerdicts, AHeldCardStillWaitingAtShutdownIsOfferedOnceThen) {
    build();
    const double t = clock->uptime();
    setSettings(RoviroSound::hum, acting());
    detect(RoviroSound::hum, t);
    ASSERT_TRUE(cards().pushed.empty());
    controller->finishShutdownCaptures();
    advance(0.1);
    ASSERT_EQ(cards().pushed.size(), 1u);
    EXPECT_EQ(cards().pushed[0].timing, std::nullopt) << "no release, so no held time";
    EXPECT_TRUE(controller->pendingHeldCards.empty());
    controller->finishShutdownCaptures();
    advance(20);
    EXPECT_EQ(cards().pushed.size(), 1u) << "neither a second call nor the card's timer offers it again";
}

TEST_F(ControllerVerdicts, GatesOfAnOfferGiveOneDispositionPerDistinctTime) {
    struct Row {
        const char* what;
        std::function<void(ControllerVerdicts&)> arrange;
        std::string sound;
        std::optional<std::string> note;
        std::optional<std::string> reason;  // none: offered
    };
    const std::vector<Row> rows{
        {"pop cards off", [](auto& f) { f.controller->popCards.set(BurlixController::PopCards::off); }, "pop", std::nullopt,
         "pop cards off"},
        {"a pop with a note passes", [](auto& f) { f.controller->popCards.set(BurlixController::PopCards::off); }, "pop",
         "live only", std::nullopt},
        {"pointer moved", [](auto& f) { f.pointer().poll = 2000.0; f.pointer().idleAtLeast = 1.24; }, "pop", std::nullopt,
         "pointer moved 1.2 s before"},
        {"pointer still", [](auto& f) { f.pointer().poll = 2000.0; }, "pop", std::nullopt, std::nullopt},
        {"sound cards off",
         [](auto& f) {
             RoviroSoundSettings settings = f.acting();
             settings.showsCards = false;
             f.setSettings(cluck, settings);
         },
         "cluck", std::nullopt, "Cluck cards off"},
        {"unknown sound passes", [](auto&) {}, "mystery", std::nullopt, std::nullopt},
        {"verdict cards off", [](auto& f) { f.controller->falsePositiveBadgeSeconds.set(0); }, "cluck", std::nullopt,
         "verdict cards off"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        restart();
        row.arrange(*this);
        auto at1 = std::make_shared<FakeTicket>();
        auto at2 = std::make_shared<FakeTicket>();
        controller->registerCapture(at1, RoviroSound(row.sound), 1001);
        controller->registerCapture(at2, RoviroSound(row.sound), 1002);
        controller->offerFalsePositive(row.sound, 1002, 0.9f, std::nullopt, "true_positive", row.note, std::nullopt,
                                       std::nullopt, std::nullopt, {1001, 1001, 1002});
        ASSERT_EQ(at1->dispositions.size(), 1u);
        ASSERT_EQ(at2->dispositions.size(), 1u);
        EXPECT_EQ(at1->dispositions[0], std::make_pair(!row.reason, row.reason));
        EXPECT_EQ(cards().pushed.size(), row.reason ? 0u : 1u);
    }
}

TEST_F(ControllerVerdicts, APopBeforeThePointersSampleWaitsForIt) {
    build();
    auto ticket = ticketFor(RoviroSound::pop, 1000);
    pointer().poll = 999.0;
    controller->offerFalsePositive("pop", 1000, 0.9f, std::nullopt, "true_positive", std::nullopt, std::nullopt,
                                   std::nullopt, std::nullopt, {});
    EXPECT_EQ(ticket->dispositions.back().second, "awaiting pointer observation");
    ASSERT_EQ(pointer().waiters.size(), 1u);
    pointer().poll = 1000.1;
    pointer().waiters[0]();
    EXPECT_EQ(ticket->dispositions.back(), std::make_pair(true, std::optional<std::string>()));
    ASSERT_EQ(cards().pushed.size(), 1u);
    EXPECT_EQ(cards().pushed[0].buttons, defaultSet);
    EXPECT_EQ(cards().pushed[0].model, "standard") << "the ticket's model";
}

TEST_F(ControllerVerdicts, DelayedWorkAfterTheControllerIsGoneDoesNothing) {
    build();
    native().answersAtOnce = false;
    setSettings(cluck, acting(RoviroSoundAction::enter, 2));
    setSettings(RoviroSound::hum, acting());
    detect(cluck, 1000);                // arms a lone-call wait
    detect(RoviroSound::hum, 1000);     // arms a held-card timer
    advance(1);
    ASSERT_EQ(native().judging.size(), 1u);
    const auto pushed = cards().pushed.size();
    controller.reset();
    native().judging[0](true);          // the wait's answer arrives after the controller went
    advance(20);                        // and the held card's timer fires
    EXPECT_EQ(cards().pushed.size(), pushed);
}

TEST_F(ControllerVerdicts, DispositionsWithoutATicketWaitForTheClip) {
    build();
    controller->cardDisposition("cluck", 1000.5, false, "below cutoff");
    ASSERT_EQ(journal().offered.size(), 1u);
    EXPECT_EQ(journal().offered[0], std::make_pair(controller->dateOf(1000.5), false));
}

TEST_F(ControllerVerdicts, CardSwitchesTurnOffOneSoundOrAllCards) {
    build();
    setSettings(cluck, acting());
    controller->turnOffCards(cluck);
    EXPECT_FALSE(controller->settingsFor(cluck).showsCards);
    controller->turnOffCards(RoviroSound::pop);
    EXPECT_EQ(*controller->popCards, BurlixController::PopCards::off);
    controller->turnOffAllCards();
    EXPECT_EQ(*controller->falsePositiveBadgeSeconds, 0);
}

TEST_F(ControllerVerdicts, TheStacksMenuOffersTheCardsSoundAndAlwaysAllCards) {
    build();
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"cluck", {"Turn off Cluck cards", "Turn off all cards"}},
        {"pop", {"Turn off Pop cards", "Turn off all cards"}},
        {"speech", {"Turn off all cards"}},  // blocker-only sounds have no cards of their own
        {"my_new_sound", {"Turn off all cards"}},
    };
    for (const auto& [sound, titles] : cases) {
        std::vector<std::string> offered;
        for (const CardSwitch& entry : controller->cardSwitches(sound)) offered.push_back(entry.title);
        EXPECT_EQ(offered, titles) << sound;
    }
    setSettings(cluck, acting());
    controller->cardSwitches("cluck").front().turnOff();
    EXPECT_FALSE(controller->settingsFor(cluck).showsCards);
    controller->cardSwitches("pop").front().turnOff();
    EXPECT_EQ(*controller->popCards, BurlixController::PopCards::off);
    const std::vector<CardSwitch> kept = controller->cardSwitches("cluck");
    kept.back().turnOff();
    EXPECT_EQ(*controller->falsePositiveBadgeSeconds, 0);
}

}  // namespace
}  // namespace controller_verdicts_tests
}  // namespace burlix::detectiontest
