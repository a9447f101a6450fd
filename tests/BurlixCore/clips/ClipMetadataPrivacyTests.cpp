#include "BurlixCore/clips/ClipMetadataPrivacy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace burlix {
namespace {

using ClipMetadataPrivacy::Rule;

TEST(ClipMetadataPrivacy, EachRuleAcceptsExactlyItsForm) {
    struct Case {
        std::string text;
        Rule rule;
        bool allowed;
    };
    const std::string digest(64, 'a');
    const std::vector<Case> cases = {
        {"2026-03-01", Rule::day, true},
        {"9999-99-99", Rule::day, true},  // the form only, no calendar check
        {"2026-3-01", Rule::day, false},
        {"2026-03-01 ", Rule::day, false},
        {"2026-03-01\n", Rule::day, false},
        {"2026/03/01", Rule::day, false},
        {"２０２６-03-01", Rule::day, false},  // full-width digits are not ASCII digits
        {digest, Rule::sha256, true},
        {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", Rule::sha256, true},
        {std::string(63, 'a'), Rule::sha256, false},
        {std::string(65, 'a'), Rule::sha256, false},
        {std::string(64, 'A'), Rule::sha256, false},
        {std::string(63, 'a') + "g", Rule::sha256, false},
        {"pop", Rule::sound, true},
        {"horse_call-2", Rule::sound, true},
        {"a" + std::string(63, 'b'), Rule::sound, true},
        {"a" + std::string(64, 'b'), Rule::sound, false},
        {"take12345678", Rule::sound, false},  // a digit run that could be a date stamp
        {"Pop", Rule::sound, false},
        {"2pop", Rule::sound, false},
        {"", Rule::sound, false},
        {"pop.flac", Rule::sound, false},
        {"pop\n", Rule::sound, false},
        {"2026-03-01", Rule::sound, false},
        {"pop", Rule::day, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ClipMetadataPrivacy::allows(c.text, c.rule), c.allowed)
            << "\"" << c.text << "\" rule " << static_cast<int>(c.rule);
        if (c.rule == Rule::sound) {
            EXPECT_EQ(ClipMetadataPrivacy::isSound(c.text), c.allowed) << c.text;
        }
    }
}

}  // namespace
}  // namespace burlix
