#include "Burlix/controller/SpeechPowerMeterState.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace burlix {

namespace {

using Samples = std::deque<SpeechPowerStats::Sample>;

void forget(std::vector<float>& sorted, float power) {
    const auto found = std::lower_bound(sorted.begin(), sorted.end(), power);
    if (found != sorted.end() && *found == power) sorted.erase(found);
}

void dropOldest(Samples& samples, std::vector<float>& sorted) {
    forget(sorted, samples.front().power);
    samples.pop_front();
}

void dropBefore(Samples& samples, std::vector<float>& sorted, double cutoff) {
    while (!samples.empty() && !(samples.front().time >= cutoff)) dropOldest(samples, sorted);
}

std::vector<float> sortedPowers(const Samples& samples) {
    std::vector<float> powers;
    powers.reserve(samples.size());
    for (const auto& sample : samples) powers.push_back(sample.power);
    std::sort(powers.begin(), powers.end());
    return powers;
}

}  // namespace

void SpeechPowerStats::append(Sample sample, bool isSpeech) {
    Samples& samples = isSpeech ? speech : room;
    std::vector<float>& sorted = isSpeech ? speechSorted_ : roomSorted_;
    // Lists changed by hand are sorted afresh here once.
    if (sorted.size() != samples.size()) sorted = sortedPowers(samples);
    samples.push_back(sample);
    sorted.insert(std::upper_bound(sorted.begin(), sorted.end(), sample.power), sample.power);
    while (samples.size() > maximumSamples) dropOldest(samples, sorted);
}

void SpeechPowerStats::trim(double time) {
    const double cutoff = time - window;
    dropBefore(speech, speechSorted_, cutoff);
    dropBefore(room, roomSorted_, cutoff);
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
    std::vector<float> fresh;
    const auto powersOf = [&fresh](const Samples& samples, const std::vector<float>& sorted) -> const std::vector<float>& {
        if (sorted.size() == samples.size()) return sorted;
        fresh = sortedPowers(samples);
        return fresh;
    };
    if (result.speechCount >= minimumCount) {
        const std::vector<float>& powers = powersOf(speech, speechSorted_);
        result.speechP10 = percentile(powers, 0.1);
        result.speechMedian = percentile(powers, 0.5);
        result.speechP90 = percentile(powers, 0.9);
    }
    if (result.roomCount >= minimumCount) {
        const std::vector<float>& powers = powersOf(room, roomSorted_);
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
    stats_.append({at, power}, speech);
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
    stats_ = SpeechPowerStats{};
    summary.set({});
}

}  // namespace burlix
