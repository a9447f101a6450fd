#pragma once
// CluckHistory: the short-term memory behind one sound's recognition plot: recent samples
// (accepted recognitions, rejected candidates, samples of a sound still held), how many
// recognitions were accepted, how many audio gaps interrupted the sound, and a slot for an
// action status. The controller keeps one per sound for its whole life and is its only writer;
// the pages only read it.
//
// Main actor only. Every assignment to a published property counts one publication under
// "CluckHistory.<property>"; the counters themselves are atomic.
#include <cstdint>
#include <optional>
#include <vector>

#include "Burlix/controller/SoundActionStatus.h"
#include "BurlixCore/recognizer/CluckRejectionReasons.h"
#include "Platform/Published.h"

namespace burlix {

struct CluckRecognition {
    std::int64_t id = 0;  // handed out by `append`: 1, 2, 3 … within one history, never reused
    float confidence = 0;
    float power = 0;
    double detectedAt = 0;  // uptime seconds
    CluckRejectionReasons rejectionReasons;
    // For accepted samples: the sound's accepted count including this one; absent otherwise.
    std::optional<std::int64_t> cluckNumber;
    bool isOngoing = false;
    bool operator==(const CluckRecognition&) const = default;
};

class CluckHistory {
public:
    // The outcome classes `append` caps separately.
    enum class Outcome { accepted, rejected, ongoing };
    static Outcome outcomeOf(const CluckRecognition& sample);
    // Samples kept of each outcome class.
    static constexpr std::size_t keptPerOutcome = 60;

    explicit CluckHistory(PublicationCounters& counters);
    CluckHistory(const CluckHistory&) = delete;
    CluckHistory& operator=(const CluckHistory&) = delete;

    // Accepted recognitions since this object was made; `clear()` keeps it.
    Published<std::int64_t> acceptedCount;
    // Audio gaps that interrupted the sound while it was recognised; never reset.
    Published<std::int64_t> audioGapCount;
    // Ordered by `detectedAt`, equal times by `id`; at most 60 samples of each outcome class.
    Published<std::vector<CluckRecognition>> recognitions;
    // The history view's optional status line; nothing in the program assigns it yet.
    Published<std::optional<SoundActionStatus>> currentStatus;
    // The last id handed out; never reset, so ids stay unique for the object's life.
    std::int64_t sequence = 0;

    // Adds one sample in time order with the next id, in one assignment of `recognitions`. When
    // its outcome class then holds more than 60 samples, the earliest of that class goes (which
    // may be the new one, if it is the earliest); other classes are untouched.
    void append(float confidence, float power, double detectedAt, CluckRejectionReasons reasons,
                std::optional<std::int64_t> cluckNumber, bool isOngoing);
    // Empties the samples (one publication); nothing is assigned when already empty. Counts,
    // status and `sequence` stay.
    void clear();
};

}  // namespace burlix
