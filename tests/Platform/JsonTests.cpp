#include "Platform/Json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace burlix {
namespace json_tests {
namespace {

using json::Value;

Value parsed(std::string_view text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value.has_value()) << text << ": " << (value ? "" : value.error().message);
    return value ? *value : Value();
}

std::string compactText(const Value& value) {
    auto text = json::compact(value);
    EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().message);
    return text.value_or("<error>");
}

TEST(JsonWriter, CompactWritesEachKindOfValue) {
    struct Case {
        Value value;
        std::string expected;
    };
    const Case cases[] = {
        {Value(), "null"},
        {Value(true), "true"},
        {Value(false), "false"},
        {Value(0), "0"},
        {Value(-42), "-42"},
        {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        // Doubles: the shortest text that reads back as the same double; integral ones
        // without a fraction.
        {Value(0.1), "0.1"},
        {Value(5.0), "5"},
        {Value(-2.5), "-2.5"},
        {Value(1e20), "1e+20"},
        {Value(1.5e-7), "1.5e-07"},
        {Value(0.30000000000000004), "0.30000000000000004"},
        {Value(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
        // Strings: short escapes, \u for other controls, "/" and DEL and non-ASCII untouched.
        {Value("a\"b\\c"), R"("a\"b\\c")"},
        {Value("\b\f\n\r\t"), R"("\b\f\n\r\t")"},
        {Value(std::string("\x01\x1f", 2)), R"("\u0001\u001f")"},
        {Value(std::string("nul\0!", 5)), R"("nul\u0000!")"},
        {Value("a/b"), R"("a/b")"},
        {Value("\x7f"), "\"\x7f\""},
        {Value("é€😀"), "\"é€😀\""},
        {Value::array(), "[]"},
        {Value::object(), "{}"},
        {Value::array({1, "x", nullptr, Value::array()}), R"([1,"x",null,[]])"},
        // Keys sorted by their UTF-8 bytes: upper case before lower case, non-ASCII last.
        {parsed(R"({"é":1,"b":2,"B":3,"a":{"z":[],"y":{}}})"), R"({"B":3,"a":{"y":{},"z":[]},"b":2,"é":1})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compactText(c.value), c.expected) << c.value.dump();
    }
}

TEST(JsonWriter, PrettyLaysOutTwoSpacesPerLevelWithSpacedColons) {
    Value document = parsed(R"({"tags":["a/b",{"k":1}],"name":"x","empty":{},"none":[],"nested":{"z":true,"a":null}})");
    const std::string expected =
        "{\n"
        "  \"empty\" : {},\n"
        "  \"name\" : \"x\",\n"
        "  \"nested\" : {\n"
        "    \"a\" : null,\n"
        "    \"z\" : true\n"
        "  },\n"
        "  \"none\" : [],\n"
        "  \"tags\" : [\n"
        "    \"a/b\",\n"
        "    {\n"
        "      \"k\" : 1\n"
        "    }\n"
        "  ]\n"
        "}";
    auto text = json::pretty(document);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, expected);

    for (const auto& [scalar, expectedScalar] : {std::pair{Value(3), "3"}, std::pair{Value("s"), "\"s\""},
                                                std::pair{Value::object(), "{}"}, std::pair{Value::array(), "[]"}}) {
        EXPECT_EQ(json::pretty(scalar).value_or("<error>"), expectedScalar);
    }
}

TEST(JsonWriter, WrittenTextReadsBackAsTheSameValue) {
    Value document = parsed(R"({"a":[0.1,-0.0,1e-300,123456789.125,9007199254740993],"s":"\u0000\u2028\ud83d\ude00","n":{"m":[[]]}})");
    for (auto write : {json::compact, json::pretty}) {
        auto text = write(document);
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(parsed(*text), document) << *text;
    }
}

TEST(JsonWriter, RefusesNonFiniteNumbersAndNamesWhereTheyAre) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        Value value;
        std::string location;
    };
    const Case cases[] = {
        {Value(nan), "the top-level value"},
        {Value({{"settings", {{"gains", {1.0, 2.0, -inf}}}}}), "settings.gains[2]"},
        {Value::array({Value::object({{"x", inf}})}), "[0].x"},
        {Value({{"f", json::floatValue(std::numeric_limits<float>::infinity())}}), "f"},
    };
    for (const Case& c : cases) {
        for (auto write : {json::compact, json::pretty}) {
            auto text = write(c.value);
            ASSERT_FALSE(text.has_value()) << *text;
            EXPECT_EQ(text.error().kind, json::WriteError::Kind::nonFiniteNumber);
            EXPECT_NE(text.error().message.find(c.location), std::string::npos) << text.error().message;
        }
    }
}

TEST(JsonWriter, RefusesInvalidUTF8InStringsAndKeys) {
    const std::string bad[] = {"\xff", "a\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"};
    for (const std::string& text : bad) {
        for (const Value& value : {Value(text), Value({{"k", {text}}}), Value({{text, 1}})}) {
            for (auto write : {json::compact, json::pretty}) {
                auto written = write(value);
                ASSERT_FALSE(written.has_value());
                EXPECT_EQ(written.error().kind, json::WriteError::Kind::invalidUTF8);
            }
        }
    }
    auto written = json::compact(Value({{"k", {"ok", "\xff"}}}));
    ASSERT_FALSE(written.has_value());
    EXPECT_NE(written.error().message.find("k[1]"), std::string::npos) << written.error().message;
}

TEST(JsonWriter, FloatValueWritesTheFloatsShortestText) {
    struct Case {
        Value value;
        std::string expected;
    };
    const Case cases[] = {
        {json::floatValue(0.1f), "0.1"},
        {json::floatValue(0.93f), "0.93"},
        {Value(static_cast<double>(0.93f)), "0.9300000071525574"},  // widened on purpose
        {json::floatValue(-1.5f), "-1.5"},
        {json::floatValue(16777216.0f), "16777216"},
        {json::floatValue(std::numeric_limits<float>::max()), "3.4028235e+38"},
        {json::floatValue(std::numeric_limits<float>::denorm_min()), "1e-45"},
    };
    for (const Case& c : cases) EXPECT_EQ(compactText(c.value), c.expected);

    // What floatValue writes reads back as the same float.
    for (float f : {0.1f, 0.93f, 1.0f / 3.0f, std::numeric_limits<float>::max(),
                    std::numeric_limits<float>::lowest(), std::numeric_limits<float>::denorm_min()}) {
        Value object = parsed(compactText(Value({{"f", json::floatValue(f)}})));
        auto back = json::requireFloat(object, "f");
        ASSERT_TRUE(back.has_value()) << f;
        EXPECT_EQ(*back, f);
    }
}

TEST(JsonParse, ReadsDocumentsAndReportsBrokenOnes) {
    EXPECT_EQ(parsed(R"( {"a" : [1, 2.5, "x", true, null]} )"),
              Value({{"a", {1, 2.5, "x", true, nullptr}}}));
    EXPECT_EQ(parsed("7"), Value(7));

    const std::string broken[] = {
        "",
        "{",
        "{\"a\":1,}",
        "[1] [2]",
        "{'a':1}",
        "\"\xff\"",             // invalid UTF-8 inside a string
        "\"\xed\xa0\x80\"",     // an encoded surrogate
        R"("\ud800")",          // an unpaired surrogate escape
        "[1e400]",              // overflows a double
        "NaN",
        "[1] // comment",
    };
    for (const std::string& text : broken) {
        auto value = json::parse(text);
        EXPECT_FALSE(value.has_value()) << text;
        if (!value) {
            EXPECT_FALSE(value.error().message.empty());
        }
    }
}

TEST(JsonParse, RefusesNestingBeyondFiveHundredTwelveLevels) {
    auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    EXPECT_TRUE(json::parse(nested(512)).has_value());
    auto deep = json::parse(nested(513));
    ASSERT_FALSE(deep.has_value());
    EXPECT_NE(deep.error().message.find("512"), std::string::npos);
    // A hostile document far deeper than any stack could walk fails the same way.
    EXPECT_FALSE(json::parse(std::string(1'000'000, '[')).has_value());
}

// --- checked decoding ---

struct DecodeCase {
    std::string member;  // JSON text of the value under key "v", or empty for a missing key
    std::optional<double> expected;  // nullopt: the decode fails
};

Value holding(const std::string& member) {
    return member.empty() ? Value::object() : parsed("{\"v\":" + member + "}");
}

TEST(JsonDecode, IntegersAcceptIntegralNumbersOnly) {
    const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
        {"5", 5},
        {"-5", -5},
        {"5.0", 5},
        {"5e2", 500},
        {"-0.0", 0},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"-9.223372036854775808e18", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"9.3e18", std::nullopt},
        {"-1e19", std::nullopt},
        {"5.5", std::nullopt},
        {"1e-1", std::nullopt},
        {"true", std::nullopt},
        {"false", std::nullopt},
        {"\"5\"", std::nullopt},
        {"[5]", std::nullopt},
        {"null", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [member, expected] : cases) {
        auto value = json::requireInt(holding(member), "v");
        if (expected) {
            ASSERT_TRUE(value.has_value()) << member << ": " << value.error().describe();
            EXPECT_EQ(*value, *expected) << member;
        } else {
            EXPECT_FALSE(value.has_value()) << member << " read as " << *value;
        }
    }
}

