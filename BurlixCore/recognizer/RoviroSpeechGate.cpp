#include "BurlixCore/recognizer/RoviroSpeechGate.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "BurlixCore/support/FieldDecoder.h"

namespace burlix {

RoviroSpeechGateSettings RoviroSpeechGateSettings::sanitized() const {
    const RoviroSpeechGateSettings fallback = defaults();
    RoviroSpeechGateSettings result = *this;

    const float openFloor = followsSpeechLabel ? 0.0f : 0.05f;
    result.openConfidence =
        std::isfinite(openConfidence) ? std::clamp(openConfidence, openFloor, 1.0f) : fallback.openConfidence;

    // A non-finite close threshold falls back to its default as it is, even above the open
    // threshold; a finite one never exceeds the open threshold.
    if (!std::isfinite(closeConfidence)) {
        result.closeConfidence = fallback.closeConfidence;
    } else {
        result.closeConfidence = std::min(std::max(closeConfidence, 0.0f), result.openConfidence);
    }

    result.openFrames = std::clamp<std::int64_t>(openFrames, 1, 20);
    result.closeFrames = std::clamp<std::int64_t>(closeFrames, 1, 400);
    result.power = std::isfinite(power) ? std::max(power, 0.0f) : fallback.power;
    return result;
}

json::Value RoviroSpeechGateSettings::toJSON() const {
    json::Value object = json::Value::object();
    object["openConfidence"] = json::floatValue(openConfidence);
    object["closeConfidence"] = json::floatValue(closeConfidence);
    object["openFrames"] = openFrames;
    object["closeFrames"] = closeFrames;
    object["power"] = json::floatValue(power);
    return object;
}

std::expected<RoviroSpeechGateSettings, json::DecodeError> RoviroSpeechGateSettings::fromJSON(
    const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    RoviroSpeechGateSettings settings;
    settings.openConfidence = take(json::requireFloat(value, "openConfidence"));
    settings.closeConfidence = take(json::requireFloat(value, "closeConfidence"));
    settings.openFrames = take(json::requireInt(value, "openFrames"));
    settings.closeFrames = take(json::requireInt(value, "closeFrames"));
    settings.power = take(json::requireFloat(value, "power"));
    if (take.failed()) return std::unexpected(take.error());
    return settings;
}

RoviroSpeechGate::RoviroSpeechGate(const RoviroSpeechGateSettings& settings) : settings_(settings.sanitized()) {}

std::optional<RoviroSpeechGateTransition> RoviroSpeechGate::consume(std::optional<float> probability, float power,
                                                                    std::int64_t frameIndex) {
    const bool loud = power >= settings_.power;  // a NaN power is never loud

    if (!isOpen_) {
        const bool opening = probability && loud && *probability >= settings_.openConfidence;
        if (!opening) {
            run_ = 0;
            return std::nullopt;
        }
        if (run_ == 0) runStart_ = frameIndex;
        run_ += 1;
        if (run_ < settings_.openFrames) return std::nullopt;
        isOpen_ = true;
        run_ = 0;
        return RoviroSpeechGateTransition{true, frameIndex, runStart_};
    }

    // A NaN probability on a loud frame holds the gate open: it is neither 0 nor below the
    // close threshold.
    const bool holding =
        probability && loud && *probability != 0.0f && !(*probability < settings_.closeConfidence);
    if (holding) {
        run_ = 0;
        return std::nullopt;
    }
    run_ += 1;
    if (run_ < settings_.closeFrames) return std::nullopt;
    isOpen_ = false;
    run_ = 0;
    return RoviroSpeechGateTransition{false, frameIndex, std::nullopt};
}

void RoviroSpeechGate::reset() {
    isOpen_ = false;
    run_ = 0;
}

namespace SpeechPowerScale {

double fraction(float power) {
    if (!std::isfinite(power) || power <= range.lowerBound) return 0;
    const float decades = std::log10(std::min(power, range.upperBound) / range.lowerBound) / 3.0f;
    return static_cast<double>(decades);
}

std::string label(float value) {
    // Only tick values are labelled; anything that is not a number gets no text rather than an
    // undefined conversion.
    if (!std::isfinite(value)) return {};
    if (value >= 1000.0f) return fmt::format("{:.0f}k", std::trunc(static_cast<double>(value) / 1000.0));
    return fmt::format("{:.0f}", std::trunc(static_cast<double>(value)));
}

}  // namespace SpeechPowerScale

}  // namespace burlix
