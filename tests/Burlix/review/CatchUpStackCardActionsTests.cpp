// Presses on the front card become durable records: one "verdict" intent per detection of the
// card, one skip line per detection, the card tossed only once all of them are durable, one action
// at a time, and the bulk actions keeping the cards that failed.
#include <gtest/gtest.h>

#include <algorithm>

#include "Burlix/review/FalsePositiveLog.h"
#include "tests/Burlix/review/ReviewStackFixture.h"

namespace burlix {
namespace catch_up_stack_card_actions_tests {
namespace {

using CatchUpStackItem::Item;
using Operation = PendingVerdictsStore::Operation;
using Action = VerdictCardFace::Action;

class CatchUpStackCardActionsTest : public test::ReviewStackTest {
protected:
    void SetUp() override {
        ReviewStackTest::SetUp();
        clearAdmissions();
        // No clips there: the verdicts stay pending in the journal, where the test reads them.
        FalsePositiveLog::journalClipsOverride = temp.path() / "Clips";
        VerdictLog::setURLOverride(temp.path() / "verdicts.jsonl");
    }
    void TearDown() override {
        ReviewStackTest::TearDown();
        FalsePositiveLog::journalClipsOverride.reset();
        VerdictLog::setURLOverride(std::nullopt);
        clearAdmissions();
    }
    static void clearAdmissions() {
        std::lock_guard guard(FalsePositiveLog::admissionLock);
        FalsePositiveLog::awaitingAdmission.clear();
    }

    Item card(double offset, std::optional<Uuid> id = std::nullopt) { return item("cluck", at("2026-03-01T10:00:00Z", offset), id); }
    // A stack showing `cards` (the first one given ends up in front).
    std::shared_ptr<CatchUpStack> stackOf(std::vector<Item> cards, CatchUpStackPanel* panel) {
        auto stack = makeStack(panel);
        std::reverse(cards.begin(), cards.end());  // newest on top
        for (Item& offered : cards) stack->pushDurably(std::move(offered), [](bool admitted) { EXPECT_TRUE(admitted); });
        settle();
        stack->presentIfNeeded();
        return stack;
    }
    std::vector<Operation> verdicts() { return CatchUpStackPersistence::pendingVerdicts(*journal); }
    static double offsetOf(Clock::Date date) { return unixSeconds(date) - unixSeconds(at("2026-03-01T10:00:00Z")); }
    // Another verdict already on its way for that detection, as a failed submission leaves it.
    static void awaiting(const Item& of, DetectionVerdict verdict) {
        Operation waiting;
        waiting.id = Uuid::random();
        waiting.sound = of.sound;
        waiting.detectedAt = of.detectedAt;
        waiting.model = of.model;
        waiting.verdict = verdict;
        waiting.detectedAtSeconds = unixSeconds(of.detectedAt);
        std::lock_guard guard(FalsePositiveLog::admissionLock);
        FalsePositiveLog::awaitingAdmission[FalsePositiveLog::admissionKey(of.sound, of.model, of.detectionID,
                                                                           unixSeconds(of.detectedAt))] = waiting;
    }

