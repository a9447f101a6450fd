#include "Burlix/clips/CaptureComments.h"

#include <cmath>

#include <fmt/format.h>
#include <fmt/printf.h>

namespace burlix::CaptureComments {

namespace {

std::string fixed4(double value) { return fmt::sprintf("%.4f", value); }
std::string fixed6(double value) { return fmt::sprintf("%.6f", value); }

// The rate with its fraction dropped; empty when no integer can hold it.
std::string wholeRate(const std::optional<double>& rate) {
    constexpr double twoTo63 = 9'223'372'036'854'775'808.0;
    if (!rate || !std::isfinite(*rate)) return {};
    const double whole = std::trunc(*rate);
    if (whole < -twoTo63 || whole >= twoTo63) return {};
    return fmt::format("{}", static_cast<std::int64_t>(whole));
}

}  // namespace

std::vector<std::string> flacComments(const SavedPopMetadata& metadata, std::string_view embeddedJSON) {
    const auto& device = metadata.inputDevice;
    std::vector<std::string> comments{
        "ENCODER=Burlix",
        fmt::format("BURLIX_SCHEMA_VERSION={}", metadata.schemaVersion),
        "BURLIX_SOURCE=" + metadata.source,
        "BURLIX_DETECTOR=" + metadata.detector,
        fmt::format("BURLIX_ANALYSIS_FRAMES={}", metadata.analysis.frames.size()),
        "BURLIX_INPUT_DEVICE=" + (device ? device->publicIdentity().name : std::string()),
        "BURLIX_INPUT_TRANSPORT=" + (device ? device->transport.value_or("") : std::string()),
        "BURLIX_INPUT_SAMPLE_RATE=" + wholeRate(metadata.inputSampleRate),
        "BURLIX_APP_VERSION=" + metadata.appVersion.value_or(""),
        "BURLIX_APP_GIT_COMMIT=" + metadata.appGitCommit.value_or(""),
        "BURLIX_APP_CHANGE_ID=" + metadata.appChangeID.value_or(""),
        "BURLIX_APP_BASE_COMMIT=" + metadata.appBaseCommit.value_or(""),
        "BURLIX_METADATA_JSON=" + std::string(embeddedJSON),
    };
    if (const auto& recognition = metadata.recognition) {
        comments.push_back("BURLIX_RECOGNITION_CONFIDENCE=" + fixed4(recognition->confidence));
        comments.push_back("BURLIX_RECOGNITION_POWER=" + fixed4(recognition->power));
        comments.push_back("BURLIX_RECOGNITION_PROBABILITY_THRESHOLD=" + fixed4(recognition->probabilityThreshold));
        comments.push_back("BURLIX_RECOGNITION_POWER_THRESHOLD=" + fixed4(recognition->powerThreshold));
        if (recognition->frameIndex)
            comments.push_back(fmt::format("BURLIX_RECOGNITION_FRAME_INDEX={}", *recognition->frameIndex));
    }
    if (metadata.powerDBFS) comments.push_back("BURLIX_POWER_DBFS=" + fixed4(*metadata.powerDBFS));
    if (metadata.distance) comments.push_back("BURLIX_MATCH_DISTANCE=" + fixed4(*metadata.distance));
    const auto& analysis = metadata.analysis;
    if (analysis.bestMatchTimeSeconds)
        comments.push_back("BURLIX_BEST_MATCH_TIME_SECONDS=" + fixed6(*analysis.bestMatchTimeSeconds));
    if (analysis.bestMatchDistance) comments.push_back("BURLIX_BEST_MATCH_DISTANCE=" + fixed4(*analysis.bestMatchDistance));
    if (analysis.peakPowerTimeSeconds)
        comments.push_back("BURLIX_PEAK_POWER_TIME_SECONDS=" + fixed6(*analysis.peakPowerTimeSeconds));
    if (analysis.peakPowerDBFS) comments.push_back("BURLIX_PEAK_POWER_DBFS=" + fixed4(*analysis.peakPowerDBFS));
    return comments;
}

}  // namespace burlix::CaptureComments
