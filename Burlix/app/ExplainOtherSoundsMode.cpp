#include "Burlix/app/ExplainOtherSoundsMode.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "Burlix/app/ExplainPopsMode.h"
#include "Burlix/app/ReplayPrivacy.h"
#include "BurlixCore/recognizer/NativeRoviroRecognizer.h"

namespace burlix::PopExplainer {

namespace {

constexpr int otherLabelsPerSound = 2;
// Distances from 1 are floored here, so a cutoff of 1 or a perfect score stays finite.
constexpr double ninesFloor = 1e-7;

// What the eight phases of one sound model showed on one clip.
struct SoundAccumulator {
    int fires = 0;
    float peakScore = 0;
    double peakTime = 0;
    float peakPower = 0;
    std::vector<float> peakScores;
    float sustainedScore = 0;
    float runPower = 0;
};

float scoreAt(const ScoredFrame& frame, int index) {
    const auto position = static_cast<std::size_t>(index);
    return position < frame.scores.size() ? frame.scores[position] : 0.0f;
}

// Folds one phase's scored frames into the accumulator: the peak near the trigger, and the best
// run of `startFrames` frames over the power gate that starts near it.
void accumulate(SoundAccumulator& accumulator, const std::vector<ScoredFrame>& frames, const SoundModel& soundModel) {
    const auto index = static_cast<std::size_t>(soundModel.index);
    const auto runLength = static_cast<std::size_t>(std::max(1, soundModel.startFrames));
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto& frame = frames[i];
        if (frame.scores.size() <= index || std::abs(frame.time - triggerSeconds) > soundNearSeconds) continue;
        if (frame.scores[index] > accumulator.peakScore) {
            accumulator.peakScore = frame.scores[index];
            accumulator.peakTime = frame.time;
            accumulator.peakPower = frame.power;
            accumulator.peakScores = frame.scores;
        }
        // The run's later frames need not lie near the trigger.
        if (i + runLength > frames.size()) continue;
        const auto run = std::span(frames).subspan(i, runLength);
        if (!std::ranges::all_of(run, [&](const ScoredFrame& f) { return f.power >= soundModel.target.power; })) continue;
        float runScore = scoreAt(run.front(), soundModel.index);
        float smallestPower = run.front().power;
        for (const auto& f : run) {
            runScore = std::min(runScore, scoreAt(f, soundModel.index));
            smallestPower = std::min(smallestPower, f.power);
        }
        if (runScore > accumulator.sustainedScore) {
            accumulator.sustainedScore = runScore;
            accumulator.runPower = smallestPower;
        }
    }
}

std::string soundLine(const SoundModel& soundModel, const SoundAccumulator& accumulator) {
    const float cutoff = soundModel.target.confidence;
    const double nines = std::log10(std::max(1.0 - static_cast<double>(cutoff), ninesFloor)) -
                         std::log10(std::max(1.0 - static_cast<double>(accumulator.sustainedScore), ninesFloor));

    const auto& labels = soundModel.model->labels();
    std::vector<std::size_t> others;
    for (std::size_t position = 0; position < labels.size() && position < accumulator.peakScores.size(); ++position) {
        if (position != static_cast<std::size_t>(soundModel.index)) others.push_back(position);
    }
    std::stable_sort(others.begin(), others.end(), [&](std::size_t a, std::size_t b) {
        return accumulator.peakScores[a] > accumulator.peakScores[b];
    });
    const auto shownLabels = ReplayLabelOutput::labels(labels);
    std::string otherText;
    for (std::size_t i = 0; i < others.size() && i < otherLabelsPerSound; ++i) {
        if (!otherText.empty()) otherText += ", ";
        otherText += fmt::sprintf("%s %.3f", shownLabels[others[i]], accumulator.peakScores[others[i]]);
    }

    const std::string runNote = accumulator.sustainedScore != 0
                                    ? fmt::sprintf(" (run power ≥ %.0f)", accumulator.runPower)
                                    : std::string(" (no run over the power gate)");
    return fmt::sprintf("  %s: fires %d/%d · peak %.4f at %.0f ms (power %.0f) · sustained %.4f vs cutoff %.4f → "
                        "%+.2f nines%s · others %s",
                        soundModel.title, accumulator.fires, hopPhases, accumulator.peakScore,
                        accumulator.peakTime * 1000.0, accumulator.peakPower, accumulator.sustainedScore, cutoff, nines,
                        runNote, otherText);
}

}  // namespace

