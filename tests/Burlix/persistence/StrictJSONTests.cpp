#include "Burlix/persistence/StrictJSON.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace burlix {
namespace strict_json_tests {
namespace {

using StrictJSON::Failure;

// What one call comes to: success, one of the scanner's failures, or an error of the string
// decoder or the general reader (no failure).
enum class Outcome { passes, malformed, duplicateKey, tooDeep, decodeOrReadError };

Outcome outcomeOf(std::string_view text) {
    auto result = StrictJSON::object(text);
    if (result) return Outcome::passes;
    EXPECT_FALSE(result.error().message.empty());
    if (!result.error().failure) return Outcome::decodeOrReadError;
    switch (*result.error().failure) {
    case Failure::malformed: return Outcome::malformed;
    case Failure::duplicateKey: return Outcome::duplicateKey;
    case Failure::tooDeep: return Outcome::tooDeep;
    }
    return Outcome::decodeOrReadError;
}

std::string repeat(std::string_view piece, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += piece;
    return text;
}

// `objects` objects nested inside one another under the key "k", the innermost holding `inner`.
std::string nestedObjects(int objects, std::string_view inner) {
    return repeat("{\"k\":", objects - 1) + "{" + std::string(inner) + "}" + repeat("}", objects - 1);
}

struct Case {
    const char* name;
    std::string text;
    Outcome expected;
};

void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        EXPECT_EQ(outcomeOf(c.text), c.expected) << c.name << ": " << testing::PrintToString(c.text);
    }
}

const std::string kPrecomposedE = "\xc3\xa9";  // U+00E9
const std::string kCombiningE = "e\xcc\x81";   // e + U+0301

TEST(StrictJSON, AcceptsExactlyOneTopLevelObject) {
    check({
        {"empty object", "{}", Outcome::passes},
        {"surrounded by whitespace", " \t\r\n{}\n\r\t ", Outcome::passes},
        {"every kind of value", R"({"s":"x","n":-1.5e3,"t":true,"f":false,"z":null,"a":[1,[],{}],"o":{"p":{}}})",
         Outcome::passes},
        {"whitespace everywhere", "{ \"a\" : [ 1 , 2 ] , \"b\" : { } }", Outcome::passes},
        {"empty input", "", Outcome::malformed},
        {"whitespace only", " \n", Outcome::malformed},
        {"top-level array", "[]", Outcome::malformed},
        {"top-level string", "\"{}\"", Outcome::malformed},
        {"top-level number", "1", Outcome::malformed},
        {"top-level literal", "null", Outcome::malformed},
        {"two objects", "{}{}", Outcome::malformed},
        {"two objects with space", "{} {}", Outcome::malformed},
        {"trailing garbage", "{}x", Outcome::malformed},
        {"byte-order mark", "\xef\xbb\xbf{}", Outcome::malformed},
        {"form feed is not whitespace", "\f{}", Outcome::malformed},
        {"unclosed object", "{\"a\":1", Outcome::malformed},
        {"missing colon", "{\"a\" 1}", Outcome::malformed},
        {"missing value", "{\"a\":}", Outcome::malformed},
        {"unquoted key", "{a:1}", Outcome::malformed},
        {"number as key", "{1:1}", Outcome::malformed},
        {"comma before closing brace", "{\"a\":1,}", Outcome::malformed},
        {"comma before closing bracket", "{\"a\":[1,]}", Outcome::malformed},
        {"lone comma", "{,}", Outcome::malformed},
        {"missing comma", "{\"a\":1 \"b\":2}", Outcome::malformed},
        {"unclosed array", "{\"a\":[1}", Outcome::malformed},
        {"single quotes", "{'a':1}", Outcome::malformed},
        {"comment", "{} // x", Outcome::malformed},
        {"NUL after the object", std::string("{}\0", 3), Outcome::malformed},
    });
}

