#include "BurlixCore/recognizer/SpeechDropoutDetector.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "BurlixCore/support/FieldDecoder.h"

namespace burlix {
namespace {

constexpr double frameSeconds = 240.0 / 16000.0;  // 0.015 s per frame

// History slot of a frame. Indices are non-negative by contract; a negative one still lands in
// the ring rather than outside it.
std::size_t historySlot(std::int64_t frameIndex) {
    const std::int64_t slot = frameIndex % SpeechDropoutDetector::historyFrames;
    return static_cast<std::size_t>(slot < 0 ? slot + SpeechDropoutDetector::historyFrames : slot);
}

}  // namespace

SpeechDropoutInfo::SpeechDropoutInfo(const RoviroSpeechDropout& dropout)
    : gapSeconds(static_cast<double>(dropout.gapEndFrame - dropout.gapStartFrame) * frameSeconds),
      meanPower(dropout.meanPower),
      peakPower(dropout.peakPower),
      topSound(dropout.topSound),
      topProbability(dropout.topProbability),
      speechProbability(dropout.speechProbability),
      speechFraction(dropout.speechFraction),
      runBeforeSeconds(static_cast<double>(dropout.runBeforeFrames) * frameSeconds),
      runAfterSeconds(static_cast<double>(dropout.runAfterFrames) * frameSeconds),
      runAfterCapped(dropout.runAfterFrames > SpeechDropoutDetector::runAfterCapFrames - 1) {}

json::Value SpeechDropoutInfo::toJSON() const {
    json::Value object = json::Value::object();
    object["gapSeconds"] = gapSeconds;
    object["meanPower"] = json::floatValue(meanPower);
    object["peakPower"] = json::floatValue(peakPower);
    if (topSound) object["topSound"] = *topSound;
    object["topProbability"] = json::floatValue(topProbability);
    if (speechProbability) object["speechProbability"] = json::floatValue(*speechProbability);
    object["speechFraction"] = json::floatValue(speechFraction);
    object["runBeforeSeconds"] = runBeforeSeconds;
    object["runAfterSeconds"] = runAfterSeconds;
    object["runAfterCapped"] = runAfterCapped;
    return object;
}

std::expected<SpeechDropoutInfo, json::DecodeError> SpeechDropoutInfo::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    SpeechDropoutInfo info;
    info.gapSeconds = take(json::requireDouble(value, "gapSeconds"));
    info.meanPower = take(json::requireFloat(value, "meanPower"));
    info.peakPower = take(json::requireFloat(value, "peakPower"));
    info.topSound = take(json::optionalString(value, "topSound"));
    info.topProbability = take(json::requireFloat(value, "topProbability"));
    info.speechProbability = take(json::optionalFloat(value, "speechProbability"));
    info.speechFraction = take(json::requireFloat(value, "speechFraction"));
    info.runBeforeSeconds = take(json::requireDouble(value, "runBeforeSeconds"));
    info.runAfterSeconds = take(json::requireDouble(value, "runAfterSeconds"));
    info.runAfterCapped = take(json::requireBool(value, "runAfterCapped"));
    if (take.failed()) return std::unexpected(take.error());
    return info;
}

std::optional<RoviroSpeechDropout> SpeechDropoutDetector::process(std::int64_t frameIndex, bool isSpeech, float power,
                                                                  float powerGate, float speechProbability,
                                                                  const std::map<std::string, float>& probabilities) {
    // A frame that does not follow the previous one breaks every run: start over.
    if (lastFrame_ && frameIndex != *lastFrame_ + 1) reset();
    lastFrame_ = frameIndex;

    bool& slot = history_[historySlot(frameIndex)];
    historyCount_ += (isSpeech ? 1 : 0) - (slot ? 1 : 0);
    slot = isSpeech;

    std::optional<RoviroSpeechDropout> result;
    if (!isSpeech) {
        if (pending_ && runStart_) {
            result = *pending_;
            result->runAfterFrames = frameIndex - *runStart_;
            pending_.reset();
        }
        if (gap_) {
            if (frameIndex - gap_->start <= maximumGapFrames) {
                add(*gap_, power, speechProbability, probabilities);
            } else {
                // Too long for a dropout: a new run must start before another gap can open.
                gap_.reset();
                runStart_.reset();
            }
        } else if (runStart_) {
            Gap gap;
            gap.start = frameIndex;
            gap.speechFraction = static_cast<float>(historyCount_) / static_cast<float>(historyFrames);
            gap.runBefore = frameIndex - *runStart_;
            add(gap, power, speechProbability, probabilities);
            gap_ = std::move(gap);
        }
        return result;
    }

    if (gap_) {
        judgeGap(frameIndex, powerGate);
        runStart_ = frameIndex;
    } else if (!runStart_) {
        runStart_ = frameIndex;
    }
    if (pending_) {
        const std::int64_t runAfter = frameIndex - *runStart_ + 1;
        if (runAfter >= runAfterCapFrames) {
            result = *pending_;
            result->runAfterFrames = runAfter;
            pending_.reset();
        }
    }
    return result;
}

void SpeechDropoutDetector::reset() { *this = SpeechDropoutDetector{}; }

void SpeechDropoutDetector::add(Gap& gap, float power, float speechProbability,
                                const std::map<std::string, float>& probabilities) {
    // Non-finite values are skipped, but the frame still counts toward the gap's length.
    gap.frames += 1;
    if (std::isfinite(speechProbability)) gap.speechSum += speechProbability;
    if (std::isfinite(power)) {
        gap.powerSum += power;
        gap.peakPower = std::max(gap.peakPower, power);
    }
    for (const auto& [label, probability] : probabilities) {
        if (std::isfinite(probability)) gap.probabilitySums[label] += probability;
    }
}

void SpeechDropoutDetector::judgeGap(std::int64_t frameIndex, float powerGate) {
    const Gap gap = std::move(*gap_);
    gap_.reset();

    const float divisor = static_cast<float>(std::max<std::int64_t>(gap.frames, 1));
    const float meanPower = gap.powerSum / divisor;
    // A NaN gate compares false and so admits no gap.
    if (!(gap.speechFraction >= minimumSpeechFraction) || !std::isfinite(meanPower) || !(meanPower >= powerGate)) {
        return;
    }

    RoviroSpeechDropout dropout;
    dropout.gapStartFrame = gap.start;
    dropout.gapEndFrame = frameIndex;
    dropout.meanPower = meanPower;
    dropout.peakPower = gap.peakPower;
    const std::pair<const std::string, float>* top = nullptr;
    for (const auto& entry : gap.probabilitySums) {
        if (!top || entry.second > top->second) top = &entry;
    }
    if (top) {
        dropout.topSound = top->first;
        dropout.topProbability = top->second / static_cast<float>(gap.frames);
    }
    dropout.speechProbability = gap.speechSum / divisor;
    dropout.speechFraction = gap.speechFraction;
    dropout.runBeforeFrames = gap.runBefore;
    dropout.runAfterFrames = 0;
    pending_ = std::move(dropout);
}

}  // namespace burlix
