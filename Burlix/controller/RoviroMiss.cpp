#include "Burlix/controller/RoviroMiss.h"

#include <cmath>
#include <cstdlib>

#include <fmt/printf.h>
#include <nlohmann/json.hpp>

#include "BurlixCore/support/FieldDecoder.h"

namespace burlix {
namespace {

// "%.1f%%" of x × 100, widened first.
std::string pct(double x) { return fmt::sprintf("%.1f%%", x * 100.0); }

// x rounded half away from zero. The value is finite and of realistic size; anything else is
// clamped rather than cast out of range.
long long wholeNumber(double x) {
    const double rounded = std::round(x);
    if (!(rounded >= -9.0e18)) return rounded > 0 ? 9'000'000'000'000'000'000LL : -9'000'000'000'000'000'000LL;
    if (rounded > 9.0e18) return 9'000'000'000'000'000'000LL;
    return static_cast<long long>(rounded);
}
std::string whole(double x) { return std::to_string(wholeNumber(x)); }

long long offsetMs(double at, double korvathAt) { return wholeNumber((at - korvathAt) * 1000.0); }

// One decimal of a probability in percent, from the whole number of tenths.
double percentOneDecimal(double p) { return static_cast<double>(wholeNumber(p * 1000.0)) / 10.0; }

}  // namespace

json::Value RoviroMiss::State::toJSON() const {
    return json::Value{
        {"modelRunning", modelRunning},
        {"modelUnavailable", modelUnavailable},
        {"popsRecognized", popsRecognized},
        {"roviroPopsAct", roviroPopsAct},
        {"runawayStopped", runawayStopped},
        {"model", model},
        {"probabilityThreshold", json::floatValue(probabilityThreshold)},
        {"powerThreshold", json::floatValue(powerThreshold)},
        {"pairingWindow", pairingWindow},
        {"modelChangedAt", modelChangedAt},
    };
}

std::expected<RoviroMiss::State, json::DecodeError> RoviroMiss::State::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    State state;
    state.modelRunning = take(json::requireBool(value, "modelRunning"));
    state.modelUnavailable = take(json::requireBool(value, "modelUnavailable"));
    state.popsRecognized = take(json::requireBool(value, "popsRecognized"));
    state.roviroPopsAct = take(json::requireBool(value, "roviroPopsAct"));
    state.runawayStopped = take(json::requireBool(value, "runawayStopped"));
    state.model = take(json::requireString(value, "model"));
    state.probabilityThreshold = take(json::requireFloat(value, "probabilityThreshold"));
    state.powerThreshold = take(json::requireFloat(value, "powerThreshold"));
    state.pairingWindow = take(json::requireDouble(value, "pairingWindow"));
    state.modelChangedAt = take(json::requireDouble(value, "modelChangedAt"));
    if (take.failed()) return std::unexpected(take.error());
    return state;
}

