#include "Burlix/controller/CluckHistory.h"

#include <algorithm>

namespace burlix {

CluckHistory::Outcome CluckHistory::outcomeOf(const CluckRecognition& sample) {
    if (sample.isOngoing) return Outcome::ongoing;
    return sample.rejectionReasons.isEmpty() ? Outcome::accepted : Outcome::rejected;
}

CluckHistory::CluckHistory(PublicationCounters& counters)
    : acceptedCount(0, "CluckHistory.acceptedCount", counters),
      audioGapCount(0, "CluckHistory.audioGapCount", counters),
      recognitions({}, "CluckHistory.recognitions", counters),
      currentStatus(std::nullopt, "CluckHistory.currentStatus", counters) {}

void CluckHistory::append(float confidence, float power, double detectedAt, CluckRejectionReasons reasons,
                          std::optional<std::int64_t> cluckNumber, bool isOngoing) {
    ++sequence;
    const CluckRecognition sample{sequence, confidence, power, detectedAt, reasons, cluckNumber, isOngoing};
    std::vector<CluckRecognition> list = *recognitions;
    // The list is already in order: the new sample goes after every earlier or equal time (its id
    // is the highest, so it follows the others of its time).
    const auto place = std::upper_bound(list.begin(), list.end(), detectedAt,
                                        [](double time, const CluckRecognition& held) { return time < held.detectedAt; });
    list.insert(place, sample);
    const Outcome outcome = outcomeOf(sample);
    const auto sameClass = [outcome](const CluckRecognition& held) { return outcomeOf(held) == outcome; };
    if (std::size_t(std::count_if(list.begin(), list.end(), sameClass)) > keptPerOutcome) {
        list.erase(std::find_if(list.begin(), list.end(), sameClass));
    }
    recognitions.set(std::move(list));
}

void CluckHistory::clear() {
    if (recognitions->empty()) return;
    recognitions.set({});
}

}  // namespace burlix
