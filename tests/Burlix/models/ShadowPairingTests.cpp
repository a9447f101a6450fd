#include "Burlix/models/ShadowPairing.h"

#include <gtest/gtest.h>

namespace burlix {
namespace shadow_pairing_tests {
namespace {

using Side = ShadowPairing::Side;
using Outcome = ShadowPairing::Outcome;

ShadowPairing::Event event(std::string sound, double at, float confidence = 0.9f) {
    return {std::move(sound), at, confidence};
}

TEST(ShadowPairing, PairsWithinTheWindowOnly) {
    struct Case {
        const char* name;
        double liveAt;
        double shadowAt;
        bool pairs;
    };
    const Case cases[] = {
        {"close", 10.00, 10.10, true},
        {"exactly the window", 0.0, 0.15, true},
        {"beyond the window", 0.0, 0.16, false},
        {"shadow first", 10.10, 10.00, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShadowPairing pairing(0.15);
        EXPECT_FALSE(pairing.submit(Side::shadow, event("pop", c.shadowAt, 0.5f)));
        auto result = pairing.submit(Side::live, event("pop", c.liveAt, 0.8f));
        ASSERT_EQ(result.has_value(), c.pairs);
        if (!c.pairs) continue;
        EXPECT_EQ(result->outcome, Outcome::both);
        // The live side's event, whichever side came second.
        EXPECT_EQ(result->event, event("pop", c.liveAt, 0.8f));
        EXPECT_EQ(pairing.pendingCount(), 0u);
    }
}

TEST(ShadowPairing, ClosestCandidateWinsAndTiesGoToTheOldest) {
    ShadowPairing pairing(0.15);
    pairing.submit(Side::shadow, event("pop", 1.875));
    pairing.submit(Side::shadow, event("pop", 2.125));
    ASSERT_TRUE(pairing.submit(Side::live, event("pop", 2.0)));
    ASSERT_EQ(pairing.pending(Side::shadow).size(), 1u);
    EXPECT_EQ(pairing.pending(Side::shadow)[0].at, 2.125);

    ShadowPairing closer(0.15);
    closer.submit(Side::live, event("pop", 1.0));
    closer.submit(Side::live, event("pop", 1.1));
    auto result = closer.submit(Side::shadow, event("pop", 1.09));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->event.at, 1.1);
}

TEST(ShadowPairing, DifferentSoundsNeverPair) {
    ShadowPairing pairing(0.15);
    pairing.submit(Side::live, event("pop", 3.0));
    EXPECT_FALSE(pairing.submit(Side::shadow, event("cluck", 3.0)));
    EXPECT_EQ(pairing.pendingCount(), 2u);
}

TEST(ShadowPairing, ExpiresLiveSideFirstAndRetainsSounds) {
    ShadowPairing pairing(0.15);
    pairing.submit(Side::shadow, event("cluck", 1.0));
    pairing.submit(Side::live, event("pop", 1.0));
    pairing.submit(Side::live, event("pop", 2.0));
    auto results = pairing.expire(1.15);  // exactly the window: nothing yet
    EXPECT_TRUE(results.empty());
    results = pairing.expire(1.2);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].outcome, Outcome::liveOnly);
    EXPECT_EQ(results[1].outcome, Outcome::shadowOnly);
    EXPECT_EQ(pairing.pending(Side::live).size(), 1u);

    pairing.submit(Side::shadow, event("hiss", 2.5));
    pairing.retain({"hiss"});
    EXPECT_TRUE(pairing.pending(Side::live).empty());
    ASSERT_EQ(pairing.pending(Side::shadow).size(), 1u);
}

}  // namespace
}  // namespace shadow_pairing_tests
}  // namespace burlix
