#include "Platform/Text.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <thread>
#include <vector>

namespace burlix {
namespace text_tests {
namespace {

using namespace std::chrono;

TEST(TextUTF8, AcceptsWellFormedTextOnly) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"plain", true},
        {std::string("nul\0inside", 10), true},
        {"é€😀", true},
        {"\x7f", true},
        {"\xef\xbf\xbf", true},          // U+FFFF
        {"\xf4\x8f\xbf\xbf", true},      // U+10FFFF
        {"\xed\x9f\xbf", true},          // U+D7FF, just below the surrogates
        {"\xee\x80\x80", true},          // U+E000, just above them
        {"\x80", false},                 // a lone continuation byte
        {"\xc3", false},                 // cut off
        {"\xe2\x82", false},             // cut off
        {"\xc0\x80", false},             // overlong NUL
        {"\xc1\xbf", false},             // overlong
        {"\xe0\x9f\xbf", false},         // overlong three-byte form
        {"\xf0\x8f\xbf\xbf", false},     // overlong four-byte form
        {"\xed\xa0\x80", false},         // U+D800, a surrogate
        {"\xed\xbf\xbf", false},         // U+DFFF
        {"\xf4\x90\x80\x80", false},     // above U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"\xff", false},
        {"\xc3\x28", false},             // a lead byte followed by ASCII
        {"ok\xe2\x82\xac\xe2\x82", false},
    };
    for (const auto& [text, valid] : cases) {
        EXPECT_EQ(text::isValidUTF8(text), valid) << testing::PrintToString(text);
    }
}

const std::string kPrecomposedE = "\xc3\xa9";   // U+00E9
const std::string kCombiningE = "e\xcc\x81";    // e + U+0301

TEST(TextNormalisation, ComposesAndDecomposes) {
    struct Case {
        std::string input;
        std::string composed;
        std::string decomposed;
    };
    const Case cases[] = {
        {"", "", ""},
        {"plain ascii", "plain ascii", "plain ascii"},
        {kCombiningE, kPrecomposedE, kCombiningE},
        {kPrecomposedE, kPrecomposedE, kCombiningE},
        {"\xe2\x84\xab", "\xc3\x85", "A\xcc\x8a"},                  // ANGSTROM SIGN becomes Å
        {"\xea\xb0\x80", "\xea\xb0\x80", "\xe1\x84\x80\xe1\x85\xa1"},  // Hangul 가
        {"\xef\xac\x81", "\xef\xac\x81", "\xef\xac\x81"},            // the ligature ﬁ is only compatible
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text::nfc(c.input), c.composed) << testing::PrintToString(c.input);
        EXPECT_EQ(text::nfd(c.input), c.decomposed) << testing::PrintToString(c.input);
    }
    EXPECT_EQ(text::nfc("\xff"), std::nullopt);
    EXPECT_EQ(text::nfd("a\xed\xa0\x80"), std::nullopt);
}

TEST(TextNormalisation, ComparesUnderCanonicalEquivalence) {
    struct Case {
        std::string a;
        std::string b;
        bool equivalent;
    };
    const Case cases[] = {
        {"", "", true},
        {"same", "same", true},
        {kPrecomposedE, kCombiningE, true},
        {"caf" + kPrecomposedE, "caf" + kCombiningE, true},
        // Combining marks of different classes in either order are the same text.
        {"e\xcc\xa3\xcc\x81", "e\xcc\x81\xcc\xa3", true},
        {"\xe2\x84\xab", "\xc3\x85", true},
        {"E", "e", false},
        {kPrecomposedE, "e", false},
        {"\xef\xac\x81", "fi", false},
        {"a\xff", "a\xff", true},  // invalid text equals its own bytes
        {"a\xff", "a\xfe", false},
        {"a\xff", "a", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text::canonicallyEquivalent(c.a, c.b), c.equivalent)
            << testing::PrintToString(c.a) << " vs " << testing::PrintToString(c.b);
        EXPECT_EQ(text::canonicallyEquivalent(c.b, c.a), c.equivalent);
    }
}

