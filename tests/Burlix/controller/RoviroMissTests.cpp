// Why the noise model did not act on a template pop: the explanation's order of questions, its
// texts, the sidecar object and the two other producers of that object.
#include "Burlix/controller/RoviroMiss.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/Burlix/controller/RoviroMissFixture.h"

namespace burlix {
namespace roviro_miss_tests {
namespace {

using Entry = PopEvidenceLog::Entry;

// A recogniser listening for pops, with Roviro's pops acting.
RoviroMiss::State listening() { return test::listeningState("expanded", 0.93f, 0.1); }

Entry entry(double at, float probability, PopHoldReasons reasons = {}, float power = 200) {
    return Entry{at, PopEvidence{0, probability, power, reasons}};
}

TEST(RoviroMiss, ExplainsInOrderOfItsQuestions) {
    struct Case {
        const char* name;
        std::function<void(RoviroMiss::State&)> change;
        std::vector<Entry> evidence;  // around a trigger at 10 s
        std::string reason, kind, detail;
        std::optional<std::size_t> peak;
    };
    const auto same = [](RoviroMiss::State&) {};
    const PopHoldReasons confidence = PopHoldReasons::confidence;
    const Case cases[] = {
        {"unavailable wins over a stopped model",
         [](auto& s) { s.modelUnavailable = true, s.modelRunning = false; }, {entry(10, 0.97f)},
         "modelUnavailable", "settings", "the Roviro model couldn't load", std::nullopt},
        {"model off", [](auto& s) { s.modelRunning = false; }, {}, "roviroOff", "settings",
         "Roviro wasn't listening: no Roviro sound was on", std::nullopt},
        {"accepted 35 ms before, outside the window", same, {entry(9.965, 0.97f)}, "outsidePairingWindow", "timing",
         "Roviro heard it (97.0%, 35 ms before Korvath), outside the 100 ms pairing window", 0},
        {"accepted exactly 0.5 s after counts", same, {entry(10.5, 0.9f)}, "outsidePairingWindow", "timing",
         "Roviro heard it (90.0%, 500 ms after Korvath), outside the 100 ms pairing window", 0},
        {"accepted equally far: the earlier entry", same, {entry(9.9, 0.8f), entry(10.1, 0.9f)}, "outsidePairingWindow",
         "timing", "Roviro heard it (80.0%, 100 ms before Korvath), outside the 100 ms pairing window", 0},
        {"runaway stop", [](auto& s) { s.runawayStopped = true; }, {entry(10, 0.97f)}, "runawayStopped", "settings",
         "Roviro heard it (97.0%, 0 ms after Korvath), but the runaway guard stopped Roviro pops", 0},
        {"Roviro pops off", [](auto& s) { s.roviroPopsAct = false; }, {entry(10, 0.97f)}, "roviroPopsOff", "settings",
         "Roviro heard it (97.0%, 0 ms after Korvath), but Roviro pops are off, so it wasn't paired", 0},
        {"heard while paused", [](auto& s) { s.popsRecognized = false; }, {entry(10, 0.97f)}, "popsPaused", "settings",
         "Roviro heard it (97.0%, 0 ms after Korvath), but Roviro pops are paused", 0},
        {"paused, nothing heard", [](auto& s) { s.popsRecognized = false; }, {}, "popsPaused", "settings",
         "Roviro pops are paused", std::nullopt},
        {"accepted before the model change is ignored", [](auto& s) { s.modelChangedAt = 9.95; },
         {entry(9.9, 0.97f), entry(10, 0.6f, confidence)}, "belowConfidence", "cutoff",
         "the model scored 60.0% at power 200, under the 93.0% cutoff", 1},
        {"no evidence", same, {}, "tooQuiet", "cutoff", "too quiet for Roviro to score (under the 150 power cutoff)",
         std::nullopt},
        {"held exactly 0.2 s away is near", same, {entry(10.2, 0.3f, confidence)}, "lowScore", "model",
         "the model scored 30.0% at power 200, under the 93.0% cutoff", 0},
        {"near scores tie: the earlier entry", same, {entry(9.9, 0.3f, confidence, 10), entry(10, 0.3f, confidence, 20)},
         "lowScore", "model", "the model scored 30.0% at power 10, under the 93.0% cutoff", 0},
        {"no pop", same, {entry(10, 0.04f, confidence)}, "noPop", "model", "the model heard no pop (scored 4.0%)", 0},
        {"exactly 0.05 is explained by its reasons", same, {entry(10, 0.05f, PopHoldReasons::cooldown)}, "cooldown",
         "blocked", "the model scored 5.0% at power 200, but the previous pop's cooldown held it", 0},
        {"exactly 0.5 below confidence", same, {entry(10, 0.5f, confidence)}, "belowConfidence", "cutoff",
         "the model scored 50.0% at power 200, under the 93.0% cutoff", 0},
        {"speech before a cluck", same,
         {entry(10, 0.97f, PopHoldReasons{PopHoldReasons::speech, PopHoldReasons::cluck})}, "speech", "blocked",
         "the model scored 97.0% at power 200, but the model heard speech with it", 0},
        {"cluck before cooldown", same, {entry(10, 0.7f, PopHoldReasons{PopHoldReasons::cooldown, PopHoldReasons::cluck})},
         "cluck", "blocked", "the model scored 70.0% at power 200, but a cluck took the window", 0},
        {"cluck veto", same, {entry(10, 0.7f, PopHoldReasons::cluckVeto)}, "cluckVeto", "blocked",
         "the model scored 70.0% at power 200, but a cluck just before vetoed it", 0},
        {"sequence", same, {entry(10, 0.7f, PopHoldReasons::sequence)}, "sequence", "blocked",
         "the model scored 70.0% at power 200, but a pop sequence was latched", 0},
        {"only power", same, {entry(10, 0.97f, PopHoldReasons::power, 99.5f)}, "belowPower", "cutoff",
         "the model scored 97.0% at power 100, under the 150 power cutoff", 0},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        RoviroMiss::State state = listening();
        each.change(state);
        const RoviroMiss miss = RoviroMiss::explain(10, each.evidence, state);
        EXPECT_EQ(miss.reason, each.reason);
        EXPECT_EQ(miss.kind, each.kind);
        EXPECT_EQ(miss.detail, each.detail);
        EXPECT_EQ(miss.korvathAt, 10);
        EXPECT_EQ(miss.state, state);
        if (each.peak) {
            EXPECT_EQ(miss.peak, each.evidence[*each.peak]);
        } else {
            EXPECT_EQ(miss.peak, std::nullopt);
        }
    }
}

TEST(RoviroMiss, SummariesAndTheSidecarObject) {
    const RoviroMiss early = RoviroMiss::explain(10, {entry(9.965, 0.97f)}, listening());
    EXPECT_EQ(early.summary(), "Roviro 97.0%, 35 ms off");
    const nlohmann::json object = early.json();
    EXPECT_EQ(object["peakOffsetMs"], -35);
    EXPECT_EQ(object["peakPercent"], 97.0);
    EXPECT_EQ(object["peakHeldBy"], nlohmann::json::array());
    EXPECT_EQ(object["probabilityThreshold"].dump(), "0.9300000071525574");
    EXPECT_EQ(object["roviroRunning"], true);
    EXPECT_FALSE(object.contains("pairingWindow") || object.contains("modelChangedAt") ||
                 object.contains("modelUnavailable"));
    EXPECT_EQ(object.size(), 16u);

    const RoviroMiss low = RoviroMiss::explain(10, {entry(10, 0.81f, PopHoldReasons::confidence)}, listening());
    EXPECT_EQ(low.summary(), "Roviro 81.0% < 93.0% cutoff");
    EXPECT_EQ(low.json()["peakHeldBy"], nlohmann::json::array({"confidence"}));
    const RoviroMiss cooled = RoviroMiss::explain(10, {entry(10, 0.96f, PopHoldReasons::cooldown)}, listening());
    EXPECT_EQ(cooled.summary(), "Roviro 96.0%, cooldown");
    const RoviroMiss none = RoviroMiss::explain(10, {entry(10, 0.01f, PopHoldReasons::confidence)}, listening());
    EXPECT_EQ(none.summary(), "Roviro: no pop");

    RoviroMiss::State paused = listening();
    paused.popsRecognized = false;
    const RoviroMiss quiet = RoviroMiss::explain(10, {}, paused);
    EXPECT_EQ(quiet.summary(), "Roviro: pops paused");
    EXPECT_EQ(quiet.json().size(), 11u) << "no peak keys";

    RoviroMiss belowPower = quiet;
    belowPower.reason = "belowPower";
    EXPECT_EQ(belowPower.summary(), "Roviro: power 0 < 150");
}

TEST(RoviroMiss, TheStateTravelsWithAllTenKeys) {
    const RoviroMiss::State state = listening();
    const json::Value encoded = state.toJSON();
    EXPECT_EQ(encoded.size(), 10u);
    EXPECT_EQ(RoviroMiss::State::fromJSON(encoded), state);
    for (const auto& [key, value] : encoded.items()) {
        json::Value missing = encoded;
        missing.erase(key);
        EXPECT_FALSE(RoviroMiss::State::fromJSON(missing)) << key;
    }
    json::Value wrongType = encoded;
    wrongType["modelRunning"] = 1;
    EXPECT_FALSE(RoviroMiss::State::fromJSON(wrongType));
}

TEST(RoviroMiss, HeardAndRescoredObjects) {
    struct HeardCase {
        std::optional<std::string> reason;
        std::string summary, detail;
    };
    const HeardCase heardCases[] = {
        {std::nullopt, "Roviro 88.0%, fired", "Roviro reported this pop at 88.0% (fired), from the detection history"},
        {"cooldown", "Roviro 88.0%, cooldown",
         "Roviro reported this pop at 88.0% (fired: cooldown), from the detection history"},
        {"suppressed-typing", "Roviro 88.0%, fired",
         "Roviro reported this pop at 88.0% (fired: suppressed-typing), from the detection history"},
        {"", "Roviro 88.0%, fired", "Roviro reported this pop at 88.0% (fired: ), from the detection history"},
    };
    for (const auto& each : heardCases) {
        SCOPED_TRACE(each.reason.value_or("(none)"));
        const nlohmann::json object = RoviroMiss::heard(0.88f, "fired", each.reason);
        EXPECT_EQ(object["summary"], each.summary);
        EXPECT_EQ(object["detail"], each.detail);
        EXPECT_EQ(object["peakPercent"], 88.0);
        EXPECT_EQ(object["fromHistory"], true);
        EXPECT_EQ(object.size(), 7u);
    }

    struct RescoredCase {
        float score, cutoff;
        std::string reason, kind, summary;
    };
    const RescoredCase rescoredCases[] = {
        {0.4f, 0.6f, "lowScore", "model", "Roviro 40.0% < 60.0% cutoff (rescored)"},
        {0.55f, 0.6f, "belowConfidence", "cutoff", "Roviro 55.0% < 60.0% cutoff (rescored)"},
        {0.4f, 0.3f, "unknown", "unknown", "Roviro 40.0% now (rescored)"},
        {0.6f, 0.6f, "unknown", "unknown", "Roviro 60.0% now (rescored)"},
        {0.03f, 0.01f, "noPop", "model", "Roviro: no pop (rescored)"},
    };
    for (const auto& each : rescoredCases) {
        SCOPED_TRACE(each.summary);
        const nlohmann::json object = RoviroMiss::rescored(each.score, each.cutoff, "expanded");
        EXPECT_EQ(object["reason"], each.reason);
        EXPECT_EQ(object["kind"], each.kind);
        EXPECT_EQ(object["summary"], each.summary);
        EXPECT_EQ(object["rescored"], true);
        EXPECT_EQ(object.size(), 9u);
    }
    EXPECT_EQ(RoviroMiss::rescored(0.4f, 0.6f, "expanded")["detail"],
              "rescored later with expanded: 40.0% within 100 ms of the trigger, against a 60.0% cutoff");
}

}  // namespace
}  // namespace roviro_miss_tests
}  // namespace burlix
