#include "Burlix/models/ShadowComparator.h"

#include <gtest/gtest.h>

#include <cmath>

#include "Platform/Dispatch.h"

namespace burlix {
namespace shadow_comparator_tests {
namespace {

using Side = ShadowPairing::Side;
using Outcome = ShadowPairing::Outcome;

ShadowPairing::Event event(std::string sound, double at, float confidence = 0.9f) {
    return {std::move(sound), at, confidence};
}

// Both queues are manual: the test decides when pairing work and delivery run.
class ShadowComparatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        comparator->setOutcomeHandler([this](const ShadowComparator::Result& result) { delivered.push_back(result); });
    }
    void configure(bool active, std::set<std::string> compared, const Uuid& generation, double since = 0,
                   std::set<std::string> shadowSounds = {}, std::set<std::string> components = {}) {
        comparator->configure(active, std::move(compared), std::move(shadowSounds), std::move(components), generation,
                              since);
    }
    void run() {
        pairingQueue->runUntilIdle();
        deliveryQueue->runUntilIdle();
    }

    std::shared_ptr<ManualExecutor> pairingQueue = std::make_shared<ManualExecutor>();
    std::shared_ptr<ManualExecutor> deliveryQueue = std::make_shared<ManualExecutor>();
    std::shared_ptr<ShadowComparator> comparator = ShadowComparator::make(pairingQueue, deliveryQueue);
    std::vector<ShadowComparator::Result> delivered;
    Uuid generation = Uuid::random();
};

TEST_F(ShadowComparatorTest, DeliversPairsWithTheirGeneration) {
    configure(true, {"pop"}, generation);
    comparator->submit(Side::live, "pop", 10.0, 0.8f, generation);
    comparator->submit(Side::shadow, "pop", 10.1, 0.6f, generation);
    run();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].outcome, Outcome::both);
    EXPECT_EQ(delivered[0].event, event("pop", 10.0, 0.8f));
    EXPECT_EQ(delivered[0].generation, generation);
}

TEST_F(ShadowComparatorTest, IgnoresStaleInput) {
    struct Case {
        const char* name;
        bool active;
        bool sameGeneration;
        double at;
        const char* sound;
    };
    const Case cases[] = {
        {"other generation", true, false, 5.0, "pop"},
        {"before since", true, true, 0.5, "pop"},
        {"not a number", true, true, std::nan(""), "pop"},
        {"inactive", false, true, 5.0, "pop"},
        {"not compared", true, true, 5.0, "hiss"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        delivered.clear();
        const Uuid current = Uuid::random();
        configure(c.active, {"pop"}, current, 1.0);
        const Uuid stamped = c.sameGeneration ? current : Uuid::random();
        comparator->submit(Side::live, c.sound, c.at, 0.9f, stamped);
        comparator->advance(Side::live, 20, current);
        comparator->advance(Side::shadow, 20, current);
        run();
        EXPECT_TRUE(delivered.empty());
    }
}

// Input for a generation that is not (or no longer) accepted never reaches the pairing queue:
// with no shadow configured, the live worker's progress must not keep that queue busy.
TEST_F(ShadowComparatorTest, InputForAGenerationNotAcceptedLeavesThePairingQueueAlone) {
    const auto feed = [&](const Uuid& stamped) {
        comparator->submit(Side::live, "pop", 5.0, 0.9f, stamped);
        comparator->advance(Side::live, 6.0, stamped);
        return pairingQueue->pendingCount();
    };
    EXPECT_EQ(feed(generation), 0u) << "nothing configured";
    configure(false, {"pop"}, generation);
    run();
    EXPECT_EQ(feed(generation), 0u) << "configured inactive";
    configure(true, {"pop"}, generation);
    run();
    EXPECT_EQ(feed(Uuid::random()), 0u) << "another generation";
    EXPECT_EQ(feed(generation), 2u) << "the accepted generation";
    run();
    comparator->suspend(generation);
    run();
    EXPECT_EQ(feed(generation), 0u) << "suspended";
}

TEST_F(ShadowComparatorTest, ExpiresOnlyOnceBothSidesAreAhead) {
    configure(true, {"pop"}, generation);
    comparator->submit(Side::live, "pop", 10.0, 0.9f, generation);
    comparator->advance(Side::live, 11.0, generation);
    run();
    EXPECT_TRUE(delivered.empty());
    comparator->advance(Side::shadow, 10.10, generation);
    run();
    EXPECT_TRUE(delivered.empty());
    comparator->advance(Side::shadow, 10.05, generation);  // progress never moves back
    comparator->advance(Side::shadow, 10.20, generation);
    run();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].outcome, Outcome::liveOnly);
}

TEST_F(ShadowComparatorTest, ShadowSoundsAreReportedAtOnce) {
    configure(true, {"pop"}, generation, 0, {"whistle"}, {"tick"});
    comparator->submit(Side::shadow, "whistle", 3.0, 0.7f, generation, 3.4);
    comparator->submit(Side::shadow, "tick", 3.5, 0.6f, generation);
    comparator->submit(Side::live, "whistle", 3.0, 0.7f, generation);  // live never reports these
    run();
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].outcome, Outcome::shadowSound);
    EXPECT_FALSE(delivered[0].component);
    EXPECT_EQ(delivered[0].completedAt, 3.4);
    EXPECT_TRUE(delivered[1].component);
    EXPECT_FALSE(delivered[1].completedAt);
}