    test::RecordingPanel panel;
};

TEST_F(CatchUpStackCardActionsTest, AVerdictSubmitsOneIntentPerDistinctDetectionThenTossesTheCard) {
    struct Case {
        const char* name;
        std::vector<double> sequence;  // sequence detection offsets from the card's own time
        std::vector<double> expected;  // the detection offsets that get an operation
    };
    const Case cases[] = {
        {"single card", {}, {0}},
        // T + 0.43 lies within 0.05 s of T + 0.4: one detection, not two.
        {"T, T+0.4, T+0.43", {0, 0.4, 0.43}, {0, 0.4}},
    };
    double base = 0;
    for (const Case& tried : cases) {
        SCOPED_TRACE(tried.name);
        base += 100;
        Item front = card(base);
        if (!tried.sequence.empty()) {
            std::vector<Clock::Date> times;
            for (double offset : tried.sequence) times.push_back(at("2026-03-01T10:00:00Z", base + offset));
            front.sequenceDetections = times;
        }
        panel = test::RecordingPanel{};
        auto stack = stackOf({front}, &panel);
        const std::size_t before = verdicts().size();
        stack->handle(Action::of(DetectionVerdict::falsePositive));
        EXPECT_TRUE(stack->persistenceAction());
        settle();

        std::vector<Operation> made = verdicts();
        made.erase(made.begin(), made.begin() + std::ptrdiff_t(before));
        std::vector<double> offsets;
        for (const Operation& operation : made) {
            offsets.push_back(std::round((offsetOf(operation.detectedAt) - base) * 100) / 100);
            EXPECT_EQ(operation.verdict, DetectionVerdict::falsePositive);
            EXPECT_FALSE(operation.expectedVerdict);
            EXPECT_FALSE(operation.clipReference);
            EXPECT_TRUE(operation.detectedAtSeconds);
        }
        EXPECT_EQ(offsets, tried.expected);
        EXPECT_TRUE(stack->items().empty());
        EXPECT_FALSE(stack->persistenceAction());
        EXPECT_TRUE(std::find(panel.calls.begin(), panel.calls.end(), "toss false_positive") != panel.calls.end());
        EXPECT_EQ(panel.calls.back(), "close");
        EXPECT_TRUE(stack->wasReviewed(front));
    }
}

TEST_F(CatchUpStackCardActionsTest, ASecondPressWhileTheFirstIsRecordedIsIgnored) {
    auto stack = stackOf({card(1), card(2)}, &panel);
    stack->handle(Action::of(DetectionVerdict::falsePositive));
    stack->handle(Action::of(DetectionVerdict::truePositive));  // still recording the first
    stack->handle(Action::of(Action::Kind::skip));
    stack->handle(Action::of(Action::Kind::play));  // play always works
    settle();
    ASSERT_EQ(verdicts().size(), 1u);
    EXPECT_EQ(verdicts()[0].verdict, DetectionVerdict::falsePositive);
    EXPECT_TRUE(VerdictLog::recent(10).empty());
    ASSERT_EQ(stack->items().size(), 1u);
    EXPECT_EQ(offsetOf(stack->items()[0].detectedAt), 2);
    EXPECT_TRUE(stack->autoplay());  // the play press went through
    EXPECT_EQ(panel.calls.back(), "rise");  // the next card came up
}

TEST_F(CatchUpStackCardActionsTest, ACardPutInFrontWhileAVerdictIsRecordedIsNotTossedInItsPlace) {
    const Item acted = card(1);
    auto stack = stackOf({acted}, &panel);
    stack->handle(Action::of(DetectionVerdict::falsePositive));
    stack->acceptAdmittedOffer(card(9), true);  // arrives on top while the journal works
    settle();
    EXPECT_EQ(verdicts().size(), 1u);
    EXPECT_TRUE(stack->wasReviewed(acted)) << "the record stands";
    ASSERT_EQ(stack->items().size(), 2u) << "nothing tossed";
    EXPECT_EQ(offsetOf(stack->items()[0].detectedAt), 9);
    EXPECT_FALSE(stack->persistenceAction());
    EXPECT_TRUE(std::none_of(panel.calls.begin(), panel.calls.end(), [](const std::string& call) { return call.starts_with("toss"); }));
}

TEST_F(CatchUpStackCardActionsTest, AnotherVerdictAwaitingAdmissionRefusesTheDetectionAndTheSameOneReusesIt) {
    const Item front = card(1);
    auto stack = stackOf({front}, &panel);
    awaiting(front, DetectionVerdict::falsePositive);
    stack->handle(Action::of(DetectionVerdict::truePositive));
    settle();
    EXPECT_TRUE(verdicts().empty());
    EXPECT_EQ(stack->items().size(), 1u) << "the card stays to be acted on again";
    EXPECT_FALSE(stack->persistenceAction());

    Uuid waitingID{{}};
    {
        std::lock_guard guard(FalsePositiveLog::admissionLock);
        waitingID = FalsePositiveLog::awaitingAdmission.begin()->second.id;
    }
    stack->handle(Action::of(DetectionVerdict::falsePositive));
    settle();
    ASSERT_EQ(verdicts().size(), 1u);
    EXPECT_EQ(verdicts()[0].id, waitingID);
    EXPECT_TRUE(stack->items().empty());
    std::lock_guard guard(FalsePositiveLog::admissionLock);
    EXPECT_TRUE(FalsePositiveLog::awaitingAdmission.empty()) << "the journal took it";
}

TEST_F(CatchUpStackCardActionsTest, RejectAllKeepsTheCardThatFailedAndPresentsItAgain) {
    const Item second = card(2);
    auto stack = stackOf({card(1), second, card(3)}, &panel);
    awaiting(second, DetectionVerdict::truePositive);
    stack->handle(Action::of(Action::Kind::rejectAll));
    settle();
    EXPECT_EQ(verdicts().size(), 2u);
    ASSERT_EQ(stack->items().size(), 1u);
    EXPECT_EQ(offsetOf(stack->items()[0].detectedAt), 2);
    EXPECT_FALSE(stack->persistenceAction());
    ASSERT_GE(panel.calls.size(), 2u);
    EXPECT_EQ(panel.calls[panel.calls.size() - 2], "hide");
    EXPECT_EQ(panel.calls.back(), "present card cluck 1");
    EXPECT_EQ(jq(places.stackFile, ".items | length"), "1");
}

TEST_F(CatchUpStackCardActionsTest, ASkipWritesOneLineWithoutVerdictPerDetectionAndSkipAllEmptiesTheStack) {
    Item sequence = card(1);
    sequence.sequenceDetections = std::vector<Clock::Date>{at("2026-03-01T10:00:00Z", 1), at("2026-03-01T10:00:00Z", 1.5)};
    auto stack = stackOf({sequence, card(5), card(6)}, &panel);
    stack->handle(Action::of(Action::Kind::skip));
    settle();
    auto lines = VerdictLog::recent(10);
    ASSERT_EQ(lines.size(), 2u);
    for (const VerdictRecord& line : lines) {
        EXPECT_FALSE(line.given);
        EXPECT_FALSE(line.clipPath) << "no clip known";
    }
    EXPECT_EQ(stack->items().size(), 2u);
    EXPECT_TRUE(std::find(panel.calls.begin(), panel.calls.end(), "toss skip") != panel.calls.end());

    stack->handle(Action::of(Action::Kind::skipAll));
    settle();
    EXPECT_EQ(VerdictLog::recent(10).size(), 4u);
    EXPECT_TRUE(stack->items().empty());
    EXPECT_TRUE(verdicts().empty());
    EXPECT_EQ(panel.calls.back(), "hide") << "nothing left to present";
}

// Reject all and skip all over the cards the user was asked about judge only those still in the
// stack: a card that arrived after the question gets no verdict and stays, and a card that left
// meanwhile is not judged again.
TEST_F(CatchUpStackCardActionsTest, ABulkActionOverTheCardsAskedAboutLeavesANewcomerAlone) {
    for (const bool reject : {true, false}) {
        SCOPED_TRACE(reject ? "reject all" : "skip all");
        const double base = reject ? 0 : 100;
        auto stack = stackOf({card(base + 1), card(base + 2), card(base + 3)}, &panel);
        const std::vector<Item> asked = stack->items();
        // The front card is skipped before the answer comes, and a new card arrives.
        stack->handle(Action::of(Action::Kind::skip));
        settle();
        ASSERT_EQ(stack->items().size(), 2u);
        const std::size_t linesBefore = VerdictLog::recent(100).size();
        const std::size_t verdictsBefore = verdicts().size();
        stack->pushDurably(card(base + 9), [](bool admitted) { EXPECT_TRUE(admitted); });
        settle();
        ASSERT_EQ(stack->items().size(), 3u);

        if (reject) {
            stack->rejectAll(asked);
        } else {
            stack->skipAll(asked);
        }
        settle();
        ASSERT_EQ(stack->items().size(), 1u) << "the newcomer stays";
        EXPECT_EQ(offsetOf(stack->items()[0].detectedAt), base + 9);
        EXPECT_EQ(verdicts().size() - verdictsBefore, reject ? 2u : 0u);
        EXPECT_EQ(VerdictLog::recent(100).size() - linesBefore, reject ? 0u : 2u);
        for (const Operation& given : verdicts()) EXPECT_NE(offsetOf(given.detectedAt), base + 9) << "no verdict for the newcomer";
        for (const VerdictRecord& line : VerdictLog::recent(100)) EXPECT_NE(offsetOf(line.detectedAt), base + 9);
        EXPECT_FALSE(stack->persistenceAction());
    }
}

}  // namespace
}  // namespace catch_up_stack_card_actions_tests
}  // namespace burlix
