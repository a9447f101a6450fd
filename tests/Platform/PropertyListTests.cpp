#include "Platform/PropertyList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace burlix {
namespace property_list_tests {
namespace {

TEST(PropertyList, TextArraysSurviveTheBinaryFormAndAnythingElseIsRefused) {
    const std::vector<std::string> texts = {"Korvath\n1", "Grün", ""};
    auto bytes = PropertyList::binaryStringArray(texts);
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(bytes->starts_with("bplist00"));
    EXPECT_EQ(*PropertyList::stringArray(*bytes), texts);

    EXPECT_FALSE(PropertyList::binaryStringArray({std::string("a\0b", 3)})) << "a NUL would cut the text short";
    EXPECT_FALSE(PropertyList::binaryStringArray({"\xff"}));
    EXPECT_FALSE(PropertyList::stringArray("not a property list"));
    EXPECT_FALSE(PropertyList::stringArray(R"(<?xml version="1.0"?><plist version="1.0"><dict/></plist>)"));
    EXPECT_FALSE(PropertyList::stringArray(R"(<?xml version="1.0"?><plist version="1.0"><array><integer>1</integer></array></plist>)"));
    EXPECT_FALSE(PropertyList::stringArray(std::string(PropertyList::maximumBytes + 1, ' ')));
}

}  // namespace
}  // namespace property_list_tests
}  // namespace burlix
