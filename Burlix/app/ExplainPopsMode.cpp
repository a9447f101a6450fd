#include "Burlix/app/ExplainPopsMode.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "Burlix/app/ExplainOtherSoundsMode.h"
#include "Burlix/app/ReplayPrivacy.h"
#include "Burlix/controller/BurlixPreferences.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "BurlixCore/recognizer/NativeRoviroRecognizer.h"

namespace burlix::PopExplainer {

namespace {

constexpr int otherLabelsPerPop = 3;

struct Options {
    std::string sound = "pop";
    std::vector<std::optional<std::string>> models;
    std::optional<float> cutoff;
    std::optional<float> power;
    GateOffsets gateOffsets;
    bool roomRelativeDip = false;
    std::vector<std::filesystem::path> clips;
};

std::string joined(const std::vector<std::string>& pieces, std::string_view separator) {
    std::string text;
    for (const auto& piece : pieces) {
        if (!text.empty()) text += separator;
        text += piece;
    }
    return text;
}

std::string reasonCodes(const PopHoldReasons& reasons) {
    std::string text;
    for (const auto code : reasons.codes()) {
        if (!text.empty()) text += '+';
        text += code;
    }
    return text;
}

double milliseconds(double seconds) { return seconds * 1000.0; }

// The time of frame `frameIndex` of a phase that dropped `drop` samples: its window's centre.
double frameTime(std::int64_t frameIndex, std::int64_t drop) {
    return static_cast<double>(frameIndex * hopSamples + drop) / sampleRate;
}

bool nearTrigger(double time) { return std::abs(time - triggerSeconds) <= popNearSeconds; }

}  // namespace

std::string_view usageText() {
    return "Usage: Burlix --explain-pops [--sound S] [--model NAME|shadow]… [--cutoff P] [--power W] FILE…\n"
           "  --sound S       pop (default), or another sound (horse_call, cluck, …): peak and sustained score against\n"
           "                  each model's cutoff, and whether the recognizer fires\n"
           "  --model NAME    a library model, a built-in choice, trained, or shadow (the primary shadow); repeat to\n"
           "                  compare models. Cutoffs follow each model's calibration at the sound's catch rate.\n"
           "  --gate-offset-db DEVICE=DB   per-mic gate offset in level dB (gates × 10^(DB/20)), matched to each clip's\n"
           "                  BURLIX_INPUT_DEVICE; repeatable. Without it, the saved Settings offsets apply.\n"
           "  --room-relative-dip, -r   counted calls split on a dip above the room (RoomRelativeDip), not from zero;\n"
           "                  --no-room-relative-dip forces the old dip. Without either, the saved setting applies.\n"
           "  Clips are identified by #input-index and detection UUID (or a stable opaque clip id), never names or "
           "paths.\n";
}

std::string Replay::line(float cutoff, float gate, const std::vector<std::string>& labels) const {
    if (!peak) return "no frame near the trigger was scored";

    // The strongest other labels of the peak frame, highest first, ties in label order.
    std::vector<std::size_t> others;
    for (std::size_t index = 0; index < labels.size() && index < peak->scores.size(); ++index) {
        if (labels[index] != "pop") others.push_back(index);
    }
    std::stable_sort(others.begin(), others.end(),
                     [&](std::size_t a, std::size_t b) { return peak->scores[a] > peak->scores[b]; });
    const auto shownLabels = ReplayLabelOutput::labels(labels);
    std::vector<std::string> otherTexts;
    for (std::size_t i = 0; i < others.size() && i < otherLabelsPerPop; ++i) {
        otherTexts.push_back(fmt::sprintf("%s %.3f", shownLabels[others[i]], peak->scores[others[i]]));
    }

    std::string text = fmt::sprintf("peak pop %.4f at %.0f ms, power %.0f (gate %.0f%s)", peak->probability,
                                    milliseconds(peak->time), peak->power, gate,
                                    peak->power >= gate ? ", passes" : ", under");
    if (peak->underFloor) {
        text += fmt::sprintf(" → skipped: under the classification floor (%.0f)", floor);
    } else if (!peak->reasons.isEmpty()) {
        text += " → held: " + reasonCodes(peak->reasons);
    } else {
        text += " → fires";
    }
    text += " · others " + joined(otherTexts, ", ");

    if (!fires.empty()) {
        std::vector<std::string> fireTexts;
        for (const auto& fire : fires) {
            fireTexts.push_back(
                fmt::sprintf("%.0f ms (%.4f, power %.0f)", milliseconds(fire.time), fire.probability, fire.power));
        }
        text += " · FIRES " + joined(fireTexts, ", ");
    } else {
        std::vector<std::string> heldTexts;
        for (const auto& candidate : candidates) {
            if (!(candidate.probability >= cutoff)) continue;
            heldTexts.push_back(fmt::sprintf("%.0f ms %.4f p%.0f [%s]", milliseconds(candidate.time),
                                             candidate.probability, candidate.power,
                                             candidate.underFloor ? std::string("floor") : reasonCodes(candidate.reasons)));
        }
        if (!heldTexts.empty()) text += " · over cutoff but held: " + joined(heldTexts, ", ");
    }
    return text;
}

Replay replay(std::span<const float> samples, std::int64_t drop, const std::shared_ptr<RoviroModel>& model,
              RoviroModelChoice choice, const RoviroRecognizerSettings& settings,
              const RoviroSoundMap<RoviroSoundSettings>& soundSettings, int popIndex, float powerScale,
              bool roomRelativeDip) {
    Replay result;

    // The frames near the trigger, by frame number: the scores of those the recogniser
    // classified as it judged them; for the others the model's input, scored below only when the
    // explanation shows the frame.
    struct Stored {
        float power = 0;
        std::optional<std::vector<float>> scores;
        std::vector<float> input;
        bool scored = false;
    };
    std::map<std::int64_t, Stored> stored;
    NativeRoviroRecognizer recognizer(model, settings, choice);
    recognizer.setSoundSettings(soundSettings);
    recognizer.setPowerScale(powerScale);
    recognizer.setRoomRelativeDip(roomRelativeDip);
    recognizer.setFrameObserver([&stored, drop](std::int64_t frameIndex, float power, const std::vector<float>* probabilities,
                                                const std::function<std::vector<float>()>& input) {
        if (!nearTrigger(frameTime(frameIndex, drop))) return;
        Stored frame{power, std::nullopt, {}, probabilities != nullptr};
        if (probabilities != nullptr) {
            frame.scores = *probabilities;
        } else {
            frame.input = input();
        }
        stored.insert_or_assign(frameIndex, std::move(frame));
    });
    for (const auto& detection : recognizer.process(samples, std::nullopt)) {
        if (detection.label != RoviroSound::pop.rawValue()) continue;
        result.fires.push_back(Frame{frameTime(detection.frameIndex, drop), detection.confidence, detection.power,
                                     PopHoldReasons{}, {}, false});
    }
    result.floor = recognizer.classificationFloor();
    // A frame's scores; none when the model cannot score it.
    const auto scoresOf = [&model](Stored& frame) -> const std::optional<std::vector<float>>& {
        if (!frame.scored) {
            frame.scored = true;
            if (auto scores = model->predict(frame.input)) frame.scores = std::move(*scores);
        }
        return frame.scores;
    };

    std::vector<Frame> considered;
    std::map<std::int64_t, bool> judged;
    for (const auto& evidence : recognizer.popEvidence()) {
        judged[evidence.frameIndex] = true;
        // Only frames near the trigger count.
        const double time = frameTime(evidence.frameIndex, drop);
        if (!nearTrigger(time)) continue;
        const auto found = stored.find(evidence.frameIndex);
        const std::optional<std::vector<float>>* scores = found == stored.end() ? nullptr : &scoresOf(found->second);
        considered.push_back(Frame{time, evidence.probability, evidence.power, evidence.reasons,
                                   scores != nullptr && *scores ? **scores : std::vector<float>{}, false});
    }
    // Frames the recogniser never judged because they were too quiet, in frame order.
    for (auto& [frameIndex, frame] : stored) {
        if (judged.contains(frameIndex) || !(frame.power < result.floor)) continue;
        const auto& scores = scoresOf(frame);
        if (!scores) continue;
        const auto index = static_cast<std::size_t>(popIndex);
        considered.push_back(Frame{frameTime(frameIndex, drop), index < scores->size() ? (*scores)[index] : 0.0f,
                                   frame.power, PopHoldReasons{}, *scores, true});
    }

    for (auto& frame : considered) {
        if (!nearTrigger(frame.time)) continue;
        if (!result.peak || frame.probability > result.peak->probability) result.peak = frame;
        if (frame.probability >= candidateProbability) result.candidates.push_back(std::move(frame));
    }
    return result;
}

namespace {

// The pop explanation of one model over every clip: 0, or 1 when the model cannot be used.
std::int32_t explainPops(const std::optional<std::string>& name, const Options& options, const UserDefaults& defaults,
                         const ReplayModeStreams& streams) {
    const auto loaded = load(name, false, defaults, streams.out);
    if (!loaded) return 1;
    const auto& labels = loaded->model->labels();
    const auto popLabel = std::find(labels.begin(), labels.end(), RoviroSound::pop.rawValue());
    if (popLabel == labels.end()) {
        streams.line(loaded->title + " has no pop label.");
        return 1;
    }
    const int popIndex = static_cast<int>(popLabel - labels.begin());

    // The replay runs with the saved settings of the model's kind, the pop cutoff calibrated for
    // the wanted catch rate when the model can say, and the command line's overrides on top.
    auto settings = BurlixPreferences::nativeRoviroSettings(loaded->choice, defaults);
    if (settings.popTargetRecall) {
        if (const auto calibrated = calibration(name, loaded->choice)) {
            if (const auto point = calibrated->point(RoviroSound::pop.rawValue(), *settings.popTargetRecall)) {
                settings.popProbabilityThreshold = point->cutoff;
            }
        }
    }
    if (options.cutoff) settings.popProbabilityThreshold = *options.cutoff;
    if (options.power) settings.popPowerThreshold = *options.power;
    const float cutoff = settings.popProbabilityThreshold;
    const float gate = settings.popPowerThreshold;

    const auto soundSettings = liveSoundSettings(loaded->choice, labels, std::nullopt, defaults);

    streams.line(fmt::sprintf("%s · pop cutoff %.7g · power gate %.7g · cooldown %.2f s · cluck vetoes pop for %.2f s",
                              loaded->title, cutoff, gate, settings.popCooldownSeconds,
                              settings.cluckSuppressesPopSeconds));
    const auto cluck = soundSettings.find(RoviroSound::cluck);
    const float cluckConfidence = cluck != soundSettings.end() ? cluck->second.confidence
                                                               : settings.cluckProbabilityThreshold;
    const float cluckPower = cluck != soundSettings.end() ? cluck->second.power : settings.cluckPowerThreshold;
    const bool cluckOn = cluck != soundSettings.end() && cluck->second.enabled;
    const auto savedSounds = BurlixPreferences::roviroSoundSettings(defaults);
    const auto savedPop = savedSounds.find(RoviroSound::pop);
    const auto popCalls = std::clamp<std::int64_t>(
        (savedPop != savedSounds.end() ? savedPop->second : RoviroSoundSettings::defaults(RoviroSound::pop)).requiredCalls,
        1, 3);
    const auto guards = BurlixPreferences::roviroGuardSettings(defaults);
    auto onOff = [](bool on) { return on ? "on" : "off"; };
    streams.line(fmt::sprintf("cluck (vetoes pop): %.4g power %.0f%s · pop calls %d · after the recognizer (live only, "
                              "not replayed): guards typing %s speech %s meeting %s",
                              cluckConfidence, cluckPower, cluckOn ? "" : " (off, still vetoes)", popCalls,
                              onOff(guards.typing), onOff(guards.speech), onOff(guards.meeting)));
    if (options.roomRelativeDip) streams.line("room-relative call dip: on");

    int firingClips = 0;
    for (std::size_t clipIndex = 0; clipIndex < options.clips.size(); ++clipIndex) {
        const auto& clip = options.clips[clipIndex];
        const ReplayClipIdentity identity(clip, static_cast<int>(clipIndex + 1));
        float scale = 1.0f;
        std::vector<Replay> phases;
        // A clip that runs out of memory is reported like one that cannot be read.
        const bool replayed = withinMemory([&] {
            const auto clipSamples = samples(clip);
            if (!clipSamples) return false;
            scale = powerScale(clip, options.gateOffsets, defaults);
            for (int phase = 0; phase < hopPhases; ++phase) {
                const std::int64_t drop = phase * phaseDropSamples;
                phases.push_back(replay(phaseSamples(*clipSamples, drop), drop, loaded->model, loaded->choice, settings,
                                        soundSettings, popIndex, scale, options.roomRelativeDip));
            }
            return true;
        });
        if (!replayed) {
            streams.reportReadFailure(identity);
            continue;
        }
        if (scale != 1.0f) streams.line("  gate offset: power × " + ReplayModeArguments::shortestFloatText(scale));

        streams.line("");
        streams.line(identity.text());
        int firingPhases = 0;
        float bestPeak = 0;
        float bestPeakPower = 0;
        for (int phase = 0; phase < hopPhases; ++phase) {
            const auto& result = phases[static_cast<std::size_t>(phase)];
            streams.line(fmt::format("  phase {}: {}", phase, result.line(cutoff, gate, labels)));
            if (!result.fires.empty()) ++firingPhases;
            if (result.peak) {
                bestPeak = std::max(bestPeak, result.peak->probability);
                bestPeakPower = std::max(bestPeakPower, result.peak->power);
            }
        }
        streams.line(fmt::sprintf("  → fires in %d of %d hop phases · peak pop %.4f (best phase) · peak-frame power up "
                                  "to %.0f vs gate %.0f",
                                  firingPhases, hopPhases, bestPeak, bestPeakPower, gate));
        if (firingPhases > 0) ++firingClips;
    }

    streams.line("");
    streams.line(fmt::format("{} of {} clips fire in at least one phase ({})", firingClips, options.clips.size(),
                             loaded->title));
    return 0;
}

}  // namespace

std::optional<std::int32_t> run(const std::vector<std::string>& arguments, const UserDefaults& defaults,
                                const ReplayModeStreams& streams) {
    if (arguments.empty() || arguments.front() != "--explain-pops") return std::nullopt;
    // This mode only reads the user's settings: whatever it finds, it writes nothing back.
    UserDefaults::writeNothingInThisProcess();

    Options options;
    options.roomRelativeDip = defaults.boolean("roomRelativeDip").value_or(false);
    // Left to right; an option that takes a value consumes the next argument, whatever it looks like.
    for (std::size_t index = 1; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        const bool hasValue = index + 1 < arguments.size();
        if (argument == "--model" || argument == "-m") {
            if (hasValue) options.models.emplace_back(arguments[++index]);
        } else if (argument == "--sound" || argument == "-s") {
            if (!hasValue || !CaptureNameAdmission::sound(arguments[index + 1])) {
                streams.line(soundMessage);
                return 1;
            }
            options.sound = arguments[++index];
        } else if (argument == "--cutoff" || argument == "-c") {
            if (hasValue) {
                if (auto value = ReplayModeArguments::finiteFloat(arguments[++index])) options.cutoff = value;
            }
        } else if (argument == "--power" || argument == "-p") {
            if (hasValue) {
                if (auto value = ReplayModeArguments::finiteFloat(arguments[++index])) options.power = value;
            }
        } else if (argument == "--gate-offset-db" || argument == "-g") {
            if (!hasValue || !ReplayModeArguments::addGateOffset(arguments[++index],
                                                                 ReplayModeArguments::GateOffsetSplit::lastEquals,
                                                                 options.gateOffsets)) {
                streams.line(gateOffsetMessage);
                return 1;
            }
        } else if (argument == "--room-relative-dip" || argument == "-r") {
            options.roomRelativeDip = true;
        } else if (argument == "--no-room-relative-dip") {
            options.roomRelativeDip = false;
        } else if (argument == "-h" || argument == "--help") {
            const auto usage = usageText();
            std::fwrite(usage.data(), 1, usage.size(), streams.out);
            std::fflush(streams.out);
            return 0;
        } else {
            options.clips.push_back(ReplayModeArguments::clipPath(argument));
        }
    }

    if (options.clips.empty()) {
        streams.line(noClipsMessage);
        return 1;
    }
    if (std::ranges::any_of(options.models, [](const auto& model) { return model == "shadow"; })) {
        const auto shadow = primaryShadowName(defaults, streams.out);
        if (!shadow) return 1;
        for (auto& model : options.models) {
            if (model == "shadow") model = shadow;
        }
    }
    if (options.models.empty()) options.models.emplace_back(std::nullopt);

    if (options.sound != RoviroSound::pop.rawValue()) {
        return explainSound(options.sound, options.models, options.cutoff, options.power, options.clips,
                            options.gateOffsets, options.roomRelativeDip, defaults, streams);
    }
    std::int32_t status = 0;
    for (std::size_t index = 0; index < options.models.size(); ++index) {
        if (index > 0) {
            streams.line("");
            std::string rule;
            for (int i = 0; i < 60; ++i) rule += "─";
            streams.line(rule);
        }
        status = std::max(status, explainPops(options.models[index], options, defaults, streams));
    }
    return status;
}

}  // namespace burlix::PopExplainer
