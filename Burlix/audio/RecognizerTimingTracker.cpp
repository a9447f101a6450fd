#include "Burlix/audio/RecognizerTimingTracker.h"

#include <cmath>

#include <fmt/printf.h>

namespace burlix {

RecognizerTimingSummary RecognizerTimingSummary::adding(const RecognizerTimingPair& pair) const {
    const double previousMean = averageKorvathMinusRoviroMilliseconds.value_or(0.0);
    const double n = static_cast<double>(pairCount);
    RecognizerTimingSummary next;
    next.latest = pair;
    next.pairCount = pairCount + 1;
    next.averageKorvathMinusRoviroMilliseconds =
        ((pair.korvathDetectedAt - pair.roviroDetectedAt) * 1000.0 + n * previousMean) / (n + 1.0);
    return next;
}

RecognizerTimingTracker::RecognizerTimingTracker(double matchWindow, double sameSourceEchoWindow)
    : matchWindow_(matchWindow), sameSourceEchoWindow_(sameSourceEchoWindow) {
    unmatched_[PopEventSource::roviro];
    unmatched_[PopEventSource::native];
}

std::optional<RecognizerTimingPair> RecognizerTimingTracker::submit(PopEventSource source, double detectedAt) {
    if (source != PopEventSource::roviro && source != PopEventSource::native) return std::nullopt;
    if (!std::isfinite(detectedAt)) return std::nullopt;
    std::lock_guard guard(lock_);

    // A report soon after the same source's previous one is its echo: it only moves that time.
    if (auto last = lastReportBySource_.find(source); last != lastReportBySource_.end()) {
        if (last->second <= detectedAt && detectedAt - last->second <= sameSourceEchoWindow_) {
            last->second = detectedAt;
            return std::nullopt;
        }
    }
    lastReportBySource_[source] = detectedAt;
    prune(detectedAt);

    const PopEventSource other = source == PopEventSource::roviro ? PopEventSource::native : PopEventSource::roviro;
    std::vector<double>& partners = unmatched_[other];
    const auto index = closestReportIndex(partners, detectedAt);
    if (!index) {
        unmatched_[source].push_back(detectedAt);
        return std::nullopt;
    }
    const double partner = partners[*index];
    partners.erase(partners.begin() + static_cast<std::ptrdiff_t>(*index));

    RecognizerTimingPair pair;
    pair.korvathDetectedAt = source == PopEventSource::native ? detectedAt : partner;
    pair.roviroDetectedAt = source == PopEventSource::roviro ? detectedAt : partner;
    matchedNative_.push_back(pair.korvathDetectedAt);
    matchedRoviro_.push_back(pair.roviroDetectedAt);
    for (auto* matched : {&matchedNative_, &matchedRoviro_}) {
        if (matched->size() > matchedLimit) {
            matched->erase(matched->begin(), matched->end() - static_cast<std::ptrdiff_t>(matchedLimit));
        }
    }
    return pair;
}

void RecognizerTimingTracker::reset() {
    std::lock_guard guard(lock_);
    unmatched_.clear();
    unmatched_[PopEventSource::roviro];
    unmatched_[PopEventSource::native];
    lastReportBySource_.clear();
}

void RecognizerTimingTracker::prune(double relativeTo) {
    for (PopEventSource source : {PopEventSource::roviro, PopEventSource::native}) {
        std::erase_if(unmatched_[source], [&](double x) { return std::abs(relativeTo - x) > matchWindow_; });
    }
}

std::optional<std::size_t> RecognizerTimingTracker::closestReportIndex(const std::vector<double>& times,
                                                                       double to) const {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < times.size(); ++i) {
        const double gap = std::abs(times[i] - to);
        if (gap > matchWindow_) continue;
        // Strictly closer only: on a tie the earliest index stays.
        if (!best || gap < std::abs(times[*best] - to)) best = i;
    }
    return best;
}

std::vector<double> RecognizerTimingTracker::waiting(PopEventSource source) const {
    std::lock_guard guard(lock_);
    const auto found = unmatched_.find(source);
    return found == unmatched_.end() ? std::vector<double>{} : found->second;
}

std::vector<double> RecognizerTimingTracker::matchedNative() const {
    std::lock_guard guard(lock_);
    return matchedNative_;
}

std::vector<double> RecognizerTimingTracker::matchedRoviro() const {
    std::lock_guard guard(lock_);
    return matchedRoviro_;
}

namespace RecognizerTimingText {

std::string title(int bufferFrames) { return fmt::format("Recognizer timing · {}f", bufferFrames); }

std::string latest(const RecognizerTimingSummary& summary) {
    if (!summary.latest) return "Last —";
    const RecognizerTimingPair& pair = *summary.latest;
    const char* order = pair.roviroDetectedAt > pair.korvathDetectedAt ? "Korvath → Roviro" : "Roviro → Korvath";
    const double milliseconds = std::abs(pair.korvathDetectedAt - pair.roviroDetectedAt) * 1000.0;
    return fmt::sprintf("Last %s %.0f ms", order, milliseconds);
}

std::string average(const RecognizerTimingSummary& summary) {
    if (!summary.averageKorvathMinusRoviroMilliseconds) return "Avg — · 0 pairs";
    return fmt::sprintf("Avg K−P %+.0f ms · %d pairs", *summary.averageKorvathMinusRoviroMilliseconds,
                        summary.pairCount);
}

}  // namespace RecognizerTimingText

}  // namespace burlix
