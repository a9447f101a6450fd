#include "Burlix/audio/KorvathPopDetector.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "Burlix/audio/PopTemplate.h"

namespace burlix {

namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr std::size_t kColumns = KorvathPopDetector::featuresPerFrame;
constexpr std::size_t kHighBandColumn = kColumns - 1;  // summed power of bins 25 to 255

// The template divided by its scale, once.
const std::array<float, KorvathPopDetector::featureCount>& normalisedTemplate() {
    static const auto table = [] {
        std::array<float, KorvathPopDetector::featureCount> out{};
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = PopTemplate::values[i] / PopTemplate::scale;
        return out;
    }();
    return table;
}

// A double to an integer without undefined conversions: NaN gives `ifNaN`, values beyond the
// 64-bit range saturate.
std::int64_t saturatingCeil(double value, std::int64_t ifNaN) {
    if (std::isnan(value)) return ifNaN;
    const double rounded = std::ceil(value);
    if (rounded >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (rounded <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(rounded);
}

// The first feature column that takes part in the distance.
std::size_t lowestColumn(double lowCutoffHz) {
    if (std::isnan(lowCutoffHz)) return 0;
    const double bins = std::round(lowCutoffHz / KorvathFrameAnalysis::binHz);  // halves away from zero
    return static_cast<std::size_t>(std::clamp(bins, 0.0, static_cast<double>(kHighBandColumn)));
}

std::int64_t limitedShift(std::int64_t shift) {
    return std::clamp(shift, -KorvathPopDetector::shiftLimit, KorvathPopDetector::shiftLimit);
}

}  // namespace

// --- high-pass filter ----------------------------------------------------------------------

std::optional<HighPassFilter> HighPassFilter::design(double cutoffHz, double sampleRate) {
    if (!(cutoffHz > 0) || !(cutoffHz < sampleRate / 2)) return std::nullopt;
    const double w0 = 2.0 * std::numbers::pi * cutoffHz / sampleRate;
    const double alpha = std::sin(w0) / std::sqrt(2.0);
    const double cosine = std::cos(w0);
    const double a0 = 1.0 + alpha;
    HighPassFilter filter;
    filter.b0 = static_cast<float>((1.0 + cosine) / 2.0 / a0);
    filter.b1 = static_cast<float>(-(1.0 + cosine) / a0);
    filter.b2 = filter.b0;
    filter.a1 = static_cast<float>(-2.0 * cosine / a0);
    filter.a2 = static_cast<float>((1.0 - alpha) / a0);
    return filter;
}

float HighPassFilter::process(float x) {
    const float y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
}

// --- recogniser ----------------------------------------------------------------------------

KorvathPopDetector::KorvathPopDetector(const PopDetectorSettings& settings)
    : settings_(settings), spectrum_("Unable to initialize Burlix FFT") {
    reset();
}

void KorvathPopDetector::reset() {
    pendingSamples_.clear();
    pendingFiltered_.clear();
    humFilter_ = HighPassFilter::design(settings_.humFilterHz, KorvathFrameAnalysis::sampleRate);
    featureBuffer_.fill(0.0f);
    framePowerBuffer_.fill(-80.0f);
    frameIndex_ = 0;
    lastDetectionFrame_ = 0;
}

void KorvathPopDetector::setSettings(const PopDetectorSettings& settings) {
    const bool filterChanged = !(settings.humFilterHz == settings_.humFilterHz);
    settings_ = settings;
    if (filterChanged) humFilter_ = HighPassFilter::design(settings_.humFilterHz, KorvathFrameAnalysis::sampleRate);
}

void KorvathPopDetector::append(std::span<const float> samples) {
    pendingSamples_.append(samples);
    if (!humFilter_) {
        pendingFiltered_.append(samples);
        return;
    }
    std::vector<float> filtered(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) filtered[i] = humFilter_->process(samples[i]);
    pendingFiltered_.append(filtered);
}

std::vector<PopDetection> KorvathPopDetector::process(std::span<const float> samples) {
    append(samples);
    std::vector<PopDetection> detections;
    const std::int64_t cooldown = cooldownFrames(settings_.cooldownSeconds);
    while (pendingSamples_.size() >= KorvathFrameAnalysis::frameLength) {
        const FrameResult frame = processFrame(pendingSamples_.front(KorvathFrameAnalysis::frameLength),
                                               pendingFiltered_.front(KorvathFrameAnalysis::frameLength));
        pendingSamples_.drop(KorvathFrameAnalysis::hopLength);
        pendingFiltered_.drop(KorvathFrameAnalysis::hopLength);
        // A NaN distance, sensitivity or floor fails its comparison and never fires.
        if (frame.distance < settings_.sensitivity && frame.peakPowerDBFS >= settings_.silenceFloorDBFS &&
            frameIndex_ - lastDetectionFrame_ > cooldown) {
            lastDetectionFrame_ = frameIndex_;
            detections.push_back({frame.distance, frame.peakPowerDBFS, frameIndex_, settings_.roviroVetoThreshold});
        }
    }
    pendingSamples_.compact();
    pendingFiltered_.compact();
    return detections;
}

std::vector<PopDetectorFrame> KorvathPopDetector::analyze(std::span<const float> samples) {
    reset();
    std::vector<PopDetectorFrame> rows;
    if (samples.size() < KorvathFrameAnalysis::frameLength) return rows;
    // The whole block is at hand: frames are read from it in place rather than through the
    // pending buffers, which would hold two more copies of a long clip.
    std::vector<float> filteredSamples;
    std::span<const float> filtered = samples;
    if (humFilter_) {
        filteredSamples.resize(samples.size());
        for (std::size_t i = 0; i < samples.size(); ++i) filteredSamples[i] = humFilter_->process(samples[i]);
        filtered = filteredSamples;
    }
    const std::size_t frameCount = (samples.size() - KorvathFrameAnalysis::frameLength) / KorvathFrameAnalysis::hopLength + 1;
    rows.reserve(frameCount);
    for (std::size_t i = 0; i < frameCount; ++i) {
        const std::size_t start = i * KorvathFrameAnalysis::hopLength;
        const FrameResult frame = processFrame(samples.subspan(start, KorvathFrameAnalysis::frameLength),
                                               filtered.subspan(start, KorvathFrameAnalysis::frameLength));
        PopDetectorFrame row;
        row.centerSampleOffset = static_cast<std::int64_t>(start + KorvathFrameAnalysis::frameLength / 2);
        row.powerDBFS = frame.powerDBFS;
        if (std::isfinite(frame.distance)) row.distance = frame.distance;
        rows.push_back(row);
    }
    // What did not fill a frame waits, as after `process`.
    const std::size_t consumed = frameCount * KorvathFrameAnalysis::hopLength;
    pendingSamples_.append(samples.subspan(consumed));
    pendingFiltered_.append(filtered.subspan(consumed));
    return rows;
}

KorvathPopDetector::FrameResult KorvathPopDetector::processFrame(std::span<const float> raw,
                                                                 std::span<const float> filtered) {
    ++frameIndex_;
    const float power = KorvathFrameAnalysis::powerDBFS(raw);
    std::copy(framePowerBuffer_.begin() + 1, framePowerBuffer_.end(), framePowerBuffer_.begin());
    framePowerBuffer_.back() = power;

    spectrum_.binPowers(filtered, binPowers_);
    std::copy(featureBuffer_.begin() + kColumns, featureBuffer_.end(), featureBuffer_.begin());
    float* newest = featureBuffer_.data() + featureCount - kColumns;
    std::copy_n(binPowers_.begin(), kHighBandColumn, newest);
    float highBand = 0;
    for (std::size_t k = kHighBandColumn; k < KorvathFrameAnalysis::binCount; ++k) highBand += binPowers_[k];
    newest[kHighBandColumn] = highBand;

    const float distance = minimumTemplateDistance(featureBuffer_, settings_);
    const float peak = *std::max_element(framePowerBuffer_.begin(), framePowerBuffer_.end());
    return {distance, power, peak};
}

std::int64_t KorvathPopDetector::cooldownFrames(double cooldownSeconds) {
    const double frames = cooldownSeconds * KorvathFrameAnalysis::sampleRate / static_cast<double>(KorvathFrameAnalysis::hopLength);
    return std::max<std::int64_t>(saturatingCeil(frames, 1), 1);
}

float KorvathPopDetector::minimumTemplateDistance(std::span<const float> features,
                                                  const PopDetectorSettings& settings) {
    if (features.size() != featureCount) return kInfinity;
    float largest = 0;
    bool sawNaN = false;
    for (float value : features) {
        if (std::isnan(value)) sawNaN = true;
        largest = std::max(largest, value);
    }
    if (sawNaN || !(largest > std::numeric_limits<float>::epsilon())) return kInfinity;

    const std::size_t lo = lowestColumn(settings.lowCutoffHz);
    // j runs from −maxShiftUp up to, but not including, max(maxShiftDown, 1).
    const std::int64_t firstShift = -limitedShift(settings.maxShiftUp);
    const std::int64_t endShift = std::max<std::int64_t>(limitedShift(settings.maxShiftDown), 1);
    if (firstShift >= endShift) return kInfinity;

    std::array<float, featureCount> scaled;
    for (std::size_t i = 0; i < featureCount; ++i) scaled[i] = features[i] / largest;
    const auto& normalised = normalisedTemplate();

    // The high band is never shifted, so its share is the same for every shift.
    float highBandShare = 0;
    for (std::size_t k = 0; k < historyFrames; ++k) {
        const std::size_t at = k * kColumns + kHighBandColumn;
        highBandShare += std::abs(normalised[at] - scaled[at]);
    }

    // Feature bins whose shifted template bin lies outside 0…24 are compared with 0, so for each
    // shift the columns split into three runs: below the template, against it, above it.
    float best = kInfinity;
    constexpr std::int64_t kBins = static_cast<std::int64_t>(kHighBandColumn);
    for (std::int64_t shift = firstShift; shift < endShift; ++shift) {
        const std::int64_t first = static_cast<std::int64_t>(lo);
        const std::int64_t matchedFrom = std::clamp<std::int64_t>(-shift, first, kBins);
        const std::int64_t matchedTo = std::clamp<std::int64_t>(kBins - shift, matchedFrom, kBins);
        // Four running sums, so that the additions do not wait on each other.
        float lanes[4] = {highBandShare, 0, 0, 0};
        for (std::size_t k = 0; k < historyFrames; ++k) {
            const float* row = scaled.data() + k * kColumns;
            const float* templateRow = normalised.data() + k * kColumns;
            for (std::int64_t l = first; l < matchedFrom; ++l) lanes[0] += std::abs(row[l]);
            std::int64_t l = matchedFrom;
            for (; l + 4 <= matchedTo; l += 4) {
                lanes[0] += std::abs(templateRow[l + shift] - row[l]);
                lanes[1] += std::abs(templateRow[l + shift + 1] - row[l + 1]);
                lanes[2] += std::abs(templateRow[l + shift + 2] - row[l + 2]);
                lanes[3] += std::abs(templateRow[l + shift + 3] - row[l + 3]);
            }
            for (; l < matchedTo; ++l) lanes[1] += std::abs(templateRow[l + shift] - row[l]);
            for (l = matchedTo; l < kBins; ++l) lanes[2] += std::abs(row[l]);
        }
        const float total = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
        if (!std::isnan(total)) best = std::min(best, total);
    }
    return best;
}

}  // namespace burlix