std::int32_t explainSound(const std::string& sound, const std::vector<std::optional<std::string>>& models,
                          std::optional<float> cutoff, std::optional<float> power,
                          const std::vector<std::filesystem::path>& files, const GateOffsets& gateOffsets,
                          bool roomRelativeDip, const UserDefaults& defaults, const ReplayModeStreams& streams) {
    const RoviroSound target(sound);
    if (!target.isMatchedGenerically() || target.isBlockerOnly()) {
        streams.line(sound + " has its own matcher (or only blocks); --sound replays sounds matched by the generic rules.");
        return 1;
    }

    // Every model is ready before anything else is printed.
    std::vector<SoundModel> soundModels;
    for (const auto& name : models) {
        const auto loaded = load(name, false, defaults, streams.out);
        if (!loaded) return 1;
        auto prepared = soundModel(target, *loaded, name, cutoff, power, defaults);
        if (!prepared) {
            streams.line(loaded->title + " has no " + sound + " label.");
            return 1;
        }
        soundModels.push_back(std::move(*prepared));
    }

    for (const auto& soundModel : soundModels) {
        streams.line(fmt::sprintf("%s · %s cutoff %.6g (%s) · power gate %.0f · start %d frames · calls %d",
                                  soundModel.title, sound, soundModel.target.confidence, soundModel.cutoffNote,
                                  soundModel.target.power, soundModel.startFrames,
                                  std::clamp<std::int64_t>(soundModel.target.requiredCalls, 1, 3)));
    }
    if (roomRelativeDip) streams.line("room-relative call dip: on");

    for (std::size_t fileIndex = 0; fileIndex < files.size(); ++fileIndex) {
        const auto& clip = files[fileIndex];
        const ReplayClipIdentity identity(clip, static_cast<int>(fileIndex + 1));
        float scale = 1.0f;
        std::vector<std::string> soundLines;
        // A clip that runs out of memory is reported like one that cannot be read.
        const bool replayed = withinMemory([&] {
            const auto clipSamples = samples(clip);
            if (!clipSamples) return false;
            scale = powerScale(clip, gateOffsets, defaults);
            for (const auto& soundModel : soundModels) {
                SoundAccumulator accumulator;
                for (int phase = 0; phase < hopPhases; ++phase) {
                    const std::int64_t drop = phase * phaseDropSamples;
                    const auto kept = phaseSamples(*clipSamples, drop);
                    NativeRoviroRecognizer recognizer(soundModel.model, soundModel.recognizer, soundModel.choice);
                    recognizer.setSoundSettings(soundModel.sounds);
                    recognizer.setPowerScale(scale);
                    recognizer.setRoomRelativeDip(roomRelativeDip);
                    const auto detections = recognizer.process(kept, std::nullopt);
                    if (std::ranges::any_of(detections, [&](const RoviroDetection& d) { return d.label == sound; })) {
                        ++accumulator.fires;
                    }
                    accumulate(accumulator, scorePass(kept, drop, *soundModel.model, scale), soundModel);
                }
                soundLines.push_back(soundLine(soundModel, accumulator));
            }
            return true;
        });
        if (!replayed) {
            streams.reportReadFailure(identity);
            continue;
        }
        streams.line("");
        streams.line(identity.text());
        if (scale != 1.0f) streams.line("  gate offset: power × " + ReplayModeArguments::shortestFloatText(scale));
        for (const auto& line : soundLines) streams.line(line);
    }
    return 0;
}

}  // namespace burlix::PopExplainer