RoviroMiss RoviroMiss::explain(double korvathAt, const std::vector<PopEvidenceLog::Entry>& evidence, const State& state) {
    RoviroMiss miss;
    miss.korvathAt = korvathAt;
    miss.state = state;
    const auto settle = [&miss](std::string reason, std::string kind, std::string detail) {
        miss.reason = std::move(reason);
        miss.kind = std::move(kind);
        miss.detail = std::move(detail);
        return miss;
    };

    // Evidence from before the last model change speaks for another model.
    std::vector<PopEvidenceLog::Entry> kept;
    for (const auto& entry : evidence) {
        if (entry.at >= state.modelChangedAt) kept.push_back(entry);
    }

    if (state.modelUnavailable) return settle("modelUnavailable", "settings", "the Roviro model couldn't load");
    if (!state.modelRunning) {
        return settle("roviroOff", "settings", "Roviro wasn't listening: no Roviro sound was on");
    }

    // An accepted pop near the trigger: Roviro heard it, and something else kept it apart.
    const PopEvidenceLog::Entry* accepted = nullptr;
    for (const auto& entry : kept) {
        const double distance = std::abs(entry.at - korvathAt);
        if (!entry.evidence.reasons.isEmpty() || distance > 0.5) continue;
        if (accepted == nullptr || distance < std::abs(accepted->at - korvathAt)) accepted = &entry;
    }
    if (accepted != nullptr) {
        miss.peak = *accepted;
        const long long ms = offsetMs(accepted->at, korvathAt);
        const std::string heard = "Roviro heard it (" + pct(accepted->evidence.probability) + ", " +
                                  std::to_string(std::llabs(ms)) + " ms " + (ms < 0 ? "before" : "after") + " Korvath)";
        if (state.popsRecognized && state.runawayStopped) {
            return settle("runawayStopped", "settings", heard + ", but the runaway guard stopped Roviro pops");
        }
        if (state.popsRecognized && state.roviroPopsAct) {
            return settle("outsidePairingWindow", "timing",
                          heard + ", outside the " + whole(state.pairingWindow * 1000.0) + " ms pairing window");
        }
        if (state.popsRecognized) {
            return settle("roviroPopsOff", "settings", heard + ", but Roviro pops are off, so it wasn't paired");
        }
        return settle("popsPaused", "settings", heard + ", but Roviro pops are paused");
    }
    if (!state.popsRecognized) return settle("popsPaused", "settings", "Roviro pops are paused");

    const PopEvidenceLog::Entry* peak = nullptr;
    for (const auto& entry : kept) {
        if (std::abs(entry.at - korvathAt) > 0.2) continue;
        if (peak == nullptr || entry.evidence.probability > peak->evidence.probability) peak = &entry;
    }
    if (peak == nullptr) {
        return settle("tooQuiet", "cutoff",
                      "too quiet for Roviro to score (under the " + whole(state.powerThreshold) + " power cutoff)");
    }
    miss.peak = *peak;
    const float p = peak->evidence.probability;
    if (p < 0.05f) return settle("noPop", "model", "the model heard no pop (scored " + pct(p) + ")");

    const std::string scored = "the model scored " + pct(p) + " at power " + whole(peak->evidence.power);
    const PopHoldReasons reasons = peak->evidence.reasons;
    if (reasons.contains(PopHoldReasons::speech)) {
        return settle("speech", "blocked", scored + ", but the model heard speech with it");
    }
    if (reasons.contains(PopHoldReasons::cluck)) return settle("cluck", "blocked", scored + ", but a cluck took the window");
    if (reasons.contains(PopHoldReasons::cluckVeto)) {
        return settle("cluckVeto", "blocked", scored + ", but a cluck just before vetoed it");
    }
    if (reasons.contains(PopHoldReasons::sequence)) {
        return settle("sequence", "blocked", scored + ", but a pop sequence was latched");
    }
    if (reasons.contains(PopHoldReasons::cooldown)) {
        return settle("cooldown", "blocked", scored + ", but the previous pop's cooldown held it");
    }
    if (reasons.contains(PopHoldReasons::confidence)) {
        const bool low = p < 0.5f;
        return settle(low ? "lowScore" : "belowConfidence", low ? "model" : "cutoff",
                      scored + ", under the " + pct(state.probabilityThreshold) + " cutoff");
    }
    return settle("belowPower", "cutoff", scored + ", under the " + whole(state.powerThreshold) + " power cutoff");
}