TEST(TextCharacters, CountsUserPerceivedCharacters) {
    const std::pair<std::string, std::size_t> cases[] = {
        {"", 0},
        {"abc", 3},
        {kCombiningE, 1},
        {kPrecomposedE + kCombiningE, 2},
        {"\r\n", 1},
        {"\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa", 1},                                  // a flag: two regional indicators
        {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7", 1},  // a ZWJ family
        {"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", 1},                                  // thumbs up with skin tone
        {"\xe1\x84\x80\xe1\x85\xa1", 1},                                          // decomposed Hangul syllable
        {"\xff\xfe", 2},
    };
    for (const auto& [input, count] : cases) {
        EXPECT_EQ(text::graphemeCount(input), count) << testing::PrintToString(input);
    }
}

TEST(TextRegex, MatchesWholeStringsOnly) {
    struct Case {
        const char* pattern;
        std::string text;
        bool matches;
    };
    const Case cases[] = {
        {R"(^\d{4}-\d{2}-\d{2}$)", "2024-03-03", true},
        {R"(^\d{4}-\d{2}-\d{2}$)", "2024-03-03\n", false},  // "$" may sit before a final newline
        {R"(^\d{4}-\d{2}-\d{2}$)", "x2024-03-03", false},
        {R"(\d{4}-\d{2}-\d{2})", "2024-03-03 extra", false},
        {"abc", "abcd", false},
        {"abc", "ab", false},
        {"a|b", "b", true},
        {"", "", true},
        {"[a-z]+", "caf" + kPrecomposedE, false},
        {"caf.", "caf" + kPrecomposedE, true},  // one code point, not two bytes
        {"caf.", "caf\xff", false},             // invalid UTF-8 never matches
    };
    for (const Case& c : cases) {
        auto result = text::matchesWhole(c.pattern, c.text);
        ASSERT_TRUE(result.has_value()) << c.pattern << ": " << result.error().message;
        EXPECT_EQ(*result, c.matches) << c.pattern << " on " << testing::PrintToString(c.text);
    }
}

TEST(TextRegex, InvalidPatternsAreErrors) {
    for (const char* pattern : {"(", "[z-a]", "a{2,1}", "*", "\\", "(?<name", "\xff"}) {
        auto compiled = text::Regex::compile(pattern);
        ASSERT_FALSE(compiled.has_value()) << pattern;
        EXPECT_FALSE(compiled.error().message.empty());
        EXPECT_FALSE(text::matchesWhole(pattern, "anything").has_value()) << pattern;
    }
}

TEST(TextRegex, OneCompiledPatternServesManyThreads) {
    auto day = text::Regex::compile(R"(\d{4}-\d{2}-\d{2})");
    ASSERT_TRUE(day.has_value());
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                if (!day->matchesWhole("2024-03-03")) ++wrong[t];
                if (day->matchesWhole("2024-3-03")) ++wrong[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int count : wrong) EXPECT_EQ(count, 0);
}

// Sets TZ for one test and puts the previous value back.
class TextDates : public testing::Test {
protected:
    void SetUp() override {
        if (const char* previous = getenv("TZ")) saved_ = previous;
    }
    void TearDown() override {
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    static void useZone(const char* posixZone) { setenv("TZ", posixZone, 1); }

    static text::Date utc(year_month_day day, int hour, int minute, int second, int millisecond = 0) {
        return time_point_cast<text::Date::duration>(sys_days(day) + hours(hour) + minutes(minute) +
                                                     seconds(second) + milliseconds(millisecond));
    }

private:
    std::optional<std::string> saved_;
};

constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr const char* kUSEastern = "EST5EDT,M3.2.0,M11.1.0";
constexpr const char* kIndia = "IST-5:30";

TEST_F(TextDates, WritesUTCDaysAndInternetDateTimes) {
    const text::Date moment = utc(2026y / 12 / 12, 4, 25, 7, 123);
    EXPECT_EQ(text::iso8601(moment), "2026-12-12T04:25:07Z");
    EXPECT_EQ(text::iso8601(moment, text::Zone::utc, text::FractionalSeconds::included), "2026-12-12T04:25:07.123Z");
    EXPECT_EQ(text::dayString(moment, text::Zone::utc), "2026-12-12");
    // Milliseconds are rounded down, also before 1970 where truncation would round up.
    EXPECT_EQ(text::iso8601(utc(2026y / 1 / 2, 3, 4, 5) + microseconds(999'999), text::Zone::utc,
                            text::FractionalSeconds::included),
              "2026-01-02T03:04:05.999Z");
    EXPECT_EQ(text::iso8601(utc(1969y / 12 / 31, 23, 59, 59, 500), text::Zone::utc, text::FractionalSeconds::included),
              "1969-12-31T23:59:59.500Z");
    EXPECT_EQ(text::iso8601(utc(2000y / 1 / 1, 0, 0, 0)), "2000-01-01T00:00:00Z");
}

TEST_F(TextDates, LocalMidnightIsTheDaysFirstMomentInTheZoneAndRefusesImpossibleDays) {
    struct Case {
        const char* zone;
        int year, month, day;
        std::optional<text::Date> midnight;
    };
    const Case cases[] = {
        {kCentralEurope, 2026, 12, 12, utc(2026y / 12 / 11, 23, 0, 0)},
        {kCentralEurope, 2026, 7, 1, utc(2026y / 6 / 30, 22, 0, 0)},
        {kUSEastern, 2026, 3, 1, utc(2026y / 3 / 1, 5, 0, 0)},
        {kIndia, 2024, 2, 29, utc(2024y / 2 / 28, 18, 30, 0)},
        {"UTC0", 2026, 2, 30, std::nullopt},
        {"UTC0", 2025, 2, 29, std::nullopt},
        {"UTC0", 2026, 13, 1, std::nullopt},
        {"UTC0", 2026, 4, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        useZone(c.zone);
        EXPECT_EQ(text::localMidnight(c.year, c.month, c.day), c.midnight)
            << c.zone << " " << c.year << "-" << c.month << "-" << c.day;
    }
}

TEST_F(TextDates, WritesLocalDaysAndOffsets) {
    struct Case {
        const char* zone;
        text::Date moment;
        std::string day;
        std::string dateTime;
    };
    const Case cases[] = {
        {kCentralEurope, utc(2026y / 12 / 12, 4, 25, 7, 123), "2026-12-12", "2026-12-12T05:25:07.123+01:00"},
        {kCentralEurope, utc(2026y / 7 / 1, 12, 0, 0), "2026-07-01", "2026-07-01T14:00:00.000+02:00"},
        // Late evening in UTC is already the next day in Central Europe ...
        {kCentralEurope, utc(2026y / 12 / 11, 23, 30, 0), "2026-12-12", "2026-12-12T00:30:00.000+01:00"},
        // ... and early morning in UTC still the previous day in New York.
        {kUSEastern, utc(2026y / 12 / 12, 3, 0, 0), "2026-12-11", "2026-12-11T22:00:00.000-05:00"},
        {kIndia, utc(2026y / 12 / 12, 20, 0, 0), "2026-12-13", "2026-12-13T01:30:00.000+05:30"},
        {"UTC0", utc(2026y / 12 / 12, 4, 25, 7), "2026-12-12", "2026-12-12T04:25:07.000Z"},
    };
    for (const Case& c : cases) {
        useZone(c.zone);
        EXPECT_EQ(text::dayString(c.moment), c.day) << c.zone;
        EXPECT_EQ(text::iso8601(c.moment, text::Zone::local, text::FractionalSeconds::included), c.dateTime) << c.zone;
        // Whatever the zone, the UTC forms do not move.
        EXPECT_EQ(text::iso8601(c.moment), text::iso8601(c.moment, text::Zone::utc)) << c.zone;
        auto back = text::parseISO8601(c.dateTime, text::FractionalSeconds::included);
        EXPECT_EQ(back, floor<milliseconds>(c.moment)) << c.dateTime;
    }
}

TEST_F(TextDates, ParsesInternetDateTimes) {
    using text::FractionalSeconds;
    struct Case {
        std::string text;
        FractionalSeconds form;
        std::optional<text::Date> expected;
    };
    const text::Date moment = utc(2026y / 12 / 12, 4, 25, 7);
    const Case cases[] = {
        {"2026-12-12T04:25:07Z", FractionalSeconds::omitted, moment},
        {"2026-12-12T05:25:07+01:00", FractionalSeconds::omitted, moment},
        {"2026-12-11T23:55:07-04:30", FractionalSeconds::omitted, moment},
        {"2026-12-12T04:25:07+00:00", FractionalSeconds::omitted, moment},
        {"2026-12-12T04:25:07.123Z", FractionalSeconds::included, moment + milliseconds(123)},
        {"2026-12-12T04:25:07.5Z", FractionalSeconds::included, moment + milliseconds(500)},
        {"2026-12-12T04:25:07.123456789Z", FractionalSeconds::included, moment + nanoseconds(123456789)},
        {"2024-02-29T00:00:00Z", FractionalSeconds::omitted, utc(2024y / 2 / 29, 0, 0, 0)},
        {"1969-12-31T23:59:59Z", FractionalSeconds::omitted, utc(1969y / 12 / 31, 23, 59, 59)},
        // Refused.
        {"2026-12-12T04:25:07.123Z", FractionalSeconds::omitted, std::nullopt},
        {"2026-12-12T04:25:07Z", FractionalSeconds::included, std::nullopt},
        {"2026-12-12T04:25:07.Z", FractionalSeconds::included, std::nullopt},
        {"2026-12-12T04:25:07.1234567890Z", FractionalSeconds::included, std::nullopt},
        {"2026-12-12T04:25:07", FractionalSeconds::omitted, std::nullopt},
        {"2026-12-12", FractionalSeconds::omitted, std::nullopt},
        {"2026-12-12 04:25:07Z", FractionalSeconds::omitted, std::nullopt},
        {"2026-12-12T04:25Z", FractionalSeconds::omitted, std::nullopt},
        {"2026-12-12T04:25:07Z ", FractionalSeconds::omitted, std::nullopt},
        {" 2026-12-12T04:25:07Z", FractionalSeconds::omitted, std::nullopt},
        {"2026-12-12T04:25:07+0100", FractionalSeconds::omitted, std::nullopt},
        {"2026-12-12T04:25:07+01", FractionalSeconds::omitted, std::nullopt},
        {"2026-12-12T04:25:07+24:00", FractionalSeconds::omitted, std::nullopt},
        {"2023-02-29T00:00:00Z", FractionalSeconds::omitted, std::nullopt},
        {"2026-13-01T00:00:00Z", FractionalSeconds::omitted, std::nullopt},
        {"2026-00-01T00:00:00Z", FractionalSeconds::omitted, std::nullopt},
        {"2026-12-12T24:00:00Z", FractionalSeconds::omitted, std::nullopt},
        {"2026-12-12T23:60:00Z", FractionalSeconds::omitted, std::nullopt},
        {"2026-12-12T23:59:60Z", FractionalSeconds::omitted, std::nullopt},
        {"26-12-12T04:25:07Z", FractionalSeconds::omitted, std::nullopt},
        {"1000-01-01T00:00:00Z", FractionalSeconds::omitted, std::nullopt},  // beyond a Date's years
        {"9999-12-31T23:59:59.999Z", FractionalSeconds::included, std::nullopt},
        {"", FractionalSeconds::omitted, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text::parseISO8601(c.text, c.form), c.expected) << c.text;
    }
}

TEST(TextUTF16, LowercasesFullyAndConvertsUnitsBothWays) {
    EXPECT_EQ(text::lowercased("ABC \xC3\x89t\xC3\xA9 I"), "abc \xC3\xA9t\xC3\xA9 i");
    EXPECT_EQ(text::lowercased("\xC4\xB0"), "i\xCC\x87");  // full mapping, not one code point for one
    // The ASCII forms map A-Z and a-z only: accented letters and every other byte stay as they are.
    EXPECT_EQ(text::asciiLowercased("AbC.FLAC \xC3\x89 I@[`{"), "abc.flac \xC3\x89 i@[`{");
    EXPECT_EQ(text::asciiUppercased("aBc.flac \xC3\xA9 i@[`{"), "ABC.FLAC \xC3\xA9 I@[`{");
    EXPECT_EQ(text::utf16("a\xF0\x9F\x98\x80"), (std::u16string{u'a', 0xD83D, 0xDE00}));
    EXPECT_EQ(text::utf16("a\xFF"), (std::u16string{u'a', 0xFFFD}));
    EXPECT_EQ(text::fromUTF16(std::u16string{u'a', 0xD83D, 0xDE00}), "a\xF0\x9F\x98\x80");
    EXPECT_EQ(text::fromUTF16(std::u16string{0xD83D}), std::nullopt);
    EXPECT_EQ(text::fromUTF16(std::u16string{0xDE00, u'a'}), std::nullopt);
    EXPECT_EQ(text::fromUTF16(std::u16string{u'\0'}), std::string(1, '\0'));
}

TEST(TextFileByteCount, DecimalUnitsWithTheirDecimals) {
    setenv("LC_ALL", "C", 1);
    struct Row {
        std::int64_t bytes;
        const char* text;
    };
    const Row rows[] = {
        {-5, "Zero KB"},          {0, "Zero KB"},          {1, "1 byte"},          {999, "999 bytes"},
        {1'000, "1 KB"},          {1'499, "1 KB"},         {1'500, "2 KB"},        {999'499, "999 KB"},
        {999'500, "1 MB"},        {1'500'000, "1.5 MB"},   {2'000'000, "2 MB"},    {1'234'567'890, "1.23 GB"},
        {4'000'000'000'000, "4 TB"},
    };
    for (const Row& row : rows) EXPECT_EQ(text::fileByteCount(row.bytes), row.text) << row.bytes;
}

}  // namespace
}  // namespace text_tests
}  // namespace burlix
