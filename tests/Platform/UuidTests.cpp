#include "Platform/Uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace burlix {
namespace uuid_tests {
namespace {

TEST(Uuid, RandomUuidsAreCanonicalVersionFourAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto text = Uuid::random().uuidString();
        ASSERT_EQ(text.size(), 36u);
        EXPECT_EQ(text[14], '4') << text;
        EXPECT_EQ(text.find_first_of("abcdef"), std::string::npos) << text;
        EXPECT_TRUE(seen.insert(text).second);
    }
}

// Name-based UUIDs are the standard's version 5: the same space and name give the same one.
TEST(Uuid, NamedUuidsAreVersionFiveOfTheirSpaceAndName) {
    const Uuid dns = *Uuid::parse("6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
    EXPECT_EQ(Uuid::named(dns, "python.org").uuidString(), "886313E1-3B8A-5372-9B90-0C9AEE199E5D");
    EXPECT_EQ(Uuid::named(dns, "python.org"), Uuid::named(dns, "python.org"));
    EXPECT_NE(Uuid::named(dns, "python.org"), Uuid::named(dns, "python.org."));
    EXPECT_NE(Uuid::named(dns, "python.org"), Uuid::named(Uuid::random(), "python.org"));
}

TEST(Uuid, ParsesEitherCaseAndRefusesEverythingElse) {
    auto upper = Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    auto lower = Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(upper && lower);
    EXPECT_EQ(*upper, *lower);
    EXPECT_EQ(lower->uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    for (const char* bad : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
                            "E621E1F8-C36C-495A-93FC-0C247A3E6E5FF", "G621E1F8-C36C-495A-93FC-0C247A3E6E5F",
                            "E621E1F-8C36C-495A-93FC-0C247A3E6E5F", " E621E1F8-C36C-495A-93FC-0C247A3E6E5F"}) {
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
    }
}

}  // namespace
}  // namespace uuid_tests
}  // namespace burlix
