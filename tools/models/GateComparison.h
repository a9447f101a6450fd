#pragma once
// GateComparison: the rule that decides whether a retrained model may replace a shipped one,
// from both models' curves. A model that hears more pops only because it fires more often must
// not win: so the two are never compared at their own default cutoffs, but at equal false pops.
//
// For each negative family (recorded speech, typing, knocks, music, …) and each point on it (the
// false pops a minute the shipped model makes there at its default cutoff, and fixed rates such
// as one a minute), each model is set to the cutoff at which it makes that many false pops on
// that family; there, each positive family (recorded pop effects, lip bursts of voices no model
// heard, generated pops) is heard on time by the candidate at least as often as by the shipped
// model, or the candidate is refused. Positive families weigh alike: a family of two pops counts
// as much as one of two hundred.
//
// The sets are small, so the rule weighs what they can tell. A share counts as lost only when it
// lies below the shipped model's by more than two standard errors of the difference, over the
// family's clips. A point on a negative family is judged only where the family holds enough minutes
// for the rate to mean something (at least three false pops at the rate): with 40 seconds of typing,
// "one false pop a minute" is one pop or none, and the cutoff where the first pop falls is chance.
//
// Pure arithmetic: no model, clip or file is touched here.
#include <map>
#include <span>
#include <string>
#include <vector>

namespace burlix::tools {

// How one model does against the pop cutoff.
struct GateCurve {
    struct Point {
        double cutoff = 0;
        std::map<std::string, double> falsePerMinute;  // false pops a minute, by negative family
        std::map<std::string, double> heard;           // share heard on time (0-1), by positive family
    };
    // One point per cutoff measured, in any order. Above the highest cutoff the curve ends where
    // nothing fires (no false pop, nothing heard): a cutoff above 1 is never met.
    std::vector<Point> points;
    double defaultCutoff = 0;  // must be one of the points' cutoffs
    // What the families hold: clips of each positive family, minutes of each negative one. A family
    // missing here is taken as exact: any difference on it counts, every point on it is judged.
    std::map<std::string, double> positiveClips;
    std::map<std::string, double> negativeMinutes;
};

// Where a model works at a given false rate on one negative family.
struct GateOperatingPoint {
    double cutoff = 0;                    // interpolated between the measured cutoffs
    std::map<std::string, double> heard;  // interpolated alike
    // The rate lay beyond what the model reaches at its lowest cutoff measured: it works there,
    // below the rate.
    bool belowRate = false;
};

// The point of `curve` at `falsePerMinute` on `family`: coming down from the highest cutoff, the
// lowest cutoff at which the model makes no more false pops on the family than the rate, with
// the cutoff and the shares heard interpolated linearly in the false rate between the last
// measured point within the rate and the first beyond it.
GateOperatingPoint operatingPoint(const GateCurve& curve, const std::string& family, double falsePerMinute);

struct GateRow {
    std::string family;  // the negative family
    std::string point;   // what the rate is: "shipped default" or "fixed"
    double falsePerMinute = 0;
    GateOperatingPoint shipped, candidate;
    std::vector<std::string> lost;  // positive families the candidate hears less of here
    // False: the family is too short to hold this rate (fewer than three false pops at it), so the
    // row is shown but decides nothing.
    bool judged = true;
};

struct GateVerdict {
    bool ships = false;
    std::vector<GateRow> rows;
    std::vector<std::string> reasons;  // one per lost family and point; empty when it ships

    // The table: family, point, rate, each model's cutoff and its share of each positive family,
    // the verdict of the row; then the verdict with its reasons.
    std::vector<std::string> table() const;
};

// Compares the candidate with the shipped model on every negative family of the shipped curve's
// default point, at that point's rate and at each of `fixedRates`, on every positive family of the
// shipped curve's points. A candidate that misses a family the shipped curve has is refused. The
// families' sizes are the shipped curve's.
GateVerdict compareAtEqualFalsePops(const GateCurve& shipped, const GateCurve& candidate,
                                    std::span<const double> fixedRates);

}  // namespace burlix::tools
