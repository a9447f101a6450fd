#include "BurlixCore/runtime/RawModelName.h"

#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

#include "Platform/Log.h"

namespace burlix {
namespace raw_model_name_tests {
namespace {

std::string repeated(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

TEST(RawModelName, SafeNameRule) {
    struct Case {
        std::string name;
        bool safe;
    };
    const Case cases[] = {
        {"", false},
        {".", false},
        {"..", false},
        {".hidden", false},
        {"a/b", false},
        {"a\\b", false},
        {"a:b", false},
        {std::string("a\0b", 3), false},
        {"model-abcdefghijklmnopabcdefgh", false},   // the opaque form
        {"model-abcdefghijklmnopabcdefg", true},     // 23 letters
        {"model-abcdefghijklmnopabcdefghi", true},   // 25 letters
        {"model-abcdefghijklmnopabcdefgq", true},    // q is outside a…p
        {"Model-abcdefghijklmnopabcdefgh", true},
        {"My Model 2", true},
        {"-", true},
        {"a.", true},
        {"日本語のモデル", true},
        {repeated("a", 200), true},
        {repeated("a", 201), false},
        {repeated("é", 200), true},           // 400 bytes, 200 characters
        {repeated("é", 201), false},
        {repeated("e\u0301", 200), true},      // a letter with a combining accent is one character
        {repeated("🇫🇷", 200), true},          // flags are one character of 8 bytes
        {repeated("🇫🇷", 201), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RawModelName::isSafeName(c.name), c.safe) << "\"" << c.name << "\" (" << c.name.size() << " bytes)";
    }
}

TEST(RawModelName, MakeKeepsSafeNamesAndLogsRefusals) {
    Log::Capture capture;
    const auto name = RawModelName::make("Clicks v2");
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(name->value(), "Clicks v2");
    EXPECT_TRUE(capture.lines().empty());

    EXPECT_FALSE(RawModelName::make("../up").has_value());
    EXPECT_FALSE(RawModelName::isSafeName("../up"));  // the rule itself never logs
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[Burlix] Ignored 1 invalid raw model references"});

    std::unordered_set<RawModelName> names{*name, *RawModelName::make("Clicks v2"), *RawModelName::make("other")};
    EXPECT_EQ(names.size(), 2U);
}

}  // namespace
}  // namespace raw_model_name_tests
}  // namespace burlix
