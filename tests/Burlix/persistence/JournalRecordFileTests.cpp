#include "Burlix/persistence/JournalRecordFile.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <string>
#include <vector>

namespace burlix {
namespace journal_record_file_tests {
namespace {

using Intent = PersistenceJournal::Intent;
using JournalRecordFile::Record;

Uuid uuid(std::string_view text) { return *Uuid::parse(text); }

const Uuid kFirst = uuid("00000000-0000-4000-8000-00000000000A");
const Uuid kSecond = uuid("00000000-0000-4000-8000-00000000000B");

Clock::Date referenceDate(double seconds) { return *dateFromReferenceSeconds(seconds); }

Intent intent(Uuid id, std::string kind, double at, std::string payload, std::optional<std::uint64_t> order) {
    return Intent{id, std::move(kind), referenceDate(at), std::move(payload), order};
}

std::string line(const Record& record) { return *JournalRecordFile::encode(record); }

TEST(JournalRecordFile, IntentLinesCarryTheDocumentedKeysAndRoundTrip) {
    const std::string binary("{\"a\":1}\n\x00\xff", 10);
    const Record withOrder{intent(kFirst, "review-stack", 786'000'000.25, binary, 7), std::nullopt};
    const std::string text = line(withOrder);

    ASSERT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line per record";
    const auto json = nlohmann::json::parse(text);
    const auto& body = json.at("intent");
    EXPECT_EQ(body.at("id"), "00000000-0000-4000-8000-00000000000A");
    EXPECT_EQ(body.at("kind"), "review-stack");
    EXPECT_DOUBLE_EQ(body.at("at").get<double>(), 786'000'000.25);
    EXPECT_EQ(body.at("payload"), "eyJhIjoxfQoA/w==");
    EXPECT_EQ(body.at("order"), 7);
    EXPECT_FALSE(json.contains("completed"));

    EXPECT_EQ(JournalRecordFile::decode(text.substr(0, text.size() - 1)), withOrder);

    const Record withoutOrder{intent(kSecond, "verdict", 1.5, "", std::nullopt), std::nullopt};
    const std::string plain = line(withoutOrder);
    EXPECT_FALSE(nlohmann::json::parse(plain).at("intent").contains("order")) << "absent, not null";
    EXPECT_EQ(JournalRecordFile::decode(plain.substr(0, plain.size() - 1)), withoutOrder);

    const Record completion{std::nullopt, kFirst};
    EXPECT_EQ(line(completion), "{\"completed\":\"00000000-0000-4000-8000-00000000000A\"}\n");
}

TEST(JournalRecordFile, ReaderIsLenientWhereTheFormatAllows) {
    struct Case {
        const char* name;
        std::string text;
        Record expected;
    };
    const Case cases[] = {
        {"lower-case ids",
         R"({"completed":"00000000-0000-4000-8000-00000000000a"})",
         Record{std::nullopt, kFirst}},
        {"unknown keys and key order",
         R"({"extra":[1,2],"intent":{"payload":"eA==","order":3,"kind":"k","at":2,"id":"00000000-0000-4000-8000-00000000000B","more":{}}})",
         Record{intent(kSecond, "k", 2, "x", 3), std::nullopt}},
        {"null members count as absent",
         R"({"intent":null,"completed":"00000000-0000-4000-8000-00000000000A"})",
         Record{std::nullopt, kFirst}},
        {"null order",
         R"({"intent":{"id":"00000000-0000-4000-8000-00000000000A","kind":"k","at":0,"payload":"","order":null}})",
         Record{intent(kFirst, "k", 0, "", std::nullopt), std::nullopt}},
        {"orders beyond the signed range",
         R"({"intent":{"id":"00000000-0000-4000-8000-00000000000A","kind":"k","at":0,"payload":"","order":18446744073709551615}})",
         Record{intent(kFirst, "k", 0, "", std::numeric_limits<std::uint64_t>::max()), std::nullopt}},
        {"an integral order written with a fraction",
         R"({"intent":{"id":"00000000-0000-4000-8000-00000000000A","kind":"k","at":0,"payload":"","order":4.0}})",
         Record{intent(kFirst, "k", 0, "", 4), std::nullopt}},
        {"both members: an intent record",
         R"({"intent":{"id":"00000000-0000-4000-8000-00000000000A","kind":"k","at":0,"payload":""},"completed":"00000000-0000-4000-8000-00000000000B"})",
         Record{intent(kFirst, "k", 0, "", std::nullopt), kSecond}},
    };
    for (const auto& c : cases) EXPECT_EQ(JournalRecordFile::decode(c.text), c.expected) << c.name;
}

TEST(JournalRecordFile, LinesThatAreNoRecordMeanCorruption) {
    struct Case {
        const char* name;
        std::string text;
        bool corruptCase;  // the journal's own `corrupt` rather than a decoding error
    };
    const Case cases[] = {
        {"empty object", "{}", true},
        {"both members null", R"({"intent":null,"completed":null})", true},
        {"empty line", "", false},
        {"not JSON", "intent", false},
        {"an array", "[]", false},
        {"completion not a UUID", R"({"completed":"xyz"})", false},
        {"completion a number", R"({"completed":5})", false},
        {"intent missing its kind", R"({"intent":{"id":"00000000-0000-4000-8000-00000000000A","at":0,"payload":""}})", false},
        {"intent missing its id", R"({"intent":{"kind":"k","at":0,"payload":""}})", false},
        {"payload not base64", R"({"intent":{"id":"00000000-0000-4000-8000-00000000000A","kind":"k","at":0,"payload":"e A=="}})", false},
        {"date as text", R"({"intent":{"id":"00000000-0000-4000-8000-00000000000A","kind":"k","at":"0","payload":""}})", false},
        {"date beyond any calendar", R"({"intent":{"id":"00000000-0000-4000-8000-00000000000A","kind":"k","at":1e300,"payload":""}})", false},
        {"negative order", R"({"intent":{"id":"00000000-0000-4000-8000-00000000000A","kind":"k","at":0,"payload":"","order":-1}})", false},
        {"fractional order", R"({"intent":{"id":"00000000-0000-4000-8000-00000000000A","kind":"k","at":0,"payload":"","order":1.5}})", false},
        {"intent not an object", R"({"intent":"x"})", false},
    };
    for (const auto& c : cases) {
        const auto decoded = JournalRecordFile::decode(c.text);
        ASSERT_FALSE(decoded.has_value()) << c.name;
        EXPECT_TRUE(decoded.error().isCorruption()) << c.name;
        EXPECT_EQ(decoded.error().kind == PersistenceJournal::Error::Kind::failure, c.corruptCase) << c.name;
    }
}

// Lines laid out exactly as the writer lays them out are read without the general JSON reader;
// they must give the same records, and the same refusals, as it would.
TEST(JournalRecordFile, LinesInTheWritersOwnLayoutReadAsThroughTheJSONReader) {
    const Record roundTrips[] = {
        {intent(kFirst, "review-stack", 786'000'000.25, std::string("{\"a\":1}\n\x00\xff", 10), 7), std::nullopt},
        {intent(kFirst, "k", 0, "", std::nullopt), std::nullopt},
        {intent(kSecond, "k", -1.5, "x", 0), std::nullopt},
        {intent(kSecond, "k", 1e-7, "x", std::numeric_limits<std::uint64_t>::max()), std::nullopt},
        {intent(kFirst, "quote\"and\\back", 3, "x", 2), std::nullopt},  // escaped in the line
        {intent(kFirst, "caf\u00e9", 3, "x", 2), std::nullopt},            // beyond ASCII
        {std::nullopt, kSecond},
    };
    for (const auto& record : roundTrips) {
        const std::string text = line(record);
        EXPECT_EQ(JournalRecordFile::decode(text.substr(0, text.size() - 1)), record) << text;
    }

    const std::string id = R"("id":"00000000-0000-4000-8000-00000000000A")";
    EXPECT_EQ(JournalRecordFile::decode(R"({"intent":{"at":2,"id":"00000000-0000-4000-8000-00000000000a","kind":"k","order":3,"payload":"eA=="}})"),
              (Record{intent(kFirst, "k", 2, "x", 3), std::nullopt}))
        << "lower-case id";
    const std::string refused[] = {
        R"({"intent":{"at":01,)" + id + R"(,"kind":"k","payload":""}})",                           // leading zero
        R"({"intent":{"at":1e400,)" + id + R"(,"kind":"k","payload":""}})",                        // beyond a double
        R"({"intent":{"at":1e300,)" + id + R"(,"kind":"k","payload":""}})",                        // beyond any calendar
        R"({"intent":{"at":.5,)" + id + R"(,"kind":"k","payload":""}})",                           // no integer part
        R"({"intent":{"at":2,)" + id + R"(,"kind":"k","order":-1,"payload":""}})",                 // negative order
        R"({"intent":{"at":2,)" + id + R"(,"kind":"k","order":1.5,"payload":""}})",                // fractional order
        R"({"intent":{"at":2,)" + id + R"(,"kind":"k","order":18446744073709551616,"payload":""}})",  // too large
        R"({"intent":{"at":2,)" + id + R"(,"kind":"k","payload":"e A=="}})",                       // not base64
        R"({"intent":{"at":2,"id":"00000000-0000-4000-8000-00000000000G","kind":"k","payload":""}})",  // not a UUID
        R"({"intent":{"at":2,)" + id + R"(,"kind":"k","payload":""}}x)",                          // trailing text
        R"({"completed":"00000000-0000-4000-8000-00000000000A"}})",
    };
    for (const auto& text : refused) {
        const auto decoded = JournalRecordFile::decode(text);
        ASSERT_FALSE(decoded.has_value()) << text;
        EXPECT_TRUE(decoded.error().isCorruption()) << text;
    }
}

TEST(JournalRecordFile, ParsingFollowsTheFileInOrder) {
    const std::string first = line({intent(kFirst, "k", 1, "one", 1), std::nullopt});
    const std::string firstAgain = line({intent(kFirst, "k", 1, "one again", 4), std::nullopt});
    const std::string second = line({intent(kSecond, "k", 2, "two", 2), std::nullopt});
    const std::string completeFirst = line({std::nullopt, kFirst});
    const std::string completeStranger = line({std::nullopt, uuid("00000000-0000-4000-8000-0000000000FF")});

    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::pair<Uuid, std::string>> pending;  // id, payload
        std::int64_t records;
        std::size_t completeLength;
    };
    const std::string torn = first + second.substr(0, second.size() - 1);  // complete JSON, no 0x0A
    const Case cases[] = {
        {"empty file", "", {}, 0, 0},
        {"intent then its completion", first + completeFirst, {}, 2, first.size() + completeFirst.size()},
        {"a later intent line replaces an earlier one", first + second + firstAgain,
         {{kFirst, "one again"}, {kSecond, "two"}}, 3, first.size() + second.size() + firstAgain.size()},
        {"a completion of an unknown id is counted and ignored", completeStranger + first,
         {{kFirst, "one"}}, 2, completeStranger.size() + first.size()},
        {"a torn last line is neither decoded nor counted", torn, {{kFirst, "one"}}, 1, first.size()},
        {"garbage after the last line is a torn tail", first + "{not json", {{kFirst, "one"}}, 1, first.size()},
    };
    for (const auto& c : cases) {
        const auto contents = JournalRecordFile::parse(c.bytes);
        ASSERT_TRUE(contents.has_value()) << c.name;
        std::vector<std::pair<Uuid, std::string>> pending;
        for (const auto& [id, pendingIntent] : contents->pending) pending.emplace_back(id, pendingIntent.payload);
        EXPECT_EQ(pending, c.pending) << c.name;
        EXPECT_EQ(contents->recordCount, c.records) << c.name;
        EXPECT_EQ(contents->completeLength, c.completeLength) << c.name;
    }

