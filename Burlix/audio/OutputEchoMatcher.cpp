#include "Burlix/audio/OutputEchoMatcher.h"

#include <algorithm>
#include <cmath>

#include "Platform/UserDefaults.h"

namespace burlix {

namespace {

double readClamped(const UserDefaults& defaults, std::string_view key, double fallback, double low, double high) {
    const auto value = defaults.number(key);
    if (!value || !std::isfinite(*value)) return fallback;
    return std::clamp(*value, low, high);
}

}  // namespace

OutputEchoMatcher::Settings OutputEchoMatcher::Settings::read(const UserDefaults& defaults) {
    Settings settings;
    settings.confidence = float(readClamped(defaults, "outputEchoConfidence", defaultConfidence, 0.05, 1.0));
    settings.window = readClamped(defaults, "outputEchoWindowSeconds", defaultWindow, 0.0, 0.5);
    settings.maximumHold = readClamped(defaults, "outputEchoMaximumHoldSeconds", defaultMaximumHold, 0.0, 0.1);
    return settings;
}

std::optional<OutputEchoMatcher::Evidence> OutputEchoMatcher::match(const std::string& label, double at,
                                                                    double latency) const {
    const double heardAt = at - latency;
    for (const auto& entry : evidence) {
        if (entry.label == label && entry.confidence >= settings.confidence &&
            std::abs(heardAt - entry.at) <= settings.window) {
            return entry;
        }
    }
    return std::nullopt;
}

void OutputEchoMatcher::record(std::span<const NativeRoviroRecognizer::RawFrame> frames, double chunkEnd,
                               bool quiet) {
    double analysed = through;
    if (quiet) {
        analysed = chunkEnd;
    } else if (!frames.empty() && frames.back().at) {
        analysed = *frames.back().at;
    }
    through = std::max(through, analysed);
    for (const auto& frame : frames) {
        if (!frame.at) continue;
        for (const auto& [label, probability] : frame.probabilities) {
            if (probability >= evidenceFloor) evidence.push_back({label, probability, *frame.at});
        }
    }
    const double oldest = chunkEnd - evidenceSeconds;
    std::erase_if(evidence, [oldest](const Evidence& entry) { return entry.at < oldest; });
}

}  // namespace burlix
