// The candidate search of a missed call's full clip: label runs and loud peaks, ranked and kept
// apart.
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "Burlix/app/MissedCallLocator.h"

namespace burlix::MissedCallLocator {
namespace {

constexpr float runThreshold = 0.05f;
constexpr double nearSeconds = 0.25;
constexpr std::size_t maximumCandidates = 4;
constexpr int peakWindowFrames = 10;
constexpr float loudFactor = 4.0f;
constexpr float loudRatioCap = 40.0f;
constexpr double loudRankScale = 0.04;

// A call at the very end was cut off by the press; one long before the press is rarely the one
// the user meant.
double endWeight(double duration, double peakTime) {
    const double beforeEnd = duration - peakTime;
    if (beforeEnd < 0.15) return 0.2;
    if (beforeEnd <= 3.0) return 1.0;
    return 0.6;
}

}  // namespace

std::vector<Candidate> candidates(std::span<const PopExplainer::ScoredFrame> allFrames,
                                  std::span<const std::string> labels, const std::set<std::string, std::less<>>& ignoring,
                                  double duration) {
    // A frame with a non-finite time or power cannot be placed or compared: it takes no part.
    std::vector<const PopExplainer::ScoredFrame*> frames;
    for (const auto& frame : allFrames) {
        if (std::isfinite(frame.time) && std::isfinite(frame.power)) frames.push_back(&frame);
    }
    if (frames.empty()) return {};

    std::vector<Candidate> found;
    for (std::size_t labelIndex = 0; labelIndex < labels.size(); ++labelIndex) {
        if (ignoring.contains(labels[labelIndex])) continue;
        const auto scoreAt = [&](const PopExplainer::ScoredFrame& frame) -> std::optional<float> {
            if (labelIndex >= frame.scores.size()) return std::nullopt;
            const float score = frame.scores[labelIndex];
            if (!std::isfinite(score) || !(score >= runThreshold)) return std::nullopt;
            return score;
        };
        const PopExplainer::ScoredFrame* peak = nullptr;
        float peakScore = 0;
        const auto closeRun = [&] {
            if (!peak) return;
            Candidate run;
            run.sound = labels[labelIndex];
            run.offset = peak->time;
            run.score = peakScore;
            run.power = peak->power;
            run.rank = static_cast<double>(peakScore) * endWeight(duration, peak->time);
            found.push_back(std::move(run));
            peak = nullptr;
        };
        for (const auto* frame : frames) {
            const auto score = scoreAt(*frame);
            if (!score) {
                closeRun();
                continue;
            }
            if (!peak || *score > peakScore) {
                peak = frame;
                peakScore = *score;
            }
        }
        closeRun();
    }

    std::vector<float> powers;
    powers.reserve(frames.size());
    for (const auto* frame : frames) powers.push_back(frame->power);
    std::ranges::sort(powers);
    const float floor = std::max(powers[powers.size() / 5], 1.0f);

    const auto count = static_cast<std::ptrdiff_t>(frames.size());
    for (std::ptrdiff_t index = 0; index < count; ++index) {
        const float power = frames[static_cast<std::size_t>(index)]->power;
        if (!(power >= loudFactor * floor)) continue;
        bool loudest = true;
        for (std::ptrdiff_t other = std::max<std::ptrdiff_t>(0, index - peakWindowFrames);
             other <= std::min(count - 1, index + peakWindowFrames) && loudest; ++other) {
            loudest = !(frames[static_cast<std::size_t>(other)]->power > power);
        }
        if (!loudest) continue;
        const float ratio = std::min(loudRatioCap, power / floor);
        const double time = frames[static_cast<std::size_t>(index)]->time;
        Candidate loud;
        loud.sound = "loud";
        loud.offset = time;
        loud.power = power;
        loud.rank = static_cast<double>(ratio / loudRatioCap) * loudRankScale * endWeight(duration, time);
        found.push_back(std::move(loud));
    }

    std::ranges::stable_sort(found, [](const Candidate& a, const Candidate& b) { return a.rank > b.rank; });

    std::vector<Candidate> selected;
    for (const Candidate& candidate : found) {
        const auto near = std::ranges::find_if(selected, [&](const Candidate& kept) {
            return std::abs(kept.offset - candidate.offset) < nearSeconds;
        });
        if (near != selected.end()) {
            if (!near->runnerUp && candidate.score && candidate.sound != near->sound) {
                near->runnerUp = candidate.sound;
                near->runnerUpScore = candidate.score;
            }
            continue;
        }
        if (selected.size() < maximumCandidates) selected.push_back(candidate);
    }
    return selected;
}

}  // namespace burlix::MissedCallLocator
