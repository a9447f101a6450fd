#include "BurlixCore/recognizer/CompoundDetector.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace burlix {

namespace {
constexpr double infinity = std::numeric_limits<double>::infinity();
}  // namespace

double ShadowCompositeDetection::captureCompletedAt() const {
    if (components.empty()) return completedAt;
    double latest = -infinity;
    for (const auto& part : components) latest = std::max(latest, part.completedAt);
    return latest;
}

CompoundDetector::CompoundDetector(ShadowCompositeConfiguration configuration)
    : configuration_(std::move(configuration)), lastCompletion_(-infinity) {}

void CompoundDetector::reset() {
    clearRuns();
    lastFrame_.reset();
}

bool CompoundDetector::isFresh() const {
    return states_.empty() && pending_.empty() && timeline_.empty() && lastCompletion_ == -infinity && !lastFrame_;
}

void CompoundDetector::clearRuns() {
    states_.clear();
    pending_.clear();
    timeline_.clear();
    lastCompletion_ = -infinity;
}

std::vector<ShadowCompositeDetection> CompoundDetector::process(double at, float power,
                                                                const std::map<std::string, float>& probabilities) {
    std::vector<ShadowCompositeDetection> result;
    if (!std::isfinite(at) || !std::isfinite(power)) {
        reset();
        return result;
    }
    if (lastFrame_ && (at <= *lastFrame_ || at - *lastFrame_ > resetGap)) clearRuns();
    lastFrame_ = at;

    const auto& definition = configuration_.definition;
    std::set<std::string> seen;
    for (const auto& name : definition.components) {
        if (!seen.insert(name).second) continue;
        const auto rule = configuration_.components.find(name);
        if (rule == configuration_.components.end()) continue;
        const auto& component = rule->second;
        const auto found = probabilities.find(name);
        const float probability = found == probabilities.end() ? 0.0f : found->second;
        State& state = states_[name];
        const bool hit = std::isfinite(probability) && power > component.power && probability >= component.confidence;
        if (hit) {
            if (state.streak == 0) {
                state.first = at;
                state.confidence = probability;
            }
            state.streak += 1;
            if (state.streak < component.minFrames) {
                state.below = 0;
            } else if (state.armed && at - state.last >= component.refractoryMs / 1000 - tolerance) {
                ShadowCompositeDetection detection;
                detection.sound = name;
                detection.at = state.first;
                detection.completedAt = at;
                detection.availableAt = at + decisionDelay;
                detection.decisionAvailableAt = at + decisionDelay;
                detection.confidence = state.confidence;
                detection.component = true;
                result.push_back(detection);
                state.armed = false;
                state.below = 0;
                state.last = at;
            } else {
                state.below = 0;
            }
        } else {
            state.below += 1;
            state.streak = 0;
            if (double(state.below) * frameSeconds >= component.rearmMs / 1000 - tolerance) state.armed = true;
        }
    }
    timeline_.insert(timeline_.end(), result.begin(), result.end());

    const double cutoff = at - configuration_.reorderDelay();
    std::vector<ShadowCompositeDetection> taken;
    std::vector<ShadowCompositeDetection> waiting;
    for (auto& detection : timeline_) {
        (detection.at <= cutoff + tolerance ? taken : waiting).push_back(std::move(detection));
    }
    timeline_ = std::move(waiting);
    std::stable_sort(taken.begin(), taken.end(), [](const auto& a, const auto& b) {
        if (a.at != b.at) return a.at < b.at;
        return a.sound < b.sound;
    });

    if (definition.pairWindowMs.size() < 2) return result;
    const double lower = definition.pairWindowMs[0] / 1000;
    const double upper = definition.pairWindowMs[1] / 1000;
    for (auto& detection : taken) {
        std::erase_if(pending_, [&](const auto& queued) { return detection.at - queued.at > upper + tolerance; });
        pending_.push_back(detection);
        const auto indices = sequence(pending_.size() - 1, lower, upper);
        if (!indices) continue;
        std::vector<ShadowCompositeDetection> parts;
        for (const auto index : *indices) parts.push_back(pending_[index]);
        for (auto index = indices->rbegin(); index != indices->rend(); ++index) {
            pending_.erase(pending_.begin() + std::ptrdiff_t(*index));
        }
        if (detection.availableAt - lastCompletion_ >= definition.completionCooldownMs / 1000 - tolerance) {
            ShadowCompositeDetection compound;
            compound.sound = definition.name;
            compound.at = parts.front().at;
            compound.completedAt = detection.at;
            compound.availableAt = detection.availableAt;
            compound.decisionAvailableAt = at + decisionDelay;
            float smallest = parts.empty() ? 0.0f : parts.front().confidence;
            for (const auto& part : parts) smallest = std::min(smallest, part.confidence);
            compound.confidence = smallest;
            compound.component = false;
            compound.components = std::move(parts);
            result.push_back(std::move(compound));
            lastCompletion_ = detection.availableAt;
        }
    }
    return result;
}

std::optional<std::vector<std::size_t>> CompoundDetector::sequence(std::size_t end, double lower, double upper) const {
    const auto& components = configuration_.definition.components;
    const std::size_t count = components.size();
    if (count < 2 || end + 1 < count || end == 0) return std::nullopt;
    const bool ordered = configuration_.definition.ordered;
    if (ordered && pending_[end].sound != components[count - 1]) return std::nullopt;
    for (std::size_t start = 0; start < end; ++start) {
        const double gap = pending_[end].at - pending_[start].at;
        if (gap < lower - tolerance || gap > upper + tolerance) continue;
        std::vector<std::size_t> takenBetween;
        bool success = false;
        if (ordered) {
            if (pending_[start].sound != components[0]) continue;
            std::size_t next = 1;
            for (std::size_t j = start + 1; j < end && next < count - 1; ++j) {
                if (pending_[j].sound == components[next]) {
                    takenBetween.push_back(j);
                    ++next;
                }
            }
            success = next == count - 1;
        } else {
            std::map<std::string, std::int64_t> needed;
            for (const auto& name : components) needed[name] += 1;
            const auto take = [&](const std::string& sound) {
                const auto found = needed.find(sound);
                if (found == needed.end() || found->second < 1) return false;
                found->second -= 1;
                return true;
            };
            if (!take(pending_[start].sound)) continue;
            if (!take(pending_[end].sound)) continue;
            for (std::size_t j = start + 1; j < end; ++j) {
                if (take(pending_[j].sound)) takenBetween.push_back(j);
            }
            success = std::ranges::all_of(needed, [](const auto& entry) { return entry.second == 0; });
        }
        if (success) {
            std::vector<std::size_t> indices{start};
            indices.insert(indices.end(), takenBetween.begin(), takenBetween.end());
            indices.push_back(end);
            return indices;
        }
    }
    return std::nullopt;
}

}  // namespace burlix
