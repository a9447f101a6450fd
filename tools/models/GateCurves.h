#pragma once
// GateCurves: measures the curves that GateComparison compares, through the whole recogniser as
// RecognizerEvaluation drives it, at a grid of pop cutoffs (every other setting the choice's
// default). Two kinds of clips:
// - positive families, each heard on time (within ±30 ms of the onset) or not: the recorded pop
//   effects and the lip bursts of the voices the trainer never heard, as recordedReport lays them
//   (three beds, two levels, eight hop phases), and the independent generator's pops;
// - negative families, on which every pop is false, counted a minute: the recorded set's speech,
//   typing, knocks, music, drums and notifications (RecordedValidation.h).
// The lip bursts of the two voices whose other syllables the trainer hears are left out: they are
// many, and the trainer knows the voices.
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "BurlixCore/sound/RoviroModelChoice.h"
#include "tools/models/GateComparison.h"
#include "tools/models/IndependentSounds.h"
#include "tools/models/LabelledClips.h"

namespace burlix {
class RoviroModel;
}

namespace burlix::tools {

struct RecordedSet;

struct GateClips {
    std::vector<LabelledClip> clips;
    std::vector<std::string> families;  // each clip's family
    std::vector<bool> positive;         // whether each clip's family is a positive one

    // One line: each family's clips, and minutes for the negative ones.
    std::string describe() const;
};

// The clips of the held-out half of `set` and the pops of `independent` (the rest of it is left).
GateClips gateClips(const RecordedSet& set, const std::vector<IndependentClip>& independent,
                    const std::filesystem::path& scratch);

// The pop cutoffs measured: a grid dense where models work (0.5 to 0.998), with `defaultCutoff`.
std::vector<double> gateCutoffs(double defaultCutoff);

// The curve of `model` (which must have `choice`'s labels) on the clips, one point per cutoff,
// with the choice's default cutoff as the curve's default. Every clip is played at the lowest
// cutoff; at each higher one, only the clips with a frame whose pop score lies between that cutoff
// and the one before (ClipVerdict::popScores): the others come to what they came to before, or,
// with no score up to the cutoff, to no pop at all. Progress goes to standard error.
GateCurve measureGateCurve(const std::shared_ptr<const RoviroModel>& model, RoviroModelChoice choice,
                           const GateClips& clips, std::span<const double> cutoffs);

// The curve as lines: a row per cutoff, false pops a minute on each negative family, the share
// heard of each positive family.
std::vector<std::string> curveTable(const GateCurve& curve);

}  // namespace burlix::tools
