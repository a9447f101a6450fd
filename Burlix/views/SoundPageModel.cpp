#include "Burlix/views/SoundPageModel.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace burlix::SoundPageModel {

std::string_view title(SpeechGate gate) {
    switch (gate) {
        case SpeechGate::off: return "Off";
        case SpeechGate::model: return "Model";
        case SpeechGate::silero: return "Silero";
        case SpeechGate::both: return "Both";
    }
    return "Off";
}

PlotThresholds plottedThresholds(const RoviroSoundSettings& settings, bool tuningContinuation) {
    if (!tuningContinuation) return {settings.confidence, settings.power};
    return {std::min(settings.confidence, settings.continuationConfidence),
            std::min(settings.power, settings.continuationPower)};
}

std::optional<RoviroSoundSettings> thresholdsFromPlot(const RoviroSound& sound, RoviroSoundSettings settings,
                                                      bool tuningContinuation, float confidence, float power) {
    if (!sound.usesRecognitionSettings()) return std::nullopt;
    if (!std::isfinite(confidence) || confidence < 0.5f || confidence > 1.0f) return std::nullopt;
    if (!std::isfinite(power) || power < 0.0f) return std::nullopt;  // -0 compares equal to 0
    if (tuningContinuation && sound.isContinuous()) {
        settings.continuationConfidence = confidence;
        settings.continuationPower = power;
    } else {
        settings.confidence = confidence;
        settings.power = power;
    }
    return settings;
}

std::vector<RoviroSound> blockerCandidates(const std::vector<RoviroSound>& offered, const RoviroSound& sound) {
    std::vector<RoviroSound> candidates;
    candidates.reserve(offered.size());
    for (const RoviroSound& candidate : offered) {
        if (candidate != sound) candidates.push_back(candidate);
    }
    return candidates;
}

RoviroSoundSettings withBlocker(RoviroSoundSettings settings, const RoviroSound& sound, const RoviroSound& candidate,
                                bool checked) {
    RoviroSoundSet blockers = settings.blockers(sound);
    if (checked) {
        blockers.insert(candidate);
    } else {
        blockers.erase(candidate);
    }
    settings.blockedBy = std::move(blockers);
    return settings;
}

std::vector<GateOption> speechGateOptions(SpeechGate global) {
    std::vector<GateOption> options;
    options.push_back({"Default (" + std::string(title(global)) + ")", std::nullopt});
    for (const SpeechGate gate : allCases<SpeechGate>()) {
        options.push_back({std::string(title(gate)), std::string(rawValue(gate))});
    }
    return options;
}

std::optional<std::size_t> speechGateIndex(const std::optional<std::string>& stored) {
    if (!stored) return 0;
    const auto gates = allCases<SpeechGate>();
    for (std::size_t index = 0; index < gates.size(); ++index) {
        if (rawValue(gates[index]) == *stored) return index + 1;
    }
    return std::nullopt;
}

std::string lowerTitle(const RoviroSound& sound) {
    std::string text = sound.title();
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string emptyStatusText(const RoviroSound& sound) { return "No " + lowerTitle(sound) + " detected yet"; }

std::optional<long long> wholeMilliseconds(float seconds) {
    const float milliseconds = seconds * 1000.0f;
    // Beyond 2^53 a double holds no fraction to round, and no integer could hold much more.
    if (!std::isfinite(milliseconds) || std::fabs(milliseconds) > 9.0e15f) return std::nullopt;
    return static_cast<long long>(std::round(static_cast<double>(milliseconds)));
}

std::string millisecondsText(float seconds) {
    const auto milliseconds = wholeMilliseconds(seconds);
    return milliseconds ? fmt::format("{}", *milliseconds) : std::string(noNumber);
}

}  // namespace burlix::SoundPageModel
