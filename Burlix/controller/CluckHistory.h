#pragma once
// CluckHistory: one sound's recognition plot: every counted detection (and the candidates the
// live view adds) with its confidence, power, time and reasons, newest numbers last, and the
// count of accepted detections. The plot keeps at most 60 settled, accepted entries.
//
// Main actor only.
#include <cstdint>
#include <string>
#include <vector>

#include "BurlixCore/recognizer/CluckRejectionReasons.h"
#include "Platform/Published.h"

namespace burlix {

struct CluckRecognition {
    std::int64_t id = 0;  // the history's sequence number when it was appended
    float confidence = 0;
    float power = 0;
    double detectedAt = 0;  // uptime seconds
    CluckRejectionReasons rejectionReasons;
    std::int64_t cluckNumber = 0;
    bool isOngoing = false;
    bool operator==(const CluckRecognition&) const = default;
};

class CluckHistory {
public:
    static constexpr std::size_t keptAccepted = 60;

    Published<std::int64_t> acceptedCount{0};
    Published<std::vector<CluckRecognition>> recognitions;
    std::string currentStatus;
    std::int64_t sequence = 0;

    // Numbers the entry with the next sequence number, keeps the list sorted by time (stable)
    // and, when more than 60 entries are neither ongoing nor rejected, drops the first of them.
    void append(float confidence, float power, double detectedAt, CluckRejectionReasons reasons,
                std::int64_t cluckNumber, bool isOngoing);
};

}  // namespace burlix
