// The frame stages of NativeRoviroRecognizer that fill its side outputs: quiet boost, shadow and
// live rows, speech dropouts and raw frames.
#include <algorithm>
#include <cmath>

#include "BurlixCore/recognizer/NativeRoviroRecognizer.h"

namespace burlix {
namespace {

std::optional<float> valueAt(const std::vector<float>& values, std::size_t index) {
    if (index >= values.size()) return std::nullopt;
    return values[index];
}

}  // namespace

// --- quiet boost ---

void NativeRoviroRecognizer::consumeQuietWindow(CallContext& call, std::span<const float> window, std::int64_t frame,
                                                float power, const std::vector<float>* probabilities) {
    const float floor = call.quiet.floor;
    std::optional<QuietBoostTracker::Candidate> candidate;
    WorkDone workDone;
    if (std::isfinite(power) && power >= floor) {
        workDone = beginQuietWork();
        QuietHit::Band band = QuietHit::Band::boosted;
        std::optional<std::vector<float>> rescored;
        const std::vector<float>* scores = nullptr;
        if (power > minimumPower && probabilities != nullptr) {
            band = QuietHit::Band::belowGate;
            scores = probabilities;
        } else {
            band = power > minimumPower ? QuietHit::Band::belowFloor : QuietHit::Band::boosted;
            rescored = quietScores(window, band == QuietHit::Band::boosted ? QuietBoost::gain(power) : 1.0f);
            if (rescored) scores = &*rescored;
        }
        if (scores != nullptr) {
            const auto& settings = matcher_.settings();
            for (const auto& [index, sound] : quietLabels_) {
                auto score = valueAt(*scores, static_cast<std::size_t>(index));
                if (!score) continue;
                float cutoff = 0;
                float gate = 0;
                if (sound.rawValue() == "pop") {
                    cutoff = settings.popProbabilityThreshold;
                    gate = settings.popPowerThreshold;
                } else {
                    const auto& entries = matcher_.soundSettings();
                    if (auto entry = entries.find(sound); entry != entries.end()) {
                        cutoff = entry->second.confidence;
                        gate = entry->second.power;
                    } else {
                        const auto defaults = RoviroSoundSettings::defaults(sound);
                        cutoff = defaults.confidence;
                        gate = defaults.power;
                    }
                }
                if (!std::isfinite(*score) || !(*score >= cutoff) || !(power <= minimumPower || power < gate)) continue;
                if ((!candidate && *score > -1) || (candidate && *score > candidate->score)) {
                    candidate = QuietBoostTracker::Candidate{band, sound.rawValue(), *score, cutoff, gate};
                }
            }
        }
    }
    // The unamplified scores, computed at most once and only when a boosted frame becomes the best.
    std::optional<std::optional<std::vector<float>>> unboostedScores;
    const QuietBoostTracker::UnboostedScore unboosted = [&](const std::string& label) -> std::optional<float> {
        if (!unboostedScores) {
            unboostedScores = probabilities != nullptr ? std::optional(*probabilities) : quietScores(window, 1.0f);
        }
        const auto& labels = model_->labels();
        auto found = std::find(labels.begin(), labels.end(), label);
        if (found == labels.end() || !*unboostedScores) return std::nullopt;
        return valueAt(**unboostedScores, static_cast<std::size_t>(found - labels.begin()));
    };
    if (auto hit = quietTracker_.consume(frame, power, floor, candidate, unboosted, call.maximumFrames())) {
        quietHits_.push_back(std::move(*hit));
    }
    if (workDone) workDone();
}

std::optional<std::vector<float>> NativeRoviroRecognizer::quietScores(std::span<const float> window, float gain) {
    std::vector<float> input;
    if (contextBuffer_) {
        const auto& windows = contextBuffer_->windows(featureExtractor_);
        const auto& context = contextBuffer_->context();
        if (static_cast<int>(windows.size()) != context.windows()) return std::nullopt;
        std::vector<std::vector<double>> logMels;
        logMels.reserve(windows.size());
        const double raise = std::log(static_cast<double>(gain));
        for (const auto& stored : windows) {
            logMels.push_back(stored.logMels);
            if (gain != 1.0f) {
                for (double& value : logMels.back()) {
                    if (value > 0) value += raise;
                }
            }
        }
        input = context.input(logMels);
    } else if (gain != 1.0f) {
        std::vector<float> amplified(window.begin(), window.end());
        for (float& sample : amplified) sample *= gain;
        input = featureExtractor_.features(amplified);
    } else {
        input = featureExtractor_.features(window);
    }
    if (input.empty()) return std::nullopt;
    auto predicted = model_->predict(input);
    if (!predicted) return std::nullopt;
    return std::move(*predicted);
}

std::vector<QuietHit> NativeRoviroRecognizer::flushQuietHits() {
    std::vector<QuietHit> hits;
    if (auto hit = quietTracker_.flush()) hits.push_back(std::move(*hit));
    return hits;
}

// --- monitoring rows ---

void NativeRoviroRecognizer::shadowRowStage(std::int64_t frame, float power, const std::vector<float>* probabilities) {
    const bool publishing = !lastShadowLiveFrame_ || frame - *lastShadowLiveFrame_ >= RoviroLiveSampler::publishFrames;
    RoviroSoundMap<float> values;
    RoviroSoundMap<RoviroLiveThreshold> thresholds;
    RoviroSoundSet matching;
    for (const auto& row : shadowLiveRows_) {
        if (!row.threshold) continue;
        auto entry = std::find_if(admittedLabels_.begin(), admittedLabels_.end(),
                                  [&](const auto& admitted) { return admitted.second == row.sound.rawValue(); });
        if (entry == admittedLabels_.end()) continue;
        const auto& threshold = *row.threshold;
        if (publishing) thresholds[row.sound] = threshold;
        if (probabilities == nullptr) continue;
        auto value = valueAt(*probabilities, static_cast<std::size_t>(entry->first));
        if (!value || !std::isfinite(*value)) continue;
        const float probability = *value;
        float& peak = shadowLivePeaks_.try_emplace(row.sound, 0.0f).first->second;
        peak = std::max(peak, std::clamp(probability, 0.0f, 1.0f));
        if (publishing) values[row.sound] = probability;
        const bool loudEnough = row.strictPower ? power > threshold.power : power >= threshold.power;
        if (probability >= threshold.confidence && loudEnough) {
            matching.insert(row.sound);
            shadowLiveMatched_.insert(row.sound);
        }
    }
    if (!publishing) return;
    lastShadowLiveFrame_ = frame;
    shadowLiveFrame_ = RoviroLiveFrame{frame,    power, std::move(values),  std::move(thresholds), std::move(matching),
                                       {},       std::nullopt, shadowLivePeaks_, shadowLiveMatched_};
    resetShadowLivePeaks();
}

void NativeRoviroRecognizer::liveRowStage(std::int64_t frame, float power, const std::vector<float>* probabilities) {
    RoviroSoundMap<float> values;
    RoviroSoundMap<RoviroLiveThreshold> thresholds;
    for (std::size_t entry = 0; entry < admittedLabels_.size(); ++entry) {
        const auto& [index, label] = admittedLabels_[entry];
        // A label that became a sound stays one for the life of the process.
        auto& sound = admittedSounds_[entry];
        if (!sound) sound = RoviroSound::fromRawValue(label);
        if (!sound) continue;
        if (probabilities != nullptr) {
            if (auto value = valueAt(*probabilities, static_cast<std::size_t>(index))) values[*sound] = *value;
        }
        thresholds[*sound] = RoviroLiveThreshold::lane(*sound, matcher_.settings(), matcher_.soundSettings());
    }
    std::optional<std::string> winner;
    if (probabilities != nullptr) {
        std::optional<std::size_t> best;
        for (std::size_t index = 0; index < probabilities->size(); ++index) {
            const float value = (*probabilities)[index];
            if (std::isnan(value)) continue;
            if (!best || value > (*probabilities)[*best]) best = index;
        }
        if (best) {
            const auto& label = model_->labels()[*best];
            if (admittedLabelNames_.contains(label)) winner = label;
        }
    }
    if (auto row = liveSampler_.process(frame, power, values, thresholds, winner)) liveFrame_ = std::move(*row);
}

// --- speech dropouts ---

void NativeRoviroRecognizer::dropoutStage(std::int64_t frame, float power, const std::vector<float>* probabilities) {
    if (!speechIndex_) {
        dropoutDetector_ = SpeechDropoutDetector();
        return;
    }
    const RoviroSound speech("speech");
    // Read in place: a sound's settings are too large to copy for every frame.
    static const RoviroSoundSettings speechDefaults = RoviroSoundSettings::defaults(speech);
    const auto& entries = matcher_.soundSettings();
    auto entry = entries.find(speech);
    const RoviroSoundSettings& settings = entry != entries.end() ? entry->second : speechDefaults;
    const float probability =
        probabilities != nullptr ? valueAt(*probabilities, static_cast<std::size_t>(*speechIndex_)).value_or(0.0f)
                                 : 0.0f;
    const bool isSpeech = std::isfinite(power) && power > minimumPower && probability >= settings.confidence &&
                          power >= settings.power;
    static const std::map<std::string, float> none;
    if (probabilities != nullptr) {
        auto value = dropoutProbabilities_.begin();
        for (const auto& [index, label] : admittedLabels_) {
            if (index == *speechIndex_) continue;
            (value++)->second = valueAt(*probabilities, static_cast<std::size_t>(index)).value_or(0.0f);
        }
    }
    if (auto dropout = dropoutDetector_.process(frame, isSpeech, power, settings.power, probability,
                                                probabilities != nullptr ? dropoutProbabilities_ : none)) {
        speechDropouts_.push_back(*dropout);
    }
}

// --- raw frames ---

void NativeRoviroRecognizer::recordRawFrame(std::int64_t frame, float power, const std::vector<float>* probabilities) {
    RawFrame raw;
    raw.frameIndex = frame;
    raw.power = power;
    for (const auto& [index, label] : admittedLabels_) {
        if (!rawFrameLabels_.contains(label)) continue;
        raw.probabilities[label] =
            probabilities != nullptr ? valueAt(*probabilities, static_cast<std::size_t>(index)).value_or(0.0f) : 0.0f;
    }
    if (rawFrameTimeOrigin_) raw.at = *rawFrameTimeOrigin_ + static_cast<double>(frame) * 240.0 / 16000.0;
    const auto& entries = matcher_.soundSettings();
    for (const auto& label : rawFrameBlockerLabels_) {
        const RoviroSound sound(label);
        auto entry = entries.find(sound);
        const bool blocked = (entry != entries.end() && !matcher_.recentBlockers(sound, entry->second, frame).empty()) ||
                             !matcher_.activeVetoes(sound, frame).empty();
        if (blocked) raw.blockedSounds.insert(label);
        raw.blockerAgeFrames[label] = matcher_.blockerAges(sound, frame);
    }
    rawFrames_.push_back(std::move(raw));
}

}  // namespace burlix
