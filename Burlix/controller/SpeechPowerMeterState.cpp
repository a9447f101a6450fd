#include "Burlix/controller/SpeechPowerMeterState.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace burlix {

namespace {

template <typename Sample>
void dropBefore(std::vector<Sample>& samples, double cutoff) {
    auto kept = std::find_if(samples.begin(), samples.end(), [cutoff](const Sample& sample) { return sample.time >= cutoff; });
    samples.erase(samples.begin(), kept);
}

std::vector<float> sortedPowers(const std::vector<SpeechPowerStats::Sample>& samples) {
    std::vector<float> powers;
    powers.reserve(samples.size());
    for (const auto& sample : samples) powers.push_back(sample.power);
    std::sort(powers.begin(), powers.end());
    return powers;
}

}  // namespace

void SpeechPowerStats::trim(double time) {
    const double cutoff = time - window;
    dropBefore(speech, cutoff);
    dropBefore(room, cutoff);
}

std::optional<float> SpeechPowerStats::percentile(const std::vector<float>& sorted, double q) {
    if (sorted.empty()) return std::nullopt;
    const double position = double(sorted.size() - 1) * std::clamp(q, 0.0, 1.0);
    const auto lower = std::size_t(std::floor(position));
    const auto upper = std::size_t(std::ceil(position));
    return sorted[lower] + (sorted[upper] - sorted[lower]) * float(position - double(lower));
}

SpeechPowerStats::Summary SpeechPowerStats::summary() const {
    Summary result;
    result.speechCount = std::int64_t(speech.size());
    result.roomCount = std::int64_t(room.size());
    if (result.speechCount >= minimumCount) {
        const auto powers = sortedPowers(speech);
        result.speechP10 = percentile(powers, 0.1);
        result.speechMedian = percentile(powers, 0.5);
        result.speechP90 = percentile(powers, 0.9);
    }
    if (result.roomCount >= minimumCount) {
        const auto powers = sortedPowers(room);
        result.roomMedian = percentile(powers, 0.5);
        result.roomP90 = percentile(powers, 0.9);
    }
    return result;
}

SpeechPowerMeterState::SpeechPowerMeterState(PublicationCounters& counters)
    : level(std::nullopt, "SpeechPowerMeterState.level", counters),
      peak(std::nullopt, "SpeechPowerMeterState.peak", counters),
      isSpeech(false, "SpeechPowerMeterState.isSpeech", counters),
      summary({}, "SpeechPowerMeterState.summary", counters),
      lastPublished_(-std::numeric_limits<double>::infinity()) {}

void SpeechPowerMeterState::update(const RoviroLiveFrame& frame, double at, float cutoff) {
    if (!std::isfinite(frame.power) || !std::isfinite(at)) return;
    if (lastTime_ && at < *lastTime_) return;
    const float power = std::max(frame.power, 0.0f);

    // The frame's own probability, not the peak since the previous frame.
    auto found = frame.probabilities.find(RoviroSound::speech);
    const bool speech = found != frame.probabilities.end() && std::isfinite(found->second) && found->second >= cutoff;
    (speech ? stats_.speech : stats_.room).push_back({at, power});
    stats_.trim(at);

    const std::optional<double> previousTime = std::exchange(lastTime_, at);
    const Current previous = current_.value_or(Current{power, power, at, false});
    const float decay = previousTime ? float(std::exp(-levelDecayPerSecond * (at - *previousTime))) : 1.0f;

    Current next;
    next.level = std::max(power, decay * previous.level);
    // The peak jumps up at once and, once held long enough, drops straight to the current power.
    if (power >= previous.peak || at - previous.peakAt > peakHoldSeconds) {
        next.peak = power;
        next.peakAt = at;
    } else {
        next.peak = previous.peak;
        next.peakAt = previous.peakAt;
    }
    next.isSpeech = speech;
    current_ = next;

    if (at - lastPublished_ < publicationInterval) return;
    lastPublished_ = at;
    level.set(next.level);
    peak.set(next.peak);
    isSpeech.set(next.isSpeech);
    SpeechPowerStats::Summary fresh = stats_.summary();
    if (fresh != *summary) summary.set(std::move(fresh));
}

void SpeechPowerMeterState::pause() {
    level.set(std::nullopt);
    peak.set(std::nullopt);
    isSpeech.set(false);
    lastTime_.reset();
    current_.reset();
    lastPublished_ = -std::numeric_limits<double>::infinity();
}

void SpeechPowerMeterState::clear() {
    pause();
    stats_.speech.clear();
    stats_.room.clear();
    summary.set({});
}

}  // namespace burlix
