#pragma once
// RoviroMiss: why the noise model (Roviro) did not act on a pop that the template recogniser
// (Korvath) fired: a reason code, its category, one sentence for a person, the piece of model
// evidence the answer rests on and the live recogniser's state at the time. Its `json` form is
// what a clip's sidecar keeps under "roviroMiss"; `heard` and `rescored` make that object for
// pops the detection history shows Roviro reported and for clips rescored later.
//
// Pure computation on values: no files, clocks or shared state; any thread. Callers pass finite
// numbers (the pop comparison journal refuses anything else).
#include <optional>
#include <string>
#include <vector>

#include "BurlixCore/recognizer/PopEvidenceLog.h"
#include "Platform/Json.h"

namespace burlix {

struct RoviroMiss {
    // What the missed-call tools need to know of the live recogniser when a pop was missed:
    // whether the model ran and pops could act, and the thresholds and windows in force then.
    struct State {
        bool modelRunning = false;
        bool modelUnavailable = false;
        bool popsRecognized = false;
        bool roviroPopsAct = false;
        bool runawayStopped = false;
        std::string model;  // the model's specific name, else its choice's raw value
        float probabilityThreshold = 0;
        float powerThreshold = 0;
        double pairingWindow = 0;   // seconds
        double modelChangedAt = 0;  // uptime
        bool operator==(const State&) const = default;

        // The field names as keys; all ten are required when decoding.
        json::Value toJSON() const;
        static std::expected<State, json::DecodeError> fromJSON(const json::Value& value);
    };

    std::string reason;  // e.g. "tooQuiet", "belowPower", "outsidePairingWindow"
    std::string kind;    // "settings", "timing", "model", "cutoff" or "blocked"
    std::string detail;  // one sentence for a person
    std::optional<PopEvidenceLog::Entry> peak;
    double korvathAt = 0;  // uptime of the template recogniser's trigger
    State state;
    bool operator==(const RoviroMiss&) const = default;

    // Explains a trigger at `korvathAt` from the evidence entries near it, in the log's order.
    static RoviroMiss explain(double korvathAt, const std::vector<PopEvidenceLog::Entry>& evidence, const State& state);

    // The short text for file comments and lists ("Roviro 81.0% < 93.0% cutoff").
    std::string summary() const;
    // The sidecar object: reason, kind, detail, model, thresholds widened to doubles, the flags,
    // summary, and with a peak its percent, probability, power, signed offset and hold codes.
    json::Value json() const;

    // The sidecar object of a pop that Roviro reported at `confidence` with `outcome`.
    static json::Value heard(float confidence, const std::string& outcome, const std::optional<std::string>& reason);
    // The sidecar object of a clip rescored later: `score` against `cutoff` with `model`.
    static json::Value rescored(float score, float cutoff, const std::string& model);
};

}  // namespace burlix