TEST(JsonDecode, DoublesAndFloatsAcceptFiniteNumbersInRange) {
    const DecodeCase doubles[] = {
        {"2.5", 2.5}, {"7", 7.0}, {"-7", -7.0}, {"18446744073709551615", 18446744073709551615.0},
        {"1e308", 1e308}, {"true", std::nullopt}, {"\"2.5\"", std::nullopt}, {"null", std::nullopt},
        {"{}", std::nullopt}, {"", std::nullopt},
    };
    for (const DecodeCase& c : doubles) {
        auto value = json::requireDouble(holding(c.member), "v");
        EXPECT_EQ(value.has_value(), c.expected.has_value()) << c.member;
        if (value && c.expected) {
            EXPECT_EQ(*value, *c.expected) << c.member;
        }
    }
    const DecodeCase floats[] = {
        {"0.1", 0.1f},
        {"3", 3.0f},
        {"3.4028235e38", std::numeric_limits<float>::max()},
        {"-3.4028235e38", std::numeric_limits<float>::lowest()},
        {"3.4028235677973362e38", std::numeric_limits<float>::max()},  // just below the rounding edge
        {"3.4028235677973366e38", std::nullopt},                       // the edge rounds to infinity
        {"1e39", std::nullopt},
        {"-1e300", std::nullopt},
        {"1e-50", 0.0f},
        {"false", std::nullopt},
    };
    for (const DecodeCase& c : floats) {
        auto value = json::requireFloat(holding(c.member), "v");
        EXPECT_EQ(value.has_value(), c.expected.has_value()) << c.member;
        if (value && c.expected) {
            EXPECT_EQ(*value, static_cast<float>(*c.expected)) << c.member;
        }
    }
    // Values made in code can hold what no parsed text can.
    Value made = {{"nan", std::nan("")}, {"inf", std::numeric_limits<double>::infinity()}};
    for (const char* key : {"nan", "inf"}) {
        EXPECT_FALSE(json::requireDouble(made, key).has_value()) << key;
        EXPECT_FALSE(json::requireFloat(made, key).has_value()) << key;
        EXPECT_FALSE(json::requireInt(made, key).has_value()) << key;
    }
}

