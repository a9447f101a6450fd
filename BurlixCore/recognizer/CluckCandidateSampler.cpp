#include "BurlixCore/recognizer/CluckCandidateSampler.h"

namespace burlix {
namespace {

bool replacesPeak(const CluckCandidate& candidate, const CluckCandidate& peak, bool keepWeakest) {
    if (!keepWeakest) return candidate.confidence > peak.confidence;
    const bool candidateRejected = !candidate.rejectionReasons.isEmpty();
    const bool peakRejected = !peak.rejectionReasons.isEmpty();
    // A rejected candidate is weaker than any accepted one; among equals the lower confidence.
    if (!peakRejected && candidateRejected) return true;
    return peakRejected == candidateRejected && candidate.confidence < peak.confidence;
}

}  // namespace

void CluckCandidateSampler::reset() { *this = CluckCandidateSampler{}; }

std::optional<CluckCandidate> CluckCandidateSampler::process(const std::optional<CluckCandidate>& candidate,
                                                             std::int64_t frameIndex, bool acceptedCluck,
                                                             bool keepWeakest) {
    if (acceptedCluck) {
        reset();
        if (!keepWeakest) suppressedUntilFrame_ = frameIndex + windowFrames;
        return std::nullopt;
    }
    if (frameIndex <= suppressedUntilFrame_) return std::nullopt;

    std::optional<CluckCandidate> result;
    if (windowStart_ && frameIndex - *windowStart_ >= windowFrames) {
        result = peak_;
        peak_.reset();
        windowStart_.reset();
    }
    if (!candidate) return result;
    if (!windowStart_) windowStart_ = frameIndex;
    if (!peak_ || replacesPeak(*candidate, *peak_, keepWeakest)) peak_ = candidate;
    return result;
}

}  // namespace burlix