TEST(StrictJSON, RefusesRepeatedKeysUnderCanonicalEquivalence) {
    check({
        {"same key twice", R"({"a":1,"a":2})", Outcome::duplicateKey},
        {"same key, different values' types", R"({"a":{},"b":0,"a":[]})", Outcome::duplicateKey},
        {"escaped spelling", R"({"A":1,"\u0041":2})", Outcome::duplicateKey},
        {"escaped solidus", R"({"a/b":1,"a\/b":2})", Outcome::duplicateKey},
        {"precomposed and combining", "{\"" + kPrecomposedE + "\":1,\"" + kCombiningE + "\":2}", Outcome::duplicateKey},
        {"combining and escaped precomposed", "{\"" + kCombiningE + R"(":1,"\u00e9":2})", Outcome::duplicateKey},
        {"repeat in a nested object", R"({"o":{"a":1,"a":2}})", Outcome::duplicateKey},
        {"cut off right after the repeated key", R"({"a":1,"a")", Outcome::duplicateKey},
        {"cut off after the colon", R"({"a":1,"a":)", Outcome::duplicateKey},
        {"repeat before a later syntax error", R"({"a":1,"a":2,})", Outcome::duplicateKey},
        {"same key in a nested object", R"({"a":{"a":{"a":1}}})", Outcome::passes},
        {"same key in sibling objects", R"({"list":[{"a":1},{"a":2}],"x":{"a":3},"y":{"a":4}})", Outcome::passes},
        {"different letters", "{\"e\":1,\"" + kPrecomposedE + "\":2,\"E\":3}", Outcome::passes},
        {"compatibility-only equivalents stay distinct", "{\"fi\":1,\"\xef\xac\x81\":2}", Outcome::passes},
        {"empty key once", R"({"":1})", Outcome::passes},
        {"empty key twice", R"({"":1,"":2})", Outcome::duplicateKey},
    });
}

TEST(StrictJSON, BoundsNestingAtOneHundredTwentyEightLevels) {
    check({
        {"129 objects, innermost empty", nestedObjects(129, ""), Outcome::passes},
        {"129 objects, innermost holds a number", nestedObjects(129, "\"k\":1"), Outcome::tooDeep},
        {"129 objects, innermost holds an empty object", nestedObjects(129, "\"k\":{}"), Outcome::tooDeep},
        {"too deep wins over malformed", nestedObjects(129, "\"k\":@"), Outcome::tooDeep},
        {"too deep even when cut off", repeat("{\"k\":", 129), Outcome::tooDeep},
        {"128 objects, innermost holds a number", nestedObjects(128, "\"k\":1"), Outcome::passes},
        {"arrays: 128 inside the object, innermost empty", "{\"k\":" + repeat("[", 128) + repeat("]", 128) + "}",
         Outcome::passes},
        {"arrays: 128 inside the object, innermost holds a value", "{\"k\":" + repeat("[", 128) + "0" + repeat("]", 128) + "}",
         Outcome::tooDeep},
        {"far too deep for any stack", "{\"k\":" + repeat("[", 1'000'000), Outcome::tooDeep},
    });
}

TEST(StrictJSON, ScansStringsByTheGrammar) {
    check({
        {"escapes for TAB and LF", R"({"a":"x\ty\nz"})", Outcome::passes},
        {"every short escape", R"({"a":"\" \\ \/ \b \f \n \r \t"})", Outcome::passes},
        {"unicode escape, either case", R"({"a":"\u00E9\u00e9"})", Outcome::passes},
        {"surrogate pair", R"({"a":"\ud83d\ude00"})", Outcome::passes},
        {"DEL and non-ASCII pass", "{\"a\":\"\x7f" + kPrecomposedE + "\xf0\x9f\x98\x80\"}", Outcome::passes},
        {"raw TAB", "{\"a\":\"x\ty\"}", Outcome::malformed},
        {"raw LF", "{\"a\":\"x\ny\"}", Outcome::malformed},
        {"raw NUL", std::string("{\"a\":\"\0\"}", 8), Outcome::malformed},
        {"raw control in a key", "{\"\x1f\":1}", Outcome::malformed},
        {"backslash x", R"({"a":"\x41"})", Outcome::malformed},
        {"three hex digits", R"({"a":"\u004"})", Outcome::malformed},
        {"non-hex letter", R"({"a":"\u00g1"})", Outcome::malformed},
        {"unterminated", R"({"a":"abc)", Outcome::malformed},
        {"cut off after a backslash", R"({"a":"abc\)", Outcome::malformed},
        {"cut off inside a unicode escape", R"({"a":"\u00)", Outcome::malformed},
        // What the grammar lets through but the decoder refuses.
        {"unpaired high surrogate", R"({"a":"\ud800"})", Outcome::decodeOrReadError},
        {"unpaired low surrogate", R"({"a":"\udc00x"})", Outcome::decodeOrReadError},
        {"invalid UTF-8 in a value", "{\"a\":\"\xff\"}", Outcome::decodeOrReadError},
        {"invalid UTF-8 in a key", "{\"\xc3\":1}", Outcome::decodeOrReadError},
        {"encoded surrogate", "{\"a\":\"\xed\xa0\x80\"}", Outcome::decodeOrReadError},
        {"overlong form beside an escape", "{\"a\":\"\\n\xc0\xaf\"}", Outcome::decodeOrReadError},
        {"decode error before a later repeat", "{\"a\":\"\xff\",\"a\":1}", Outcome::decodeOrReadError},
    });
}