TEST(JsonDecode, StringsAndBooleansNeverConvert) {
    Value object = parsed(R"({"s":"text","b":true,"zero":0,"one":1,"sb":"true","n":null})");
    EXPECT_EQ(json::requireString(object, "s").value_or(""), "text");
    EXPECT_EQ(json::requireBool(object, "b").value_or(false), true);
    for (const char* key : {"b", "one", "n", "missing"}) EXPECT_FALSE(json::requireString(object, key)) << key;
    for (const char* key : {"zero", "one", "sb", "n", "missing"}) EXPECT_FALSE(json::requireBool(object, key)) << key;
}

enum class Outcome { fails, absent, present };

template <typename T>
Outcome outcomeOf(const std::expected<std::optional<T>, json::DecodeError>& result) {
    if (!result) return Outcome::fails;
    return result->has_value() ? Outcome::present : Outcome::absent;
}

Outcome outcomeOf(const std::expected<const Value*, json::DecodeError>& result) {
    if (!result) return Outcome::fails;
    return *result != nullptr ? Outcome::present : Outcome::absent;
}

TEST(JsonDecode, OptionalReadersTreatMissingAndNullAsAbsentButWrongTypesAsFailures) {
    Value object = parsed(R"({"n":null,"s":"x","i":3,"b":false,"a":[],"o":{}})");
    using Read = std::function<Outcome(std::string_view key)>;
    struct Reader {
        const char* name;
        Read read;
        std::string_view accepts;  // the one key of matching type
    };
    const Reader readers[] = {
        {"string", [&](auto key) { return outcomeOf(json::optionalString(object, key)); }, "s"},
        {"int", [&](auto key) { return outcomeOf(json::optionalInt(object, key)); }, "i"},
        {"double", [&](auto key) { return outcomeOf(json::optionalDouble(object, key)); }, "i"},
        {"float", [&](auto key) { return outcomeOf(json::optionalFloat(object, key)); }, "i"},
        {"bool", [&](auto key) { return outcomeOf(json::optionalBool(object, key)); }, "b"},
        {"array", [&](auto key) { return outcomeOf(json::optionalArray(object, key)); }, "a"},
        {"object", [&](auto key) { return outcomeOf(json::optionalObjectMember(object, key)); }, "o"},
    };
    for (const Reader& reader : readers) {
        SCOPED_TRACE(reader.name);
        EXPECT_EQ(reader.read("missing"), Outcome::absent);
        EXPECT_EQ(reader.read("n"), Outcome::absent);
        for (std::string_view key : {"s", "i", "b", "a", "o"}) {
            EXPECT_EQ(reader.read(key), key == reader.accepts ? Outcome::present : Outcome::fails) << key;
        }
    }
}

