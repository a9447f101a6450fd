#include "Burlix/controller/CluckHistory.h"

#include <algorithm>

namespace burlix {

void CluckHistory::append(float confidence, float power, double detectedAt, CluckRejectionReasons reasons,
                          std::int64_t cluckNumber, bool isOngoing) {
    ++sequence;
    std::vector<CluckRecognition> list = *recognitions;
    list.push_back({sequence, confidence, power, detectedAt, reasons, cluckNumber, isOngoing});
    std::stable_sort(list.begin(), list.end(),
                     [](const CluckRecognition& a, const CluckRecognition& b) { return a.detectedAt < b.detectedAt; });
    const auto settled = [](const CluckRecognition& entry) { return !entry.isOngoing && entry.rejectionReasons.isEmpty(); };
    if (std::size_t(std::count_if(list.begin(), list.end(), settled)) > keptAccepted) {
        list.erase(std::find_if(list.begin(), list.end(), settled));
    }
    recognitions.set(std::move(list));
}

}  // namespace burlix
