#include "BurlixCore/support/NodeIdentity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "BurlixCore/support/ClockOffset.h"
#include "Platform/Clock.h"
#include "Platform/UserDefaults.h"
#include "tests/support/FreshProcess.h"

namespace burlix {
namespace node_identity_tests {
namespace {

// The identifier is computed once per process: each case has a process of its own.
TEST(NodeIdentity, ANewIdentifierIsALowerCaseUUIDStoredForLaterRuns) {
    test::inAFreshProcess([] {
        ASSERT_FALSE(UserDefaults::standard().string(NodeIdentity::preferenceKey));
        const std::string id = NodeIdentity::id();
        EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"))) << id;
        EXPECT_EQ(UserDefaults::standard().string(NodeIdentity::preferenceKey), id);
        EXPECT_EQ(&NodeIdentity::id(), &NodeIdentity::id());
    });
}

TEST(NodeIdentity, AStoredIdentifierIsUsedAsItIsEvenWhenEmpty) {
    test::inAFreshProcess([] {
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
