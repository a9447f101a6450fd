// When a hiss-scroll test chosen from the tray may scroll: only once the pointer has left the
// menu's place and the tray icon and rests; never after the limit.
#include "Burlix/views/PointerRest.h"

#include <gtest/gtest.h>

#include <vector>

namespace burlix {
namespace pointer_rest_tests {
namespace {

using Verdict = PointerRest::Verdict;

struct Sample {
    double seconds;
    CuePoint pointer;
};

TEST(PointerRest, TheTestWaitsForThePointerToRestAwayFromTheTray) {
    const CuePoint chosen{1500, 20};
    const CueRect icon{1560, 0, 24, 24};
    struct Case {
        const char* what;
        std::vector<Sample> samples;
        Verdict last;
    };
    const Case cases[] = {
        {"still where the item was chosen", {{0.1, chosen}, {1, chosen}, {5, chosen}}, Verdict::waiting},
        {"placed over a page and held", {{0.1, {900, 500}}, {0.5, {902, 501}}, {0.8, {901, 503}}}, Verdict::rested},
        {"placed but not yet long enough", {{0.1, {900, 500}}, {0.6, {900, 500}}}, Verdict::waiting},
        {"moving on", {{0.1, {900, 500}}, {0.4, {920, 500}}, {0.8, {940, 500}}}, Verdict::waiting},
        {"resting on the tray icon", {{0.1, {900, 500}}, {0.2, {1570, 10}}, {2, {1571, 10}}}, Verdict::waiting},
        {"a small shake is still a rest", {{0.1, {900, 500}}, {0.3, {903, 500}}, {0.75, {900, 503}}}, Verdict::rested},
        {"never placed within the limit", {{0.1, {900, 500}}, {0.2, {990, 500}}, {21, {990, 500}}}, Verdict::gaveUp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PointerRest rest(chosen, icon, 0);
        Verdict verdict = Verdict::waiting;
        for (const Sample& sample : c.samples) verdict = rest.observe(sample.pointer, sample.seconds);
        EXPECT_EQ(verdict, c.last);
    }

    // An end is final: a rest is not taken back by a later move, nor a give-up by a later rest.
    PointerRest rested(chosen, icon, 0);
    (void)rested.observe({900, 500}, 0.1);
    ASSERT_EQ(rested.observe({900, 500}, 0.8), Verdict::rested);
    EXPECT_EQ(rested.observe({100, 100}, 0.9), Verdict::rested);
    PointerRest late(chosen, icon, 0);
    ASSERT_EQ(late.observe({900, 500}, 30), Verdict::gaveUp);
    EXPECT_EQ(late.observe({900, 500}, 31), Verdict::gaveUp);
}

}  // namespace
}  // namespace pointer_rest_tests
}  // namespace burlix
