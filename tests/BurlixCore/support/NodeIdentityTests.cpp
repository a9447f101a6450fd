#include "BurlixCore/support/NodeIdentity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>

#include "BurlixCore/support/ClockOffset.h"
#include "Platform/Clock.h"
#include "Platform/UserDefaults.h"

namespace burlix {
namespace node_identity_tests {
namespace {

// The identifier is computed once per process, so each case runs in a fresh process of its own
// (whatever tests ran before in this one).
void inAFreshProcess(void (*body)()) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            body();
            std::exit(testing::Test::HasFailure() ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(NodeIdentity, ANewIdentifierIsALowerCaseUUIDStoredForLaterRuns) {
    inAFreshProcess([] {
        ASSERT_FALSE(UserDefaults::standard().string(NodeIdentity::preferenceKey));
        const std::string id = NodeIdentity::id();
        EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"))) << id;
        EXPECT_EQ(UserDefaults::standard().string(NodeIdentity::preferenceKey), id);
        EXPECT_EQ(&NodeIdentity::id(), &NodeIdentity::id());
    });
}

TEST(NodeIdentity, AStoredIdentifierIsUsedAsItIsEvenWhenEmpty) {
    inAFreshProcess([] {
        ASSERT_TRUE(UserDefaults::standard().set(NodeIdentity::preferenceKey, ""));
        EXPECT_EQ(NodeIdentity::id(), "");
    });
}

TEST(ClockOffset, TimestampsAreUTCWithMilliseconds) {
    const auto date = *dateFromUnixSeconds(1'735'830'245.1239);
    EXPECT_EQ(ClockOffset::timestamp(date), "2025-01-02T15:04:05.123Z");
}

}  // namespace
}  // namespace node_identity_tests
}  // namespace burlix
