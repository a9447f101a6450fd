#include "tools/models/RecognizerEvaluation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "BurlixCore/recognizer/NativeRoviroRecognizer.h"
#include "BurlixCore/runtime/RoviroModel.h"
#include "tools/models/SteadyBedCap.h"
#include "BurlixCore/sound/RoviroRecognizerSettings.h"
#include "BurlixCore/sound/RoviroSoundSettings.h"
#include "tools/models/ModelTraining.h"

namespace burlix::tools {

namespace {

constexpr std::size_t kBlock = NativeRoviroRecognizer::hopSamples;
constexpr double kFrameSeconds = static_cast<double>(NativeRoviroRecognizer::hopSamples) /
                                 static_cast<double>(NativeRoviroRecognizer::sampleRate);

bool isNothing(const std::string& label) {
    return label == "silence" || label == "background" || label == "speech";
}

// Every detection of one clip, stamped as the recogniser stamps frames: a call's frame k lies at
// T − max(F − k, 0) × 15 ms, with T the block's end and F the newest frame after the call; and
// the pop probability of every frame judged for a pop into `popScores`.
std::vector<RecognizerDetection> detect(const std::shared_ptr<const RoviroModel>& model, RoviroModelChoice choice,
                                        const RecognizerTuning& tuning, const std::vector<float>& clip,
                                        std::vector<float>& popScores) {
    using FrontEnd = RecognizerTuning::FrontEnd;
    const bool audioFrontEnd = tuning.frontEnd == FrontEnd::bedCap || tuning.frontEnd == FrontEnd::bedCapWithoutLag;
    const std::vector<float> capped = !audioFrontEnd
                                          ? std::vector<float>()
                                          : settledBedCap(clip, tuning.frontEnd == FrontEnd::bedCapWithoutLag,
                                                          tuning.smoothedBedFloor);
    const std::vector<float>& samples = !audioFrontEnd ? clip : capped;
    NativeRoviroRecognizer recognizer(model, tuning.recognizer, choice);
    recognizer.setSoundSettings(tuning.sounds);
    if (tuning.frontEnd == FrontEnd::featureBedCap) recognizer.capSteadyBed(true);
    // A model that caps a steady bed hears the clip as a program that has listened to the room a while.
    recognizer.settleSteadyBed(settleLoop(clip));
    std::vector<RecognizerDetection> result;
    for (std::size_t start = 0; start < samples.size(); start += kBlock) {
        const std::size_t end = std::min(samples.size(), start + kBlock);
        const double capturedAt = static_cast<double>(end) / NativeRoviroRecognizer::sampleRate;
        const auto detections =
            recognizer.process(std::span<const float>(samples.data() + start, end - start), capturedAt);
        const std::int64_t newest = recognizer.frameIndex();
        for (const PopEvidence& evidence : recognizer.popEvidence()) popScores.push_back(evidence.probability);
        for (const RoviroDetection& detection : detections) {
            const auto behind = std::max<std::int64_t>(newest - detection.frameIndex, 0);
            result.push_back({detection.label, capturedAt - static_cast<double>(behind) * kFrameSeconds});
        }
    }
    return result;
}

ClipVerdict judge(const LabelledClip& clip, std::vector<RecognizerDetection> detections, bool knowsSound) {
    ClipVerdict outcome;
    const double onset = static_cast<double>(clip.soundStart) / NativeRoviroRecognizer::sampleRate;
    const double end = static_cast<double>(clip.soundEnd) / NativeRoviroRecognizer::sampleRate;
    bool counted = false;
    for (const RecognizerDetection& detection : detections) {
        const bool ownSound = knowsSound && detection.label == clip.sound;
        if (!counted && ownSound && detection.at >= onset - kOnTimeSeconds && detection.at <= end + kOnTimeSeconds) {
            counted = true;
            outcome.during = true;
            outcome.onTime = std::abs(detection.at - onset) <= kOnTimeSeconds;
            continue;
        }
        ++outcome.others;
    }
    outcome.detections = std::move(detections);
    return outcome;
}

std::string percent(std::size_t part, std::size_t whole) {
    return whole == 0 ? std::string("-") : fmt::format("{:.1f}%", 100.0 * static_cast<double>(part) / whole);
}

// The model's own sounds (every label but silence, background and speech), in label order.
std::vector<std::string> ownSounds(const RoviroModel& model) {
    std::vector<std::string> sounds;
    for (const std::string& label : model.labels()) {
        if (!isNothing(label)) {
            sounds.push_back(label);
        }
    }
    return sounds;
}

}  // namespace

std::vector<float> settledBedCap(std::span<const float> samples, bool aligned, bool smoothedFloor) {
    SteadyBedCap cap(smoothedFloor ? SteadyBedCap::Floor::lowestSmoothedPower : SteadyBedCap::Floor::lowestPower);
    std::vector<float> output(samples.size() + SteadyBedCap::delaySamples);
    const std::span<float> clipOutput(output.data(), samples.size());
    const std::size_t settle = SteadyBedCap::floorStretches * SteadyBedCap::floorStretchHops * SteadyBedCap::hopSamples;
    for (std::size_t heard = 0; heard < settle && !samples.empty(); heard += samples.size()) {
        cap.process(samples, clipOutput);
    }
    cap.process(samples, clipOutput);
    if (!aligned) {
        output.resize(samples.size());
        return output;
    }
    // The loop heard on for the delay brings out the clip's end; then the delay is dropped.
    for (std::size_t i = samples.size(); i < output.size(); ++i) {
        const float next = samples[(i - samples.size()) % samples.size()];
        cap.process(std::span(&next, 1), std::span(&output[i], 1));
    }
    output.erase(output.begin(), output.begin() + SteadyBedCap::delaySamples);
    return output;
}

double RecognizerScore::falsePerMinute() const {
    const double minutes = (speechSeconds + backgroundSeconds) / 60.0;
    return minutes > 0 ? static_cast<double>(speechFalse + backgroundFalse) / minutes : 0.0;
}

double RecognizerScore::onTimeShare(const std::string& label) const {
    for (const Sound& sound : sounds) {
        if (sound.label == label && sound.clips > 0) {
            return static_cast<double>(sound.onTime) / static_cast<double>(sound.clips);
        }
    }
    return 0.0;
}

RecognizerTuning RecognizerTuning::defaults(const RoviroModel& model, RoviroModelChoice choice) {
    // Pops and clucks follow the recogniser settings; the other sounds fire only when switched on.
    RecognizerTuning tuning{RoviroRecognizerSettings::defaults(choice), {}};
    for (const std::string& label : ownSounds(model)) {
        const RoviroSound sound(label);
        if (sound.isMatchedGenerically()) {
            RoviroSoundSettings settings = RoviroSoundSettings::defaults(sound);
            settings.enabled = true;
            tuning.sounds.emplace(sound, settings);
        }
    }
    return tuning;
}

float RecognizerTuning::cutoff(const std::string& sound) const {
    if (sound == "pop") return recognizer.popProbabilityThreshold;
    if (auto found = sounds.find(RoviroSound(sound)); found != sounds.end()) return found->second.confidence;
    return recognizer.cluckProbabilityThreshold;
}

float RecognizerTuning::power(const std::string& sound) const {
    if (sound == "pop") return recognizer.popPowerThreshold;
    if (auto found = sounds.find(RoviroSound(sound)); found != sounds.end()) return found->second.power;
    return recognizer.cluckPowerThreshold;
}

RecognizerTuning RecognizerTuning::with(const std::string& sound, float cutoff, float power) const {
    RecognizerTuning changed = *this;
    if (sound == "pop") {
        changed.recognizer.popProbabilityThreshold = cutoff;
        changed.recognizer.popPowerThreshold = power;
    } else if (auto found = changed.sounds.find(RoviroSound(sound)); found != changed.sounds.end()) {
        found->second.confidence = cutoff;
        found->second.power = power;
    } else {
        // The cluck without per-sound settings follows the recogniser settings.
        changed.recognizer.cluckProbabilityThreshold = cutoff;
        changed.recognizer.cluckPowerThreshold = power;
    }
    return changed;
}

std::vector<ClipVerdict> judgeEachClip(const std::shared_ptr<const RoviroModel>& model, RoviroModelChoice choice,
                                       std::span<const LabelledClip* const> clips) {
    return judgeEachClip(model, choice, clips, RecognizerTuning::defaults(*model, choice));
}

std::vector<ClipVerdict> judgeEachClip(const std::shared_ptr<const RoviroModel>& model, RoviroModelChoice choice,
                                       std::span<const LabelledClip* const> clips, const RecognizerTuning& tuning) {
    const std::vector<std::string> sounds = ownSounds(*model);
    std::vector<ClipVerdict> verdicts(clips.size());
    parallelFor(clips.size(), 0, [&](std::size_t c, std::size_t) {
        const LabelledClip& clip = *clips[c];
        const bool knows = std::find(sounds.begin(), sounds.end(), clip.sound) != sounds.end();
        std::vector<float> popScores;
        verdicts[c] = judge(clip, detect(model, choice, tuning, clip.samples, popScores), knows);
        verdicts[c].popScores = std::move(popScores);
    });
    return verdicts;
}

RecognizerScore evaluateRecognizer(const std::shared_ptr<const RoviroModel>& model, RoviroModelChoice choice,
                                   const std::vector<LabelledClip>& clips) {
    return evaluateRecognizer(model, choice, clips, RecognizerTuning::defaults(*model, choice));
}

RecognizerScore evaluateRecognizer(const std::shared_ptr<const RoviroModel>& model, RoviroModelChoice choice,
                                   const std::vector<LabelledClip>& clips, const RecognizerTuning& tuning) {
    RecognizerScore score;
    score.choice = choice;
    for (const std::string& label : ownSounds(*model)) {
        score.sounds.push_back({label, 0, 0, 0});
    }
    std::vector<const LabelledClip*> pointers;
    pointers.reserve(clips.size());
    for (const LabelledClip& clip : clips) {
        pointers.push_back(&clip);
    }
    const std::vector<ClipVerdict> outcomes = judgeEachClip(model, choice, pointers, tuning);

    for (std::size_t c = 0; c < clips.size(); ++c) {
        const LabelledClip& clip = clips[c];
        const ClipVerdict& outcome = outcomes[c];
        const double seconds = static_cast<double>(clip.samples.size()) / NativeRoviroRecognizer::sampleRate;
        const auto own = std::find_if(score.sounds.begin(), score.sounds.end(),
                                      [&](const RecognizerScore::Sound& sound) { return sound.label == clip.sound; });
        if (clip.sound.empty()) {
            score.backgroundSeconds += seconds;
            score.backgroundFalse += outcome.others;
        } else if (clip.sound == "speech") {
            score.speechSeconds += seconds;
            score.speechFalse += outcome.others;
        } else if (own != score.sounds.end()) {
            ++own->clips;
            own->onTime += outcome.onTime ? 1 : 0;
            own->during += outcome.during ? 1 : 0;
            score.extras += outcome.others;
        } else {
            ++score.foreignClips;
            score.foreignDetections += outcome.others;
        }
    }
    return score;
}

std::string summaryLine(const RecognizerScore& score) {
    std::string line = fmt::format("{}: on time (±30 ms)", rawValue(score.choice));
    for (const RecognizerScore::Sound& sound : score.sounds) {
        line += fmt::format(" {} {} ({}/{})", sound.label, percent(sound.onTime, sound.clips), sound.onTime,
                            sound.clips);
        line += fmt::format(" during {};", percent(sound.during, sound.clips));
    }
    line += fmt::format(" false {:.2f}/min (speech {} in {:.1f} min, background {} in {:.1f} min);", score.falsePerMinute(),
                        score.speechFalse, score.speechSeconds / 60.0, score.backgroundFalse,
                        score.backgroundSeconds / 60.0);
    line += fmt::format(" extra {} on its sounds; {} on {} clips of other sounds", score.extras,
                        score.foreignDetections, score.foreignClips);
    return line;
}

}  // namespace burlix::tools