std::string RoviroMiss::summary() const {
    if (reason == "noPop") return "Roviro: no pop";
    std::string tail;
    if (reason == "tooQuiet") {
        tail = "too quiet";
    } else if (reason == "modelUnavailable") {
        tail = "model unavailable";
    } else if (reason == "roviroOff") {
        tail = "off";
    } else if (reason == "popsPaused") {
        tail = "pops paused";
    } else if (reason == "roviroPopsOff") {
        tail = "pops off";
    } else if (reason == "runawayStopped") {
        tail = "runaway stop";
    } else if (reason == "outsidePairingWindow") {
        tail = std::to_string(peak ? std::llabs(offsetMs(peak->at, korvathAt)) : 0) + " ms off";
    } else if (reason == "belowConfidence" || reason == "lowScore") {
        tail = "< " + pct(state.probabilityThreshold) + " cutoff";
    } else if (reason == "belowPower") {
        tail = "power " + (peak ? whole(peak->evidence.power) : std::string("0")) + " < " + whole(state.powerThreshold);
    } else if (reason == "cluckVeto") {
        tail = "cluck veto";
    } else {
        tail = reason;
    }
    if (!peak) return "Roviro: " + tail;
    const bool spaced = reason.starts_with("below") || reason == "lowScore";
    return "Roviro " + pct(peak->evidence.probability) + (spaced ? " " : ", ") + tail;
}

json::Value RoviroMiss::json() const {
    json::Value object{
        {"reason", reason},
        {"kind", kind},
        {"detail", detail},
        {"model", state.model},
        {"probabilityThreshold", double(state.probabilityThreshold)},
        {"powerThreshold", double(state.powerThreshold)},
        {"roviroRunning", state.modelRunning},
        {"popsRecognized", state.popsRecognized},
        {"roviroPopsAct", state.roviroPopsAct},
        {"runawayStopped", state.runawayStopped},
        {"summary", summary()},
    };
    if (peak) {
        object["peakPercent"] = percentOneDecimal(peak->evidence.probability);
        object["peakProbability"] = double(peak->evidence.probability);
        object["peakPower"] = double(peak->evidence.power);
        object["peakOffsetMs"] = offsetMs(peak->at, korvathAt);
        json::Value heldBy = json::Value::array();
        for (std::string_view code : peak->evidence.reasons.codes()) heldBy.push_back(std::string(code));
        object["peakHeldBy"] = std::move(heldBy);
    }
    return object;
}

json::Value RoviroMiss::heard(float confidence, const std::string& outcome, const std::optional<std::string>& reason) {
    // A suppression is not news in a summary: the outcome says it better.
    const bool shown = reason && !reason->empty() && !reason->starts_with("suppressed");
    return json::Value{
        {"reason", "heard"},
        {"kind", "blocked"},
        {"fromHistory", true},
        {"summary", "Roviro " + pct(confidence) + ", " + (shown ? *reason : outcome)},
        {"detail", "Roviro reported this pop at " + pct(confidence) + " (" + outcome + (reason ? ": " + *reason : "") +
                       "), from the detection history"},
        {"peakPercent", percentOneDecimal(confidence)},
        {"peakProbability", double(confidence)},
    };
}

json::Value RoviroMiss::rescored(float score, float cutoff, const std::string& model) {
    std::string reason, kind, summary;
    if (score < 0.05f) {
        reason = "noPop", kind = "model", summary = "Roviro: no pop (rescored)";
    } else if (score < cutoff) {
        const bool low = score < 0.5f;
        reason = low ? "lowScore" : "belowConfidence";
        kind = low ? "model" : "cutoff";
        summary = "Roviro " + pct(score) + " < " + pct(cutoff) + " cutoff (rescored)";
    } else {
        reason = "unknown", kind = "unknown", summary = "Roviro " + pct(score) + " now (rescored)";
    }
    return json::Value{
        {"reason", reason},
        {"kind", kind},
        {"summary", summary},
        {"rescored", true},
        {"model", model},
        {"detail", "rescored later with " + model + ": " + pct(score) + " within 100 ms of the trigger, against a " +
                       pct(cutoff) + " cutoff"},
        {"peakPercent", percentOneDecimal(score)},
        {"peakProbability", double(score)},
        {"probabilityThreshold", double(cutoff)},
    };
}

}  // namespace burlix
