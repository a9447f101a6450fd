#include "Burlix/controller/RoviroLiveState.h"

#include <algorithm>
#include <cmath>

#include "BurlixCore/clips/ClipMetadataPrivacy.h"

namespace burlix {

namespace {

// A frame says speech only above this power, with at least this speech probability.
constexpr float speechPowerFloor = 15;
constexpr float speechProbability = 0.5f;

std::optional<float> probabilityOf(const RoviroSoundMap<float>& probabilities, const RoviroSound& sound) {
    auto found = probabilities.find(sound);
    return found != probabilities.end() ? std::optional(found->second) : std::nullopt;
}

// Removes the entries of a time-ordered list that come before `cutoff`.
template <typename Entry>
void dropFrontBefore(std::vector<Entry>& entries, double cutoff) {
    auto kept = std::find_if(entries.begin(), entries.end(), [cutoff](const Entry& entry) { return entry.time >= cutoff; });
    entries.erase(entries.begin(), kept);
}

// Removes every entry before `cutoff`, wherever it stands (detections keep their recording order).
void dropBefore(std::vector<RoviroLiveDetection>& detections, double cutoff) {
    std::erase_if(detections, [cutoff](const RoviroLiveDetection& detection) { return detection.time < cutoff; });
}

}  // namespace

RoviroLiveState::RoviroLiveState(PublicationCounters& counters)
    : frame(std::nullopt, "RoviroLiveState.frame", counters),
      shadowRows({}, "RoviroLiveState.shadowRows", counters),
      shadowFrame(std::nullopt, "RoviroLiveState.shadowFrame", counters),
      speechActive(std::nullopt, "RoviroLiveState.speechActive", counters),
      counters_(counters) {}

void RoviroLiveState::announce(std::optional<PublicationCounter>& counter, std::string_view label) {
    changed.send();
    if (!counter) counter = counters_.counter(label);
    counter->add();
}

bool RoviroLiveState::modelSaysSpeech(const RoviroLiveFrame& frame) {
    const auto speech = probabilityOf(frame.probabilities, RoviroSound::speech);
    return std::isfinite(frame.power) && frame.power > speechPowerFloor && speech && *speech >= speechProbability;
}

RoviroLiveSample RoviroLiveState::sampleOf(const RoviroLiveFrame& frame, double time) {
    RoviroLiveSample sample;
    sample.time = time;
    sample.power = frame.power;
    sample.peaks = frame.peakProbabilities.empty() ? frame.probabilities : frame.peakProbabilities;
    sample.matched = frame.matching;
    sample.matched.insert(frame.matchedSincePrevious.begin(), frame.matchedSincePrevious.end());
    return sample;
}

void RoviroLiveState::trim(double before) {
    const double cutoff = cutoffOf(before);
    dropFrontBefore(samples_, cutoff);
    dropBefore(detections_, cutoff);
    trimSpeechHistory(cutoff);
}

void RoviroLiveState::trimSpeechHistory(double cutoff) {
    // The newest report before the cutoff stays: the state at the plot's left edge is still known.
    auto firstKept = std::find_if(sileroHistory_.begin(), sileroHistory_.end(),
                                  [cutoff](const SpeechEntry& entry) { return entry.time >= cutoff; });
    if (firstKept - sileroHistory_.begin() > 1) sileroHistory_.erase(sileroHistory_.begin(), firstKept - 1);
}

void RoviroLiveState::update(const RoviroLiveFrame& newFrame, double at) {
    if (!std::isfinite(at) || at < capturedAt_) return;
    capturedAt_ = at;
    samples_.push_back(sampleOf(newFrame, at));
    const auto peakSpeech = probabilityOf(newFrame.peakProbabilities, RoviroSound::speech);
    if (modelSaysSpeech(newFrame) || (peakSpeech && *peakSpeech >= speechProbability)) lastModelSpeechAt_ = at;
    trim(at);
    frame.set(newFrame);
}

void RoviroLiveState::recordDetection(const RoviroSound& sound, double at, RoviroLiveDetection::Outcome outcome) {
    if (!frame->has_value() || !std::isfinite(at)) return;
    announce(detectionsCounter_, "RoviroLiveState.detections");
    detections_.push_back({sound, at, outcome});
    trim(std::max(capturedAt_, at));
}

void RoviroLiveState::configureShadow(std::vector<RoviroShadowLiveRow> rows) {
    std::erase_if(rows, [](const RoviroShadowLiveRow& row) { return !ClipMetadataPrivacy::isSound(row.sound.rawValue()); });
    if (rows == *shadowRows) return;
    clearShadow();
    shadowRows.set(std::move(rows));
}

void RoviroLiveState::clearShadow() {
    shadowFrame.set(std::nullopt);
    shadowSamples_.clear();
    shadowDetections_.clear();
    shadowFlashes_.clear();
    shadowCapturedAt_ = 0;
}

void RoviroLiveState::updateShadow(const RoviroLiveFrame& newFrame, double at) {
    if (!std::isfinite(at) || shadowRows->empty() || at < shadowCapturedAt_) return;
    shadowCapturedAt_ = at;
    shadowSamples_.push_back(sampleOf(newFrame, at));
    const double cutoff = cutoffOf(at);
    dropFrontBefore(shadowSamples_, cutoff);
    dropBefore(shadowDetections_, cutoff);
    shadowFrame.set(newFrame);
}

void RoviroLiveState::recordShadowDetection(const RoviroSound& sound, double at, double observedAt) {
    const bool monitored = std::ranges::any_of(*shadowRows, [&](const RoviroShadowLiveRow& row) { return row.sound == sound; });
    if (!monitored || !std::isfinite(at) || !std::isfinite(observedAt)) return;
    announce(shadowDetectionsCounter_, "RoviroLiveState.shadowDetections");
    shadowFlashes_.insert_or_assign(sound, observedAt);
    shadowDetections_.push_back({sound, at, RoviroLiveDetection::Outcome::recognized});
    dropBefore(shadowDetections_, cutoffOf(std::max(at, shadowCapturedAt_)));
}

void RoviroLiveState::updateSpeech(const QuennivarSpeechObservation& observation) {
    if (observation.observedAt) {
        const double at = *observation.observedAt;
        if (speechObservedAt_ && at < *speechObservedAt_) return;
        // Follows speech while it lasts and stops at the first report after it ends.
        if (observation.active == true || *speechActive == true) lastSpeechAt_ = at;
        if (frame->has_value()) {
            announce(sileroHistoryCounter_, "RoviroLiveState.sileroHistory");
            sileroHistory_.push_back({at, observation.active});
            // Frames may stall while reports keep coming: the history is bounded by report time too.
            trimSpeechHistory(cutoffOf(at));
        }
    }
    speechObservedAt_ = observation.observedAt;
    if (*speechActive != observation.active) speechActive.set(observation.active);
}

void RoviroLiveState::clear() {
    clearShadow();
    capturedAt_ = 0;
    frame.set(std::nullopt);
    samples_.clear();
    detections_.clear();
    sileroHistory_.clear();
    lastModelSpeechAt_.reset();
}

bool RoviroLiveState::hasRecentAudio(double now) const {
    return frame->has_value() && capturedAt_ <= now && now - capturedAt_ <= recentAudioSeconds;
}

bool RoviroLiveState::shadowHasRecentAudio(double now) const {
    return shadowFrame->has_value() && shadowCapturedAt_ <= now && now - shadowCapturedAt_ <= recentAudioSeconds;
}

std::optional<bool> RoviroLiveState::modelSpeechActive(double now) const {
    if (!hasRecentAudio(now)) return std::nullopt;
    return modelSaysSpeech(**frame);
}

std::optional<double> RoviroLiveState::lastMatchAge(const RoviroSound& sound, double now) const {
    if (sound == RoviroSound::speech) {
        if (!lastSpeechAt_) return std::nullopt;
        return std::max(0.0, now - *lastSpeechAt_);
    }
    if (!frame->has_value()) return std::nullopt;
    const RoviroLiveFrame& latest = **frame;
    auto found = latest.lastMatchFrames.find(sound);
    if (found == latest.lastMatchFrames.end()) return std::nullopt;
    return double(latest.frameIndex - found->second) * frameSeconds + std::max(0.0, now - capturedAt_);
}

std::optional<double> RoviroLiveState::shadowMatchAge(const RoviroSound& sound, double now) const {
    auto found = shadowFlashes_.find(sound);
    if (found == shadowFlashes_.end()) return std::nullopt;
    return std::max(0.0, now - found->second);
}

}  // namespace burlix