TEST(JsonDecode, ContainerReadersPointIntoTheObject) {
    Value object = parsed(R"({"a":[1,2],"o":{"k":"v"},"n":null})");
    auto array = json::requireArray(object, "a");
    ASSERT_TRUE(array.has_value());
    EXPECT_EQ(*array, &object["a"]);
    auto inner = json::requireObjectMember(object, "o");
    ASSERT_TRUE(inner.has_value());
    EXPECT_EQ(json::requireString(**inner, "k").value_or(""), "v");
    EXPECT_FALSE(json::requireArray(object, "o"));
    EXPECT_FALSE(json::requireObjectMember(object, "a"));
    EXPECT_FALSE(json::requireArray(object, "n"));
    EXPECT_FALSE(json::requireObjectMember(object, "missing"));
}

TEST(JsonDecode, ErrorsNameThePathAndTheProblem) {
    Value object = parsed(R"({"threshold":"high","tags":["a",2],"list":[1]})");
    EXPECT_TRUE(json::requireObject(object).has_value());
    auto notObject = json::requireObject(object["tags"], "tags");
    ASSERT_FALSE(notObject.has_value());
    EXPECT_EQ(notObject.error().describe(), "tags: expected an object");

    auto wrongType = json::requireDouble(object, "threshold");
    ASSERT_FALSE(wrongType.has_value());
    EXPECT_EQ(wrongType.error().path, "threshold");
    EXPECT_EQ(wrongType.error().under("settings").describe(), "settings.threshold: expected a number");

    auto missing = json::requireString(object, "name");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().describe(), "name: missing");

    auto element = json::asStringArray(object["tags"], "tags");
    ASSERT_FALSE(element.has_value());
    EXPECT_EQ(element.error().describe(), "tags[1]: expected a string");
    EXPECT_EQ(element.error().under("[0]").path, "[0].tags[1]");
    EXPECT_EQ(json::DecodeError({"[3]", "x"}).under("items").path, "items[3]");
    EXPECT_EQ(json::DecodeError({"", "x"}).under("items").describe(), "items: x");
    EXPECT_EQ(json::DecodeError({"", "expected an object"}).describe(), "expected an object");

    auto strings = json::asStringArray(parsed(R"(["a","b"])"));
    ASSERT_TRUE(strings.has_value());
    EXPECT_EQ(*strings, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(json::asStringArray(object["list"]).has_value());
    EXPECT_FALSE(json::asStringArray(object).has_value());
}

}  // namespace
}  // namespace json_tests
}  // namespace burlix
