#include "tools/models/GateCurves.h"

#include <algorithm>
#include <iostream>
#include <map>

#include <fmt/format.h>

#include "BurlixCore/runtime/RoviroModel.h"
#include "tools/models/RecognizerEvaluation.h"
#include "tools/models/RecordedValidation.h"

namespace burlix::tools {

namespace {

// The recorded families by the names the gate prints.
std::string negativeName(const std::string& family) { return family == "keyboard" ? "typing" : family; }

}  // namespace

std::string GateClips::describe() const {
    std::map<std::string, std::pair<std::size_t, double>> counts;  // clips, seconds
    for (std::size_t c = 0; c < clips.size(); ++c) {
        auto& [number, seconds] = counts[families[c]];
        ++number;
        seconds += static_cast<double>(clips[c].samples.size()) / kModelRate;
    }
    std::string text = "gate clips:";
    for (const auto& [family, count] : counts) {
        const auto at = static_cast<std::size_t>(std::find(families.begin(), families.end(), family) - families.begin());
        text += positive[at] ? fmt::format(" {} {} clips;", family, count.first)
                             : fmt::format(" {} {:.1f} min;", family, count.second / 60);
    }
    text.pop_back();
    return text;
}

GateClips gateClips(const RecordedSet& set, const std::vector<IndependentClip>& independent,
                    const std::filesystem::path& scratch) {
    GateClips result;
    RecordedClips recorded = recordedClips(set, scratch);
    for (std::size_t c = 0; c < recorded.clips.size(); ++c) {
        if (c < recorded.popClips.size()) {
            const RecordedPopKind kind = recordedPopKind(*recorded.pops[recorded.popClips[c].pop]);
            if (kind == RecordedPopKind::twoVoices) continue;
            result.families.push_back(kind == RecordedPopKind::effect ? "pop effects" : "lips, held-out voices");
            result.positive.push_back(true);
        } else {
            result.families.push_back(negativeName(recorded.clips[c].bed));
            result.positive.push_back(false);
        }
        result.clips.push_back(std::move(recorded.clips[c]));
    }
    for (const IndependentClip& clip : independent) {
        if (clip.family != "pop") continue;
        result.clips.push_back(clip.clip);
        result.families.push_back("independent pops");
        result.positive.push_back(true);
    }
    return result;
}

std::vector<double> gateCutoffs(double defaultCutoff) {
    std::vector<double> cutoffs{0.5,  0.6,  0.7,  0.75, 0.8,  0.85, 0.88, 0.9,   0.92,
                                0.93, 0.94, 0.95, 0.96, 0.97, 0.98, 0.99, 0.995, 0.998};
    // The default as the recogniser holds it (a float), so that the curve has that very point.
    std::erase_if(cutoffs, [&](double cutoff) { return static_cast<float>(cutoff) == static_cast<float>(defaultCutoff); });
    cutoffs.push_back(static_cast<double>(static_cast<float>(defaultCutoff)));
    std::sort(cutoffs.begin(), cutoffs.end());
    return cutoffs;
}

GateCurve measureGateCurve(const std::shared_ptr<const RoviroModel>& model, RoviroModelChoice choice,
                           const GateClips& clips, std::span<const double> cutoffs) {
    const RecognizerTuning defaults = RecognizerTuning::defaults(*model, choice);
    GateCurve curve;
    curve.defaultCutoff = static_cast<double>(defaults.cutoff("pop"));
    // The cutoffs as the recogniser holds them, lowest first.
    std::vector<float> heldCutoffs;
    for (const double cutoff : cutoffs) heldCutoffs.push_back(static_cast<float>(cutoff));
    std::sort(heldCutoffs.begin(), heldCutoffs.end());
    heldCutoffs.erase(std::unique(heldCutoffs.begin(), heldCutoffs.end()), heldCutoffs.end());

    // What each clip came to at the cutoff last measured: pops heard on time, or false pops.
    struct Outcome {
        bool onTime = false;
        std::size_t pops = 0;
    };
    std::vector<Outcome> outcomes(clips.clips.size());
    std::vector<std::vector<float>> popScores(clips.clips.size());
    for (std::size_t k = 0; k < heldCutoffs.size(); ++k) {
        const float cutoff = heldCutoffs[k];
        // The recogniser compares the pop cutoff only with the pop scores of the frames it judges,
        // which no cutoff changes: a clip none of whose scores lies between the last cutoff and
        // this one comes to what it came to there, and one with no score up to this cutoff fires
        // no pop at all. Only the others are played again.
        std::vector<std::size_t> replayed;
        std::vector<const LabelledClip*> pointers;
        for (std::size_t c = 0; c < clips.clips.size(); ++c) {
            const std::vector<float>& scores = popScores[c];
            if (k > 0) {
                const auto moved = [&](float score) { return (score >= heldCutoffs[k - 1]) != (score >= cutoff); };
                if (std::none_of(scores.begin(), scores.end(), moved)) continue;
                if (std::none_of(scores.begin(), scores.end(), [&](float score) { return score >= cutoff; })) {
                    outcomes[c] = Outcome{};
                    continue;
                }
            }
            replayed.push_back(c);
            pointers.push_back(&clips.clips[c]);
        }
        const RecognizerTuning tuning = defaults.with("pop", cutoff, defaults.power("pop"));
        const std::vector<ClipVerdict> verdicts = judgeEachClip(model, choice, pointers, tuning);
        for (std::size_t r = 0; r < replayed.size(); ++r) {
            const ClipVerdict& verdict = verdicts[r];
            outcomes[replayed[r]] = Outcome{
                verdict.onTime, static_cast<std::size_t>(std::count_if(
                                    verdict.detections.begin(), verdict.detections.end(),
                                    [](const RecognizerDetection& detection) { return detection.label == "pop"; }))};
            if (k == 0) popScores[replayed[r]] = verdict.popScores;
        }

        std::map<std::string, std::pair<double, double>> tallies;  // heard and clips, or false pops and seconds
        for (std::size_t c = 0; c < clips.clips.size(); ++c) {
            auto& [count, of] = tallies[clips.families[c]];
            if (clips.positive[c]) {
                count += outcomes[c].onTime ? 1 : 0;
                of += 1;
            } else {
                count += static_cast<double>(outcomes[c].pops);
                of += static_cast<double>(clips.clips[c].samples.size()) / kModelRate;
            }
        }
        GateCurve::Point point{static_cast<double>(cutoff), {}, {}};
        for (const auto& [family, tally] : tallies) {
            const auto at = static_cast<std::size_t>(std::find(clips.families.begin(), clips.families.end(), family) -
                                                     clips.families.begin());
            if (clips.positive[at]) {
                point.heard[family] = tally.second > 0 ? tally.first / tally.second : 0;
                curve.positiveClips[family] = tally.second;
            } else {
                point.falsePerMinute[family] = tally.second > 0 ? 60 * tally.first / tally.second : 0;
                curve.negativeMinutes[family] = tally.second / 60;
            }
        }
        curve.points.push_back(std::move(point));
        std::cerr << fmt::format("{}: cutoff {:.3f}, {} of {} clips played again\n", rawValue(choice), cutoff,
                                 replayed.size(), clips.clips.size());
    }
    return curve;
}

std::vector<std::string> curveTable(const GateCurve& curve) {
    std::vector<std::string> lines;
    if (curve.points.empty()) return lines;
    std::string header = fmt::format("  {:>7} ", "cutoff");
    for (const auto& [family, rate] : curve.points.front().falsePerMinute) header += fmt::format(" {:>13}", family);
    for (const auto& [family, share] : curve.points.front().heard) header += fmt::format(" {:>21}", family);
    lines.push_back(header + "   (false pops a minute; share heard on time)");
    for (const GateCurve::Point& point : curve.points) {
        std::string line = fmt::format("  {:>7.3f}{}", point.cutoff, point.cutoff == curve.defaultCutoff ? "*" : " ");
        for (const auto& [family, rate] : point.falsePerMinute) line += fmt::format("{:>13.2f} ", rate);
        for (const auto& [family, share] : point.heard) line += fmt::format("{:>20.1f}% ", 100 * share);
        lines.push_back(line);
    }
    return lines;
}

}  // namespace burlix::tools
