// Why the live recogniser did not act on a missed-call candidate: advice for a person tuning
// settings, never a verdict.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <fmt/printf.h>
#include <fmt/ranges.h>

#include "Burlix/app/MissedCallLocator.h"
#include "BurlixCore/clips/CaptureNaming.h"
#include "BurlixCore/recognizer/NativeRoviroRecognizer.h"

namespace burlix::MissedCallLocator {
namespace {

constexpr double nearFrameSeconds = 0.3;
constexpr float namedOtherScore = 0.1f;
constexpr double replayBeforeSeconds = 1.5;
constexpr double replayAfterSeconds = 0.5;

std::string wordsOf(std::string text) {
    std::ranges::replace(text, '_', ' ');
    return text;
}

std::string percent(float value) { return CaptureNaming::percentText(value); }

// A sample position of the replayed span, cut toward zero and kept within the clip (a huge or
// non-finite offset never reaches an integer conversion).
std::size_t samplePosition(double seconds, std::size_t count) {
    const double position = std::trunc(seconds * PopExplainer::sampleRate);
    if (!(position > 0)) return 0;
    if (position >= static_cast<double>(count)) return count;
    return static_cast<std::size_t>(position);
}

}  // namespace

std::string whyMissed(const Candidate& candidate, std::span<const PopExplainer::ScoredFrame> frames,
                      std::span<const std::string> labels, std::span<const float> samples,
                      const PopExplainer::LoadedModel& loaded, float powerScale, const UserDefaults& defaults) {
    std::vector<const PopExplainer::ScoredFrame*> near;
    const PopExplainer::ScoredFrame* closest = nullptr;
    for (const auto& frame : frames) {
        const double distance = std::abs(frame.time - candidate.offset);
        if (!(distance <= nearFrameSeconds)) continue;
        near.push_back(&frame);
        if (!closest || distance < std::abs(closest->time - candidate.offset)) closest = &frame;
    }
    const auto otherSoundsNote = [&]() -> std::optional<std::string> {
        if (!closest) return std::nullopt;
        std::optional<std::size_t> best;
        for (std::size_t index = 0; index < labels.size() && index < closest->scores.size(); ++index) {
            if (labels[index] == candidate.sound || labels[index] == "silence") continue;
            if (!best || closest->scores[index] > closest->scores[*best]) best = index;
        }
        if (!best || !(closest->scores[*best] >= namedOtherScore)) return std::nullopt;
        return "model heard " + wordsOf(labels[*best]) + " " + percent(closest->scores[*best]);
    };

    if (candidate.sound == "loud") {
        const auto note = otherSoundsNote();
        return note ? "No sound scored it; " + *note : std::string("No sound scored it");
    }
    const auto soundModel = PopExplainer::soundModel(RoviroSound(candidate.sound), loaded, std::nullopt, std::nullopt,
                                                     std::nullopt, defaults);
    if (!soundModel || !candidate.score) return "Model has no " + candidate.sound + " label";
    const float score = *candidate.score;
    const std::string name = wordsOf(candidate.sound);

    std::vector<std::string> lines;
    if (!soundModel->wasEnabled) lines.push_back("Not listening for " + name);

    const bool isPop = candidate.sound == RoviroSound::pop.rawValue();
    const float cutoff = isPop ? soundModel->recognizer.popProbabilityThreshold : soundModel->target.confidence;
    const float gate = isPop ? soundModel->recognizer.popPowerThreshold : soundModel->target.power;
    const int holdFrames = isPop ? 1 : soundModel->startFrames;
    if (cutoff > score) lines.push_back("Score " + percent(score) + " < cutoff " + percent(cutoff));
    if (gate > candidate.power) lines.push_back(fmt::sprintf("Too quiet: power %.0f < gate %.0f", candidate.power, gate));

    if (lines.empty()) {
        const auto index = static_cast<std::size_t>(std::max(0, soundModel->index));
        float held = 0;
        const auto length = static_cast<std::size_t>(std::max(0, holdFrames));
        for (std::size_t start = 0; length > 0 && start + length <= near.size(); ++start) {
            bool loudEnough = true;
            float smallest = std::numeric_limits<float>::infinity();
            for (std::size_t k = start; k < start + length; ++k) {
                loudEnough = loudEnough && near[k]->power >= gate;
                smallest = std::min(smallest, index < near[k]->scores.size() ? near[k]->scores[index] : 0.0f);
            }
            if (loudEnough) held = std::max(held, smallest);
        }
        if (cutoff > held) {
            lines.push_back("Too short: held " + percent(held) + " over " + std::to_string(holdFrames) +
                            " frames < cutoff " + percent(cutoff));
        }
    }

    if (lines.empty()) {
        const std::int64_t requiredCalls = soundModel->target.requiredCalls;
        if (!isPop && requiredCalls >= 2) {
            lines.push_back(fmt::format("Needs {} calls; was this one alone?", std::min<std::int64_t>(requiredCalls, 3)));
        } else {
            const std::size_t from = samplePosition(candidate.offset - replayBeforeSeconds, samples.size());
            const std::size_t to = samplePosition(candidate.offset + replayAfterSeconds, samples.size());
            bool fires = false;
            if (to > from) {
                NativeRoviroRecognizer replay(soundModel->model, soundModel->recognizer, soundModel->choice);
                replay.setSoundSettings(soundModel->sounds);
                replay.setPowerScale(powerScale);
                const auto detections = replay.process(samples.subspan(from, to - from), std::nullopt);
                fires = std::ranges::any_of(detections, [&](const RoviroDetection& detection) {
                    return detection.label == candidate.sound;
                });
            }
            lines.push_back(fires ? "Fires on replay: live was held (blocker, cooldown or another sound)"
                                  : "Passes cutoff and gate, held on replay too (a blocker?)");
        }
    }

    if (const auto note = otherSoundsNote()) lines.push_back(*note);
    return fmt::format("{}", fmt::join(lines, "; "));
}

}  // namespace burlix::MissedCallLocator
