#include "tools/models/Calibration.h"

#include <algorithm>
#include <limits>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "BurlixCore/recognizer/NativeRoviroRecognizer.h"
#include "BurlixCore/runtime/ModelBinding.h"
#include "BurlixCore/runtime/RoviroModel.h"
#include "BurlixCore/sound/RoviroSound.h"
#include "Platform/Files.h"
#include "tools/models/ModelTraining.h"
#include "tools/models/RecognizerEvaluation.h"

namespace burlix::tools {

namespace {

constexpr std::int64_t kManifestLimit = 16 << 20;
constexpr std::int64_t kWeightsLimit = 256 << 20;

bool isNothing(const std::string& label) {
    return label == "silence" || label == "background" || label == "speech";
}

// The class of a distractor clip: what it holds, or its bed when it holds a bed alone.
std::string distractorClass(const LabelledClip& clip) {
    return clip.sound.empty() ? "bed alone (" + clip.bed + ")" : clip.sound;
}

double seconds(const LabelledClip& clip) {
    return static_cast<double>(clip.samples.size()) / NativeRoviroRecognizer::sampleRate;
}

// Higher catch rate first, then the higher cutoff, then the higher gate.
bool better(const OperatingPoint& a, const OperatingPoint& b) {
    if (a.caught * b.clips != b.caught * a.clips) return a.caught * b.clips > b.caught * a.clips;
    if (a.cutoff != b.cutoff) return a.cutoff > b.cutoff;
    return a.power > b.power;
}

}  // namespace

double OperatingPoint::recall() const {
    return clips == 0 ? 0.0 : static_cast<double>(caught) / static_cast<double>(clips);
}

double OperatingPoint::worstFalsePerMinute(const std::map<std::string, double>& minutes) const {
    double worst = 0;
    for (const auto& [kind, count] : falseByClass) {
        const auto found = minutes.find(kind);
        if (found != minutes.end() && found->second > 0) worst = std::max(worst, static_cast<double>(count) / found->second);
    }
    return worst;
}

double OperatingPoint::falsePerHour(const std::map<std::string, double>& minutes) const {
    double total = 0;
    std::size_t count = 0;
    for (const auto& [kind, length] : minutes) total += length;
    for (const auto& [kind, detections] : falseByClass) count += detections;
    return total > 0 ? static_cast<double>(count) * 60.0 / total : 0.0;
}

std::vector<OperatingPoint> SoundCalibration::curve() const {
    std::vector<OperatingPoint> points;
    for (const OperatingPoint& point : grid) {
        if (point.power == recommended.power) points.push_back(point);
    }
    std::sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.cutoff < b.cutoff; });
    return points;
}

