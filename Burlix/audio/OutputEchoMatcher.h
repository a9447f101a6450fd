#pragma once
// OutputEchoMatcher: the echo guard's evidence and its matching rule. Evidence is every label the
// output recogniser saw with some confidence, with the output frame's uptime; a microphone
// detection is an echo when the output carried the same label, confidently enough, within a
// window around the detection time moved back by the output-to-microphone latency.
//
// A plain value: its owner guards it.
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "BurlixCore/recognizer/NativeRoviroRecognizer.h"

namespace burlix {

class UserDefaults;

struct OutputEchoMatcher {
    struct Settings {
        static constexpr float defaultConfidence = 0.6f;
        static constexpr double defaultWindow = 0.15;       // seconds
        static constexpr double defaultMaximumHold = 0.1;   // seconds

        float confidence = defaultConfidence;      // 0.05 to 1, "outputEchoConfidence"
        double window = defaultWindow;             // 0 to 0.5, "outputEchoWindowSeconds"
        double maximumHold = defaultMaximumHold;   // 0 to 0.1, "outputEchoMaximumHoldSeconds"

        // Each key's value when it is a finite number, clamped into its range; else the default.
        static Settings read(const UserDefaults& defaults);

        bool operator==(const Settings&) const = default;
    };

    struct Evidence {
        std::string label;
        float confidence = 0;
        double at = 0;  // the output frame's uptime

        bool operator==(const Evidence&) const = default;
    };

    // Labels below this probability are not worth keeping as evidence.
    static constexpr float evidenceFloor = 0.05f;
    // Evidence older than this (seconds) before the newest analysed output is dropped.
    static constexpr double evidenceSeconds = 3.0;

    Settings settings;
    std::vector<Evidence> evidence;  // in the order recorded
    double through = -std::numeric_limits<double>::infinity();  // output analysed up to here

    // The first entry with this label, at least the confidence, and within the window of
    // `at` − `latency`; nothing otherwise.
    std::optional<Evidence> match(const std::string& label, double at, double latency) const;
    // Adds the raw frames of one output chunk that ends at `chunkEnd` (skipped as quiet or not).
    void record(std::span<const NativeRoviroRecognizer::RawFrame> frames, double chunkEnd, bool quiet);
};

}  // namespace burlix