TEST(StrictJSON, ScansNumbersAndLiteralsByTheGrammar) {
    check({
        {"minus zero", R"({"n":-0})", Outcome::passes},
        {"fraction and negative exponent", R"({"n":0.5e-3})", Outcome::passes},
        {"capital exponent with plus", R"({"n":1E+2})", Outcome::passes},
        {"numbers in an array", R"({"n":[0,-1,10.25,2e10]})", Outcome::passes},
        {"leading zero", R"({"n":01})", Outcome::malformed},
        {"fraction without digits", R"({"n":1.})", Outcome::malformed},
        {"leading point", R"({"n":.5})", Outcome::malformed},
        {"lone minus", R"({"n":-})", Outcome::malformed},
        {"minus then point", R"({"n":-.5})", Outcome::malformed},
        {"leading plus", R"({"n":+1})", Outcome::malformed},
        {"exponent without digits", R"({"n":1e})", Outcome::malformed},
        {"exponent with sign only", R"({"n":1e+})", Outcome::malformed},
        {"hexadecimal", R"({"n":0x10})", Outcome::malformed},
        {"infinity", R"({"n":Infinity})", Outcome::malformed},
        {"literals", R"({"a":true,"b":false,"c":null})", Outcome::passes},
        {"literal cut short", R"({"a":tru})", Outcome::malformed},
        {"literal cut short at the end", R"({"a":nul)", Outcome::malformed},
        {"capital letter", R"({"a":True})", Outcome::malformed},
        {"followed by a letter", R"({"a":truex})", Outcome::malformed},
        {"null followed by a digit", R"({"a":null0})", Outcome::malformed},
        // The grammar allows it; the general reader cannot hold it as a double.
        {"number beyond a double", R"({"n":1e400})", Outcome::decodeOrReadError},
    });
}

TEST(StrictJSON, ReturnsTheObjectAsTheGeneralReaderSeesIt) {
    const std::string text =
        R"({"s":"caf\u00e9 \/ \"q\"","n":[0,-1.5,1e2,18446744073709551615],"b":{"t":true,"z":null},"e":{}})";
    auto result = StrictJSON::object(text);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(*result, nlohmann::json::parse(text));
    EXPECT_EQ((*result)["s"], "caf\xc3\xa9 / \"q\"");
    // Keys keep their own spelling; composing them is only for the comparison.
    auto decomposed = StrictJSON::object("{\"" + kCombiningE + "\":1}");
    ASSERT_TRUE(decomposed.has_value());
    EXPECT_TRUE(decomposed->contains(kCombiningE));
}

TEST(StrictJSON, KeepingSomeMembersChecksTheOthersAsFullyAsTheWholeRead) {
    static constexpr std::string_view keys[] = {"id", "n"};
    const std::string texts[] = {
        R"({"id":"A","n":1,"o":{"p":[1,2,{"q":null}]},"s":"x"})",
        R"({"o":{"p":1e999},"id":"A"})",            // a number no double holds, in a dropped member
        R"({"o":["\ud800"],"id":"A"})",             // an unpaired surrogate, in a dropped member
        R"({"o":{"p":1,"p":2},"id":"A"})",           // a repeated key, in a dropped member
        R"({"o":{"p":")" + std::string("\xff") + R"("},"id":"A"})",  // bytes that are no UTF-8
        R"({"id":{"deep":[1]},"other":true})",      // a kept member that is an object
        R"([{"id":"A"}])",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const auto whole = StrictJSON::object(text);
        const auto kept = StrictJSON::object(text, keys);
        ASSERT_EQ(kept.has_value(), whole.has_value());
        if (!whole) {
            EXPECT_EQ(kept.error().failure, whole.error().failure);
            continue;
        }
        nlohmann::json expected = nlohmann::json::object();
        for (std::string_view key : keys) {
            if (whole->contains(key)) expected[std::string(key)] = (*whole)[std::string(key)];
        }
        EXPECT_EQ(*kept, expected);
    }
}

TEST(StrictJSON, ErrorMessagesSayWhereTheScanStopped) {
    auto repeated = StrictJSON::object(R"({"a":1, "a":2})");
    ASSERT_FALSE(repeated.has_value());
    EXPECT_NE(repeated.error().message.find("byte 8"), std::string::npos) << repeated.error().message;

    auto malformed = StrictJSON::object(R"({"a":01})");
    ASSERT_FALSE(malformed.has_value());
    EXPECT_NE(malformed.error().message.find("byte 6"), std::string::npos) << malformed.error().message;
}

}  // namespace
}  // namespace strict_json_tests
}  // namespace burlix