ModelCalibration calibrate(const std::shared_ptr<const RoviroModel>& model, RoviroModelChoice choice,
                           const std::vector<LabelledClip>& clips) {
    ModelCalibration result;
    result.choice = choice;
    std::vector<std::string> own;
    for (const std::string& label : model->labels()) {
        if (!isNothing(label)) own.push_back(label);
    }
    std::vector<const LabelledClip*> played;
    for (const LabelledClip& clip : clips) {
        const bool ownSound = std::find(own.begin(), own.end(), clip.sound) != own.end();
        if (!ownSound) result.distractorMinutes[distractorClass(clip)] += seconds(clip) / 60.0;
        played.push_back(&clip);
    }
    for (const std::string& sound : own) result.sounds.push_back({sound, {}, {}, false});

    const RecognizerTuning defaults = RecognizerTuning::defaults(*model, choice);
    for (float factor : kCalibrationPowerFactors) {
        for (float cutoff : kCalibrationCutoffs) {
            RecognizerTuning tuning = defaults;
            for (const std::string& sound : own) tuning = tuning.with(sound, cutoff, defaults.power(sound) * factor);
            const std::vector<ClipVerdict> verdicts = judgeEachClip(model, choice, played, tuning);
            for (SoundCalibration& calibration : result.sounds) {
                // A held sound fires once it has lasted, never at its onset: it is caught while
                // it lasts.
                const bool held = RoviroSound(calibration.sound).isMatchedGenerically();
                OperatingPoint point{cutoff, tuning.power(calibration.sound), 0, 0, {}};
                for (std::size_t c = 0; c < played.size(); ++c) {
                    const LabelledClip& clip = *played[c];
                    if (clip.sound == calibration.sound) {
                        ++point.clips;
                        point.caught += (held ? verdicts[c].during : verdicts[c].onTime) ? 1 : 0;
                        continue;
                    }
                    if (std::find(own.begin(), own.end(), clip.sound) != own.end()) continue;
                    std::size_t& count = point.falseByClass[distractorClass(clip)];
                    for (const RecognizerDetection& detection : verdicts[c].detections) {
                        count += detection.label == calibration.sound ? 1 : 0;
                    }
                }
                calibration.grid.push_back(std::move(point));
            }
        }
    }

    for (SoundCalibration& calibration : result.sounds) {
        const OperatingPoint* chosen = nullptr;
        for (const OperatingPoint& point : calibration.grid) {
            if (point.worstFalsePerMinute(result.distractorMinutes) > kFalsePerMinuteBudget) continue;
            if (!chosen || better(point, *chosen)) chosen = &point;
        }
        calibration.withinBudget = chosen != nullptr;
        if (!chosen) {
            double fewest = std::numeric_limits<double>::infinity();
            for (const OperatingPoint& point : calibration.grid) {
                const double worst = point.worstFalsePerMinute(result.distractorMinutes);
                if (worst < fewest || (worst == fewest && better(point, *chosen))) {
                    fewest = worst;
                    chosen = &point;
                }
            }
        }
        calibration.recommended = *chosen;
    }
    return result;
}

json::Value ModelCalibration::manifestCalibration() const {
    double minutes = 0;
    json::Value sets = json::Value::array();
    for (const auto& [kind, length] : distractorMinutes) {
        minutes += length;
        sets.push_back(kind);
    }
    json::Value curves = json::Value::object();
    for (const SoundCalibration& sound : sounds) {
        json::Value cutoffs = json::Value::array(), recall = json::Value::array(), falsePerHour = json::Value::array();
        std::size_t testCount = 0;
        for (const OperatingPoint& point : sound.curve()) {
            cutoffs.push_back(json::floatValue(point.cutoff));
            recall.push_back(json::floatValue(static_cast<float>(point.recall())));
            falsePerHour.push_back(json::floatValue(static_cast<float>(point.falsePerHour(distractorMinutes))));
            testCount = point.clips;
        }
        curves[sound.sound] = {{"cutoffs", std::move(cutoffs)},
                               {"recall", std::move(recall)},
                               {"falsePerHour", std::move(falsePerHour)},
                               {"testCount", testCount}};
    }
    return {{"source", "burlix-models calibrate: held-out clips, a third from each generator, through the recogniser"},
            {"model", std::string(rawValue(choice))},
            {"sets", std::move(sets)},
            {"hours", minutes / 60.0},
            {"sounds", std::move(curves)}};
}

ModelCard ModelCalibration::card() const {
    ModelCard card;
    card.name = std::string(rawValue(choice));
    card.purpose = "Built-in model. Each sound's recommended cutoff and power gate catch the most held-out sounds "
                   "while firing at most once a minute on every kind of held-out distractor.";
    card.labels = ModelChoice::labels(choice);
    ModelCard::Settings settings;
    for (const SoundCalibration& sound : sounds) {
        // Floats go through their shortest text, so the card says 0.97, not 0.9700000286.
        const auto value = [](float number) { return ModelSettingValue{std::stod(fmt::format("{}", number))}; };
        settings[sound.sound] = {{"confidence", value(sound.recommended.cutoff)}, {"power", value(sound.recommended.power)}};
    }
    card.settings = std::move(settings);
    return card;
}