TEST_F(ShadowComparatorTest, OverflowSuspendsTheGenerationAndCutsOffResultsInFlight) {
    configure(true, {"pop", "cluck"}, generation);
    comparator->submit(Side::live, "cluck", 0.0, 0.9f, generation);
    comparator->submit(Side::shadow, "cluck", 0.0, 0.9f, generation);  // a pair on its way
    for (int i = 0; i < 256; ++i) comparator->submit(Side::live, "pop", 1.0 + i, 0.9f, generation);
    pairingQueue->runUntilIdle();
    EXPECT_EQ(deliveryQueue->pendingCount(), 1u);
    comparator->submit(Side::live, "pop", 300.0, 0.9f, generation);  // the 257th waiting event
    comparator->submit(Side::live, "cluck", 400.0, 0.9f, generation);
    comparator->submit(Side::shadow, "cluck", 400.0, 0.9f, generation);
    run();
    EXPECT_TRUE(delivered.empty());

    // Configuring the same generation does not revive it; a new one does.
    configure(true, {"pop"}, generation);
    comparator->submit(Side::live, "pop", 500.0, 0.9f, generation);
    comparator->submit(Side::shadow, "pop", 500.0, 0.9f, generation);
    run();
    EXPECT_TRUE(delivered.empty());
    const Uuid next = Uuid::random();
    configure(true, {"pop"}, next);
    comparator->submit(Side::live, "pop", 600.0, 0.9f, next);
    comparator->submit(Side::shadow, "pop", 600.0, 0.9f, next);
    run();
    EXPECT_EQ(delivered.size(), 1u);
}

TEST_F(ShadowComparatorTest, ReconfiguringKeepsOrDropsWaitingEvents) {
    configure(true, {"pop", "cluck"}, generation);
    comparator->submit(Side::live, "pop", 1.0, 0.9f, generation);
    comparator->submit(Side::live, "cluck", 1.0, 0.9f, generation);
    comparator->submit(Side::live, "pop", 2.0, 0.9f, generation);
    comparator->submit(Side::shadow, "pop", 2.0, 0.9f, generation);  // paired, on its way
    comparator->advance(Side::live, 1.05, generation);
    comparator->advance(Side::shadow, 5.0, generation);
    pairingQueue->runUntilIdle();
    // Same generation, fewer sounds: the pair in flight still arrives, the pop and the progress
    // stay (the shadow side's 5 s with them), the cluck goes without a result.
    configure(true, {"pop"}, generation);
    comparator->advance(Side::live, 1.5, generation);
    run();
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].outcome, Outcome::both);
    EXPECT_EQ(delivered[1].outcome, Outcome::liveOnly);
    EXPECT_EQ(delivered[1].event.sound, "pop");

    // A new generation empties the lists and cuts off what is on its way.
    delivered.clear();
    comparator->submit(Side::live, "pop", 3.0, 0.9f, generation);
    comparator->submit(Side::shadow, "pop", 3.0, 0.9f, generation);
    pairingQueue->runUntilIdle();
    const Uuid next = Uuid::random();
    configure(true, {"pop"}, next);
    comparator->advance(Side::live, 9, next);
    comparator->advance(Side::shadow, 9, next);
    run();
    EXPECT_TRUE(delivered.empty());
}

TEST_F(ShadowComparatorTest, ResetCutsOffDeliveryUntilTheNextConfiguration) {
    configure(true, {"pop"}, generation);
    comparator->submit(Side::live, "pop", 1.0, 0.9f, generation);
    comparator->submit(Side::shadow, "pop", 1.0, 0.9f, generation);
    pairingQueue->runUntilIdle();
    comparator->reset();
    comparator->submit(Side::live, "pop", 2.0, 0.9f, generation);
    comparator->submit(Side::shadow, "pop", 2.0, 0.9f, generation);
    run();
    EXPECT_TRUE(delivered.empty());

    configure(true, {"pop"}, generation);
    comparator->submit(Side::live, "pop", 3.0, 0.9f, generation);
    comparator->submit(Side::shadow, "pop", 3.0, 0.9f, generation);
    run();
    EXPECT_EQ(delivered.size(), 1u);
}

TEST_F(ShadowComparatorTest, NothingIsDeliveredAfterTheComparatorIsGone) {
    configure(true, {"pop"}, generation);
    comparator->submit(Side::live, "pop", 1.0, 0.9f, generation);
    comparator->submit(Side::shadow, "pop", 1.0, 0.9f, generation);
    pairingQueue->runUntilIdle();
    comparator.reset();
    EXPECT_EQ(deliveryQueue->runUntilIdle(), 1u);
    EXPECT_TRUE(delivered.empty());
}

}  // namespace
}  // namespace shadow_comparator_tests
}  // namespace burlix
