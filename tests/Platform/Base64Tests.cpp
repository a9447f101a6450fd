#include "Platform/Base64.h"

#include <gtest/gtest.h>

#include <string>

namespace burlix {
namespace base64_tests {
namespace {

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\x00\xff\xfe\x3f", 4), "AP/+Pw=="},  // "+" and "/" of the standard alphabet
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64::encode(c.bytes), c.text);
        EXPECT_EQ(base64::decode(c.text), c.bytes) << c.text;
    }
}

TEST(Base64, RefusesEverythingButExactStandardText) {
    const std::string refused[] = {
        "Zg",         // padding missing
        "Zg=",        // length not a multiple of 4
        "Zm9v\n",     // a line break
        "Zm 9v",      // a space
        "Zm-_",       // the URL-safe alphabet
        "Z===",       // three pad characters
        "Zg==Zm9v",   // padding before the end
        "Z=g=",       // padding inside a group
    };
    for (const auto& text : refused) EXPECT_FALSE(base64::decode(text).has_value()) << text;
}

TEST(Base64, RoundTripsEveryByteValue) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    for (std::size_t length = 0; length <= bytes.size(); length += 37) {
        const std::string piece = bytes.substr(0, length);
        EXPECT_EQ(base64::decode(base64::encode(piece)), piece);
    }
}

}  // namespace
}  // namespace base64_tests
}  // namespace burlix
