#include "Platform/Published.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

namespace burlix {
namespace published_tests {
namespace {

// A registry that records lookups and keeps plain counts, so a test sees when the counter is
// looked up and what each assignment adds.
class RecordingCounters final : public PublicationCounters {
public:
    PublicationCounter counter(std::string_view label) override {
        lookups.emplace_back(label);
        std::atomic<std::uint64_t>& count = counts[std::string(label)];
        return PublicationCounter{&count, [](void* target) noexcept {
                                      static_cast<std::atomic<std::uint64_t>*>(target)->fetch_add(1);
                                  }};
    }
    std::uint64_t count(const std::string& label) { return counts[label].load(); }

    std::vector<std::string> lookups;
    std::map<std::string, std::atomic<std::uint64_t>> counts;
};

TEST(PublishedCounting, CountsEveryAssignmentLookingTheCounterUpOnce) {
    RecordingCounters counters;
    Published<int> value(0, "Owner.value", counters);
    EXPECT_TRUE(counters.lookups.empty()) << "a counter is created on first use, not at construction";
    value.set(3);
    value.set(3);  // an equal value still counts
    value.set(4);
    EXPECT_EQ(counters.count("Owner.value"), 3u);
    EXPECT_EQ(counters.lookups, std::vector<std::string>{"Owner.value"});
}

TEST(PublishedCounting, UncountedValueLooksNothingUp) {
    Published<int> value(0);
    value.set(1);
    EXPECT_EQ(value.label(), "");
    EXPECT_EQ(*value, 1);
}

TEST(PublishedCounting, SubscribersThenCountThenEffectWithTheOldValue) {
    RecordingCounters counters;
    Published<std::string> value("a", "Owner.text", counters);
    std::vector<std::string> seen;
    value.subscribe([&](const std::string& now) {
        seen.push_back("subscriber " + now + " count " + std::to_string(counters.count("Owner.text")));
    });
    value.setEffect([&](const std::string& old) {
        seen.push_back("effect " + old + "->" + *value + " count " + std::to_string(counters.count("Owner.text")));
    });
    value.set("b");
    EXPECT_EQ(seen, (std::vector<std::string>{"subscriber b count 0", "effect a->b count 1"}));
}

TEST(PublishedCounting, EffectThatAssignsAgainRunsAgainAndCountsEachAssignment) {
    RecordingCounters counters;
    Published<int> value(0, "Owner.clamped", counters);
    std::vector<int> effects;
    value.setEffect([&](const int&) {
        effects.push_back(*value);
        if (*value > 10) value.set(10);  // a normalised value that differs is assigned again
    });
    value.set(42);
    EXPECT_EQ(*value, 10);
    EXPECT_EQ(effects, (std::vector<int>{42, 10}));
    EXPECT_EQ(counters.count("Owner.clamped"), 2u);
}

}  // namespace
}  // namespace published_tests
}  // namespace burlix