    // One bad complete line fails the whole file, wherever it is.
    for (const std::string& bad : {first + "\n" + second, first + "{}\n" + second, "x\n" + first}) {
        const auto contents = JournalRecordFile::parse(bad);
        ASSERT_FALSE(contents.has_value()) << bad;
        EXPECT_TRUE(contents.error().isCorruption());
    }
}

TEST(JournalOrder, OrdersThenDatesThenUpperCaseIds) {
    const Uuid low = uuid("0A000000-0000-4000-8000-000000000000");
    const Uuid high = uuid("0B000000-0000-4000-8000-000000000000");
    const Uuid other = uuid("0C000000-0000-4000-8000-000000000000");
    std::vector<Intent> intents = {
        intent(other, "k", 5, "order 2", 2),
        intent(high, "k", 9, "order 1, later id", 1),
        intent(low, "k", 9, "order 1, earlier id", 1),
        intent(low, "k", 3, "no order, early", std::nullopt),
        intent(high, "k", 3, "no order, same date, later id", std::nullopt),
        intent(other, "k", 100, "no order, late", std::nullopt),
    };
    sortInJournalOrder(intents);
    std::vector<std::string> payloads;
    for (const auto& sorted : intents) payloads.push_back(sorted.payload);
    // Within each run the rule is exact; across runs the dates decide.
    EXPECT_EQ(payloads, (std::vector<std::string>{"no order, early", "no order, same date, later id",
                                                   "order 1, earlier id", "order 1, later id", "order 2",
                                                   "no order, late"}))
        << "ordered intents keep their order sequence although their dates disagree";
}

TEST(JournalOrder, MixedOrdersAndDatesThatFormACycleStillSortSoundly) {
    // a < b by order, b < c by date, c < a by date: no sequence satisfies all three.
    std::vector<Intent> intents = {
        intent(kFirst, "k", 3, "a", 1),
        intent(kSecond, "k", 1, "b", 2),
        intent(uuid("00000000-0000-4000-8000-00000000000C"), "k", 2, "c", std::nullopt),
    };
    for (int round = 0; round < 3; ++round) {
        std::rotate(intents.begin(), intents.begin() + 1, intents.end());
        std::vector<Intent> sorted = intents;
        sortInJournalOrder(sorted);
        std::string sequence;
        for (const auto& each : sorted) sequence += each.payload;
        EXPECT_EQ(sequence, "cab") << "the same answer whatever the input order";
    }
}

}  // namespace
}  // namespace journal_record_file_tests
}  // namespace burlix
