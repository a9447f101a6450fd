// Trigger-log event lines: the golden form of a line, the checks that refuse a line, sound
// admission, outcome mapping and the builders from clip sidecars.
#include "BurlixCore/telemetry/TriggerLogEvent.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace burlix {
namespace trigger_log_event_tests {
namespace {

using Json = nlohmann::json;
using Kind = TriggerLogEvent::Kind;
using Outcome = TriggerLogEvent::Outcome;

constexpr const char* nodeID = "0d6a3c1e-8f7b-4a8e-9c55-2b1f00c0ffee";
constexpr const char* detectionID = "6f1c2e9a-3b4d-4e5f-8a9b-0c1d2e3f4a5b";

TriggerLogEvent event() {
    TriggerLogEvent made;
    made.node = nodeID;
    made.id = detectionID;
    made.sound = "pop";
    made.kind = Kind::detection;
    made.outcome = Outcome::fired;
    made.onset = "2026-03-01T09:15:02.250Z";
    made.start = "2026-03-01T09:15:01.750Z";
    made.end = "2026-03-01T09:15:02.750Z";
    made.confidence = 0.5;
    made.power = 16384;
    made.powerDBFS = -240;
    return made;
}

TEST(TriggerLogEvent, LinesHaveTheirGoldenForm) {
    struct Case {
        const char* name;
        TriggerLogEvent event;
        const char* line;
    };
    TriggerLogEvent complete = event();
    complete.mic.transport = "usb";
    complete.clock = ClockOffset{"lorn-rtt", 400, 200, "2026-03-01T10:00:00.200Z"};
    complete.model = "model-abcdefghijklmnopabcdefgh";
    complete.audioSHA256 = std::string(64, 'a');
    complete.tags = std::vector<std::string>{"Green", "Red"};
    complete.kind = Kind::verdict;
    TriggerLogEvent placeholderClock = event();
    placeholderClock.clock = ClockOffset::placeholder();
    placeholderClock.tags = std::vector<std::string>{};
    placeholderClock.node = "0D6A3C1E-8F7B-4A8E-9C55-2B1F00C0FFEE";
    const Case cases[] = {
        {"bare", event(),
         R"({"confidence":0.5,"end":"2026-03-01T09:15:02.750Z","id":"6f1c2e9a-3b4d-4e5f-8a9b-0c1d2e3f4a5b",)"
         R"("kind":"detection","mic":{"transport":"unknown"},"node":"0d6a3c1e-8f7b-4a8e-9c55-2b1f00c0ffee",)"
         R"("nodeKind":"mac","onset":"2026-03-01T09:15:02.250Z","outcome":"fired","power":16384,"powerDBFS":-240,)"
         R"("sound":"pop","start":"2026-03-01T09:15:01.750Z","v":1})"},
        {"complete", complete,
         R"({"audioSHA256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
         R"("clock":{"measuredAt":"2026-03-01T10:00:00.200Z","offsetMs":400,"rttMs":200,"source":"lorn-rtt"},)"
         R"("confidence":0.5,"end":"2026-03-01T09:15:02.750Z","id":"6f1c2e9a-3b4d-4e5f-8a9b-0c1d2e3f4a5b",)"
         R"("kind":"verdict","mic":{"transport":"usb"},"model":"model-abcdefghijklmnopabcdefgh",)"
         R"("node":"0d6a3c1e-8f7b-4a8e-9c55-2b1f00c0ffee","nodeKind":"mac","onset":"2026-03-01T09:15:02.250Z",)"
         R"("outcome":"fired","power":16384,"powerDBFS":-240,"sound":"pop","start":"2026-03-01T09:15:01.750Z",)"
         R"("tags":["Green","Red"],"v":1})"},
        {"placeholder clock, empty tags, upper-case node", placeholderClock,
         R"({"clock":{"offsetMs":null,"source":"system"},"confidence":0.5,"end":"2026-03-01T09:15:02.750Z",)"
         R"("id":"6f1c2e9a-3b4d-4e5f-8a9b-0c1d2e3f4a5b","kind":"detection","mic":{"transport":"unknown"},)"
         R"("node":"0D6A3C1E-8F7B-4A8E-9C55-2B1F00C0FFEE","nodeKind":"mac","onset":"2026-03-01T09:15:02.250Z",)"
         R"("outcome":"fired","power":16384,"powerDBFS":-240,"sound":"pop","start":"2026-03-01T09:15:01.750Z",)"
         R"("tags":[],"v":1})"},
    };
    for (const auto& c : cases) {
        const auto line = c.event.encoded();
        ASSERT_TRUE(line.has_value()) << c.name;
        EXPECT_EQ(*line, c.line) << c.name;
    }
}

TEST(TriggerLogEvent, LinesThatWouldCarrySomethingElseAreRefused) {
    using Reason = TriggerLogEvent::EncodeError::Reason;
    struct Case {
        const char* name;
        void (*change)(TriggerLogEvent&);
        Reason reason;
    };
    const Case cases[] = {
        {"no node", [](TriggerLogEvent& e) { e.node.reset(); }, Reason::invalidValue},
        {"node not a UUID", [](TriggerLogEvent& e) { e.node = "my-laptop"; }, Reason::invalidValue},
        {"id not a UUID", [](TriggerLogEvent& e) { e.id = "42"; }, Reason::invalidValue},
        {"sound not admitted form", [](TriggerLogEvent& e) { e.sound = "pop-blocked"; }, Reason::invalidValue},
        {"sound refused", [](TriggerLogEvent& e) { e.sound = "Pop"; }, Reason::invalidValue},
        {"start without milliseconds", [](TriggerLogEvent& e) { e.start = "2026-03-01T09:15:01Z"; }, Reason::invalidValue},
        {"onset not a date", [](TriggerLogEvent& e) { e.onset = "2026-03-01T09:15:02.250X"; }, Reason::invalidValue},
        {"onset beyond the clock's years", [](TriggerLogEvent& e) { e.onset = "1000-01-01T00:00:00.000Z"; },
         Reason::invalidValue},
        {"end with offset", [](TriggerLogEvent& e) { e.end = "2026-03-01T09:15:02.2+01:00"; }, Reason::invalidValue},
        {"infinite power", [](TriggerLogEvent& e) { e.power = std::numeric_limits<double>::infinity(); },
         Reason::nonFiniteNumber},
        {"NaN confidence", [](TriggerLogEvent& e) { e.confidence = std::nan(""); }, Reason::nonFiniteNumber},
    };
    for (const auto& c : cases) {
        TriggerLogEvent changed = event();
        c.change(changed);
        const auto line = changed.encoded();
        ASSERT_FALSE(line.has_value()) << c.name;
        EXPECT_EQ(line.error().reason, c.reason) << c.name;
    }
}

TEST(TriggerLogEvent, SoundNamesAreAdmittedOnlyAsPlainTokens) {
    struct Case {
        std::string name;
        std::optional<std::string> admitted;
    };
    const Case cases[] = {
        {"pop", "pop"},
        {"pop-rejected", "pop"},
        {"pop-blocked", "pop"},
        {"cluck-shadowdouble", "cluck"},
        {"speech-sample", "speech"},
        {"speech-dropout", "speech"},
        {"Pop", std::nullopt},
        {"9pop", std::nullopt},
        {"-rejected", std::nullopt},
        {"a" + std::string(64, 'b'), std::nullopt},
        {"pop-20260301", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TriggerLogEvent::admittedSound(c.name), c.admitted) << c.name;
    }
}

TEST(TriggerLogEvent, HistoryOutcomesMapExactly) {
    struct Case {
        const char* text;
        std::optional<Outcome> outcome;
    };
    const Case cases[] = {
        {"accepted", Outcome::fired},     {"acted", Outcome::fired},          {"fired", Outcome::fired},
        {"blocked", Outcome::blocked},    {"rejected", Outcome::rejected},    {"late double", Outcome::suppressed},
        {"paused", Outcome::suppressed},  {"reported", Outcome::suppressed},  {"inactive", Outcome::inactive},
        {"kept", Outcome::kept},          {"Acted", std::nullopt},            {"acted ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TriggerLogEvent::outcomeFor(c.text), c.outcome) << c.text;
    }
    EXPECT_EQ(fromRawValue<Kind>("warehouse"), Kind::warehouse);
    EXPECT_EQ(fromRawValue<Outcome>("Fired"), std::nullopt);
}

Json sidecar(Json changes) {
    Json made = {{"node", nodeID},
                 {"detectionID", "6F1C2E9A-3B4D-4E5F-8A9B-0C1D2E3F4A5B"},
                 {"audioOnset", "2026-03-01T09:15:02.250Z"},
                 {"audioStart", "2026-03-01T09:15:01.750Z"},
                 {"audioEnd", "2026-03-01T09:15:02.750Z"}};
    for (auto& [key, value] : changes.items()) {
        if (value.is_null()) made.erase(key);
        else made[key] = value;
    }
    return made;
}

TEST(TriggerLogEvent, ClipSidecarsBuildEventsOfTheirOwnFacts) {
    const std::string digest(64, 'e');
    struct Case {
        const char* name;
        Json sidecar;
        Kind kind;
        Outcome outcome;
        std::string sound;
        std::string transport;
        std::optional<std::string> digest;
        std::optional<std::string> model;
        double power;
        double powerDBFS;
    };
    const double silent = std::pow(10.0, -12) * 32768;
    const Case cases[] = {
        {"bare", sidecar({}), Kind::detection, Outcome::suppressed, "pop", "unknown", std::nullopt, std::nullopt, silent,
         -240},
        {"harvest acted", sidecar({{"harvest", true}, {"detection", {{"outcome", "acted"}}}}), Kind::warehouse,
         Outcome::fired, "pop", "unknown", std::nullopt, std::nullopt, silent, -240},
        {"harvest alone", sidecar({{"harvest", 0}}), Kind::warehouse, Outcome::kept, "pop", "unknown", std::nullopt,
         std::nullopt, silent, -240},
        {"shadow only", sidecar({{"shadowOnly", true}, {"shadowModel", "model-abcdefghijklmnopabcdefgh"}, {"sound", "cluck-rejected"}}),
         Kind::shadow, Outcome::inactive, "cluck", "unknown", std::nullopt, "model-abcdefghijklmnopabcdefgh", silent, -240},
        {"usb, digest, power", sidecar({{"inputDevice", {{"transport", "usb"}}}, {"audioSHA256", digest},
                                        {"powerDBFS", -6.0206}}),
         Kind::detection, Outcome::suppressed, "pop", "usb", digest, std::nullopt, std::pow(10.0, -6.0206 / 20) * 32768,
         -6.0206},
        {"USB in capitals, upper-case digest",
         sidecar({{"inputDevice", {{"transport", "USB"}}}, {"audioSHA256", std::string(64, 'E')},
                  {"recognition", {{"power", 100}}}}),
         Kind::detection, Outcome::suppressed, "pop", "unknown", std::nullopt, std::nullopt, 100, -240},
        {"private model name", sidecar({{"modelName", "Anna's pops 2026-03-01.json"}}), Kind::detection,
         Outcome::suppressed, "pop", "unknown", std::nullopt, std::nullopt, silent, -240},
    };
    for (const auto& c : cases) {
        const auto built = TriggerLogEvent::clip(c.sidecar);
        ASSERT_TRUE(built.has_value()) << c.name;
        EXPECT_EQ(built->kind, c.kind) << c.name;
        EXPECT_EQ(built->outcome, c.outcome) << c.name;
        EXPECT_EQ(built->sound, c.sound) << c.name;
        EXPECT_EQ(built->mic.transport, c.transport) << c.name;
        EXPECT_EQ(built->audioSHA256, c.digest) << c.name;
        EXPECT_EQ(built->model, c.model) << c.name;
        EXPECT_NEAR(built->power, c.power, 1e-6) << c.name;
        EXPECT_EQ(built->powerDBFS, c.powerDBFS) << c.name;
        EXPECT_EQ(built->id, detectionID) << c.name;
        EXPECT_EQ(built->node, nodeID) << c.name;
        EXPECT_TRUE(built->encoded().has_value()) << c.name;
    }
    for (const Json& unusable : {sidecar({{"node", nullptr}}), sidecar({{"detectionID", "not-a-uuid"}}),
                                 sidecar({{"audioEnd", 5}}), sidecar({{"sound", "Pop"}})}) {
        EXPECT_FALSE(TriggerLogEvent::clip(unusable).has_value()) << unusable.dump();
    }
    const auto withoutMilliseconds = TriggerLogEvent::clip(sidecar({{"audioStart", "2026-03-01T09:15:01Z"}}));
    ASSERT_TRUE(withoutMilliseconds.has_value());
    EXPECT_FALSE(withoutMilliseconds->encoded().has_value());
}

TEST(TriggerLogEvent, ApplyingNoSidecarClearsTheNodeAndTheTransport) {
    TriggerLogEvent changed = event();
    changed.mic.transport = "usb";
    changed.model = "model-abcdefghijklmnopabcdefgh";
    changed.apply(nullptr);
    EXPECT_EQ(changed.node, std::nullopt);
    EXPECT_EQ(changed.mic.transport, "unknown");
    EXPECT_EQ(changed.model, "model-abcdefghijklmnopabcdefgh");
}

}  // namespace
}  // namespace trigger_log_event_tests
}  // namespace burlix