std::vector<std::string> ModelCalibration::table() const {
    std::vector<std::string> lines;
    for (const SoundCalibration& sound : sounds) {
        lines.push_back(fmt::format("{} {}: catch rate and false detections per hour of distractors by cutoff, power gate {}",
                                    rawValue(choice), sound.sound, sound.recommended.power));
        for (const OperatingPoint& point : sound.curve()) {
            lines.push_back(fmt::format("  cutoff {:<6} caught {:5.1f}% ({}/{})  false {:6.1f}/h, worst class {:5.2f}/min{}",
                                        point.cutoff, 100.0 * point.recall(), point.caught, point.clips,
                                        point.falsePerHour(distractorMinutes), point.worstFalsePerMinute(distractorMinutes),
                                        point.cutoff == sound.recommended.cutoff ? "  <- recommended" : ""));
        }
        const auto byClass = [&](const OperatingPoint& point) {
            std::string classes;
            for (const auto& [kind, minutes] : distractorMinutes) {
                const auto found = point.falseByClass.find(kind);
                const std::size_t count = found == point.falseByClass.end() ? 0 : found->second;
                classes += fmt::format("{}{} {:.2f}", classes.empty() ? "" : ", ", kind, minutes > 0 ? count / minutes : 0.0);
            }
            return classes;
        };
        lines.push_back(fmt::format("  recommended cutoff {} power {}: caught {:.1f}%{}; false per minute: {}",
                                    sound.recommended.cutoff, sound.recommended.power, 100.0 * sound.recommended.recall(),
                                    sound.withinBudget ? "" : " (no point keeps every class at or under 1/min)",
                                    byClass(sound.recommended)));
        lines.push_back(fmt::format("  {} {} at every power gate and cutoff tried: caught; false per minute by class",
                                    rawValue(choice), sound.sound));
        for (const OperatingPoint& point : sound.grid) {
            lines.push_back(fmt::format("    power {:<6} cutoff {:<6} caught {:5.1f}%  worst {:5.2f}/min: {}", point.power,
                                        point.cutoff, 100.0 * point.recall(), point.worstFalsePerMinute(distractorMinutes),
                                        byClass(point)));
        }
    }
    return lines;
}

RecognizerTuning recommendedTuning(const RoviroModel& model, RoviroModelChoice choice, const ModelCard& card) {
    RecognizerTuning tuning = RecognizerTuning::defaults(model, choice);
    if (!card.settings) return tuning;
    for (const std::string& label : model.labels()) {
        if (isNothing(label)) continue;
        const auto found = card.settings->find(label);
        if (found == card.settings->end()) continue;
        const auto number = [&](const char* key, float fallback) {
            const auto value = found->second.find(key);
            if (value == found->second.end()) return fallback;
            const double* given = std::get_if<double>(&value->second.value);
            return given ? static_cast<float>(*given) : fallback;
        };
        tuning = tuning.with(label, number("confidence", tuning.cutoff(label)), number("power", tuning.power(label)));
    }
    return tuning;
}

std::expected<void, std::string> writeCalibration(const ModelCalibration& calibration, const std::filesystem::path& folder) {
    const std::string prefix(ModelChoice::resourcePrefix(calibration.choice));
    const auto manifestPath = folder / (prefix + "Manifest.json");
    auto manifest = readFileContents(manifestPath, kManifestLimit);
    if (!manifest) return std::unexpected(fmt::format("cannot read {}", manifestPath.string()));
    auto weights = readFileContents(folder / (prefix + "Weights.bin"), kWeightsLimit);
    if (!weights) return std::unexpected(fmt::format("cannot read the weights beside {}", manifestPath.string()));
    auto document = json::parse(*manifest);
    if (!document || !document->is_object()) return std::unexpected(fmt::format("{} is not a JSON object", manifestPath.string()));
    (*document)["calibration"] = calibration.manifestCalibration();
    auto text = json::pretty(*document);
    if (!text) return std::unexpected(text.error().message);
    auto bound = ModelBinding::boundManifest(*text, *weights);
    if (!bound) return std::unexpected(describe(bound.error()));
    if (auto written = writeFile(manifestPath, *bound); !written) return written;
    auto card = json::pretty(calibration.card().toJSON());
    if (!card) return std::unexpected(card.error().message);
    return writeFile(folder / (prefix + "Card.json"), *card + "\n");
}

}  // namespace burlix::tools
