// Offers become cards only once journalled: in call order, merged per detection, dropped once
// reviewed or recently shown, deferred while their own admission runs, placed by the order
// setting, the pointer and playback; and the review memory that decides what was reviewed.
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "tests/Burlix/review/ReviewStackFixture.h"

namespace burlix {
namespace catch_up_stack_admission_tests {
namespace {

using CatchUpStackItem::Item;

class CatchUpStackAdmissionTest : public test::ReviewStackTest {
protected:
    Item offer(double offset, std::optional<Uuid> id = std::nullopt) { return item("cluck", at("2026-03-01T10:00:00Z", offset), id); }
    // Pushes and lets everything settle; the admission's answer.
    bool admit(CatchUpStack& stack, Item pushed) {
        std::optional<bool> answer;
        stack.pushDurably(std::move(pushed), [&answer](bool admitted) { answer = admitted; });
        settle();
        EXPECT_TRUE(answer.has_value());
        return answer.value_or(false);
    }
    static std::vector<double> offsets(const CatchUpStack& stack) {
        std::vector<double> result;
        for (const Item& card : stack.items()) {
            result.push_back(std::round(unixSeconds(card.detectedAt) - unixSeconds(at("2026-03-01T10:00:00Z"))));
        }
        return result;
    }
};

using CatchUpStackReviewTest = CatchUpStackAdmissionTest;

TEST_F(CatchUpStackAdmissionTest, OffersAreJournalledInCallOrderBeforeTheyBecomeCards) {
    auto stack = makeStack();
    std::vector<bool> answers;
    for (double offset : {1.0, 2.0, 3.0}) stack->pushDurably(offer(offset), [&answers](bool admitted) { answers.push_back(admitted); });
    EXPECT_TRUE(stack->items().empty());  // nothing is a card before the journal has it
    EXPECT_EQ(stack->pendingOfferCount(), 3u);
    settle();
    EXPECT_EQ(answers, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(offsets(*stack), (std::vector<double>{3, 2, 1}));  // newest on top
    EXPECT_EQ(stack->pendingOfferCount(), 0u);
    EXPECT_EQ(jq(places.offersFile, "[.[].item.detectedAt] | length"), "3");
    EXPECT_EQ(jq(places.offersFile, "[.[].item.detectedAt] == ([.[].item.detectedAt] | sort)"), "true");
}

TEST_F(CatchUpStackAdmissionTest, AnOfferThePrivacyFilterRejectsNeverReachesTheJournal) {
    auto stack = makeStack();
    Item rejected = offer(1);
    rejected.model = "Ada's Kitchen Model";
    EXPECT_FALSE(admit(*stack, rejected));
    Item notFinite = offer(2);
    notFinite.confidence = std::nanf("");
    EXPECT_FALSE(admit(*stack, notFinite));
    EXPECT_TRUE(stack->items().empty());
    EXPECT_EQ(journal->status().rejected, 0);
    EXPECT_FALSE(std::filesystem::exists(places.offersFile));
}

TEST_F(CatchUpStackAdmissionTest, OffersOfOneDetectionMergeIntoItsCard) {
    auto stack = makeStack();
    const Uuid id = Uuid::random();
    Item plain = offer(0, id);
    plain.note = "first";
    Item rich = offer(9, id);  // same identifier, other time: still the same detection
    rich.calls = 2;
    rich.timing = "0.3 s";
    ASSERT_TRUE(admit(*stack, plain));
    ASSERT_TRUE(admit(*stack, rich));
    ASSERT_EQ(stack->items().size(), 1u);
    EXPECT_EQ(stack->items()[0].calls, 2);
    EXPECT_EQ(stack->items()[0].note, "first");
    EXPECT_EQ(stack->recentOffers().back().calls, 2);
    // Without identifiers 0.05 s apart is one offer, 0.051 s two.
    ASSERT_TRUE(admit(*stack, offer(100)));
    ASSERT_TRUE(admit(*stack, offer(100.05)));
    EXPECT_EQ(stack->items().size(), 2u);
    ASSERT_TRUE(admit(*stack, offer(100.101)));
    EXPECT_EQ(stack->items().size(), 3u);
}

TEST_F(CatchUpStackAdmissionTest, PlacementFollowsTheOrderThePointerAndPlayback) {
    struct Case {
        const char* name;
        bool newestOnTop, pointerOver, playing;
        std::vector<double> order;
        bool showsNew;
    };
    const std::vector<Case> cases = {
        {"newest on top", true, false, false, {2, 1}, true},
        {"pointer over the card", true, true, false, {1, 2}, false},
        {"a clip playing", true, false, true, {1, 2}, false},
        {"newest at the bottom", false, false, false, {1, 2}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::RecordingPanel panel;
        (void)defaults.set("catchUpNewestOnTop", c.newestOnTop);
        auto stack = makeStack(&panel);
        ASSERT_TRUE(admit(*stack, offer(1 + 1000 * (&c - cases.data()))));
        ASSERT_EQ(panel.calls.size(), 1u);  // the first card presents the panel
        panel.pointerOver = c.pointerOver;
        if (c.playing) stack->play("/clips/one.flac");
        panel.calls.clear();
        ASSERT_TRUE(admit(*stack, offer(2 + 1000 * (&c - cases.data()))));
        std::vector<double> order;
        for (double offset : offsets(*stack)) order.push_back(offset - 1000 * (&c - cases.data()));
        EXPECT_EQ(order, c.order);
        EXPECT_EQ(!panel.calls.empty() && panel.calls[0].starts_with("show "), c.showsNew);
        EXPECT_EQ(panel.calls.back(), "hop");
    }
}

TEST_F(CatchUpStackAdmissionTest, ANewCardExpandsAnAutoCollapsedStackButOnlyBumpsOneCollapsedByHand) {
    for (bool automatic : {true, false}) {
        SCOPED_TRACE(automatic);
        test::RecordingPanel panel;
        auto stack = makeStack(&panel);
        ASSERT_TRUE(admit(*stack, offer(automatic ? 1 : 101)));
        stack->setCollapsed(true, automatic);
        EXPECT_EQ(stack->autoCollapsed(), automatic);
        panel.calls.clear();
        ASSERT_TRUE(admit(*stack, offer(automatic ? 2 : 102)));
        if (automatic) {
            EXPECT_FALSE(stack->collapsed());
            EXPECT_EQ(panel.calls, (std::vector<std::string>{"hide", "present card cluck 2"}));
        } else {
            EXPECT_TRUE(stack->collapsed());
            EXPECT_EQ(panel.calls, (std::vector<std::string>{"pill 2", "bump"}));
        }
        EXPECT_EQ(defaults.boolean("catchUpCollapsed"), !automatic);
    }
    // An automatic collapse while collapsed by hand keeps it a manual one.
    auto stack = makeStack();
    stack->setCollapsed(true, false);
    stack->setCollapsed(true, true);
    EXPECT_FALSE(stack->autoCollapsed());
}

TEST_F(CatchUpStackAdmissionTest, ARecoveredOfferArrivingDuringItsOwnAdmissionIsDeferredThenMerged) {
    auto stack = makeStack();
    const Uuid id = Uuid::random();
    Item pushed = offer(0, id);
    std::optional<bool> answer;
    stack->pushDurably(pushed, [&answer](bool admitted) { answer = admitted; });
    Item recovered = offer(0, id);
    recovered.calls = 1;
    stack->acceptAdmittedOffer(recovered, false);
    EXPECT_EQ(stack->deferredRecoveredOffers().size(), 1u);
    settle();
    EXPECT_EQ(answer, true);
    EXPECT_TRUE(stack->deferredRecoveredOffers().empty());
    ASSERT_EQ(stack->items().size(), 1u);
    EXPECT_EQ(stack->items()[0].calls, 1);
}

TEST_F(CatchUpStackAdmissionTest, NotesReachTheFrontCardPendingOffersAndRecentOffers) {
    test::RecordingPanel panel;
    auto stack = makeStack(&panel);
    ASSERT_TRUE(admit(*stack, offer(1)));
    panel.calls.clear();
    EXPECT_TRUE(stack->annotate("cluck", at("2026-03-01T10:00:01Z", 0.02), "shadow agreed"));
    EXPECT_EQ(stack->items()[0].note, "shadow agreed");
    EXPECT_EQ(panel.calls.front(), "show cluck@2026-03-01T10:00:01Z more=0 note=shadow agreed");
    // A note added while the journal writes the offer reaches its card.
    std::optional<bool> answer;
    stack->pushDurably(offer(5), [&answer](bool admitted) { answer = admitted; });
    EXPECT_TRUE(stack->annotate("cluck", at("2026-03-01T10:00:05Z"), "late note"));
    settle();
    EXPECT_EQ(stack->items()[0].note, "late note");
    EXPECT_FALSE(stack->annotate("pop", at("2026-03-01T10:00:05Z"), "x"));
}

TEST_F(CatchUpStackAdmissionTest, RecentOffersKeepTheLatest256) {
    auto stack = makeStack();
    // While a restore reads, nothing is saved: 257 snapshots would only slow the test.
    stack->restore([] { return std::expected<std::vector<Item>, std::string>(std::vector<Item>{}); }, 5, {});
    for (int index = 0; index < 257; ++index) stack->acceptAdmittedOffer(offer(index), true);
    ASSERT_EQ(stack->recentOffers().size(), 256u);
    EXPECT_EQ(stack->recentOffers().front().detectedAt, offer(1).detectedAt);
    settle();
}

TEST_F(CatchUpStackAdmissionTest, ChangingTheOrderResortsByDetectionTimeAndShowsTheNewFront) {
    test::RecordingPanel panel;
    auto stack = makeStack(&panel);
    for (double offset : {0.0, 300.0, 120.0}) ASSERT_TRUE(admit(*stack, offer(offset)));
    panel.calls.clear();
    stack->setNewestOnTop(false);
    EXPECT_EQ(offsets(*stack), (std::vector<double>{0, 120, 300}));
    EXPECT_EQ(panel.calls.front(), "show cluck@2026-03-01T10:00:00Z more=2");
}

TEST_F(CatchUpStackAdmissionTest, StoredSettingsFallBackToTheirDefaultsForValuesOfAnotherKind) {
    EXPECT_EQ(CatchUpStack::corner(defaults), CatchUpCorner::bottomRight);
    (void)defaults.set("catchUpCorner", "middle");
    (void)defaults.set("catchUpAutoCollapseSeconds", "soon");
    (void)defaults.set("catchUpSnapDistance", 45);
    (void)defaults.set("catchUpNewestOnTop", "yes");
    EXPECT_EQ(CatchUpStack::corner(defaults), CatchUpCorner::bottomRight);
    EXPECT_EQ(CatchUpStack::autoCollapseSeconds(defaults), 60);
    EXPECT_EQ(CatchUpStack::snapDistance(defaults), 45);
    EXPECT_TRUE(makeStack()->newestOnTop());
    CatchUpStack::setCorner(defaults, CatchUpCorner::topLeft);
    EXPECT_EQ(CatchUpStack::corner(defaults), CatchUpCorner::topLeft);
    EXPECT_EQ(title(CatchUpCorner::topLeft), "Top left");
    EXPECT_TRUE(isTop(CatchUpCorner::topLeft) && isLeft(CatchUpCorner::topLeft) && !isTop(CatchUpCorner::bottomLeft));
}

TEST_F(CatchUpStackReviewTest, ReviewMemoryMatchesByIdentifierOrByTimeAgainstTheRightReviews) {
    const Uuid x = Uuid::random(), y = Uuid::random();
    struct Case {
        const char* name;
        Item reviewed, asked;
        bool wasReviewed;
    };
    const std::vector<Case> cases = {
        {"same identifier", offer(0, x), offer(0, x), true},
        {"another identifier 1 ms away", offer(0, x), offer(0.001, y), false},
        {"no identifier, same time as an identified review", offer(0, x), offer(0), true},
        {"identified offer 3 ms from a legacy review", offer(0), offer(0.003, y), true},
        {"no identifier 3 ms away", offer(0), offer(0.003), true},
        {"no identifier 4 ms away", offer(0), offer(0.004), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto stack = makeStack();
        stack->rememberReviewed(c.reviewed);
        EXPECT_EQ(stack->wasReviewed(c.asked), c.wasReviewed);
    }
    // One unreviewed call of a sequence card keeps the card unreviewed.
    auto stack = makeStack();
    Item sequence = offer(0);
    sequence.sequenceDetections = std::vector<Clock::Date>{at("2026-03-01T10:00:01Z")};
    stack->rememberReviewed(sequence, sequence.detectedAt);
    EXPECT_FALSE(stack->wasReviewed(sequence));
    stack->rememberReviewed(sequence);
    EXPECT_TRUE(stack->wasReviewed(sequence));
}

TEST_F(CatchUpStackReviewTest, AReviewedOfferComingBackFromTheJournalIsDropped) {
    auto stack = makeStack();
    const Item shown = offer(0, Uuid::random());
    stack->rememberReviewed(shown);
    stack->acceptAdmittedOffer(shown, false);
    EXPECT_TRUE(admit(*stack, shown));  // durable, and dropped by the review memory
    EXPECT_TRUE(stack->items().empty());
    // An unreviewed one still becomes a card.
    stack->acceptAdmittedOffer(offer(50), false);
    EXPECT_EQ(stack->items().size(), 1u);
}

}  // namespace
}  // namespace catch_up_stack_admission_tests
}  // namespace burlix
