#pragma once
// BlockerSpanLog: the controller's ring of the most recent blocker spans (a blocking sound's
// evidence from start to end), at most 1024, for the blocker pages. Main actor only.
#include <chrono>
#include <cstdint>
#include <vector>

#include "BurlixCore/sound/RoviroSound.h"

namespace burlix {

class BlockerSpanLog {
public:
    static constexpr std::size_t capacity = 1024;

    struct Entry {
        RoviroSound sound{""};
        std::chrono::system_clock::time_point startedAt{};
        double duration = 0;  // seconds
        std::int64_t evidenceFrames = 0;
        float peakConfidence = 0;
        float peakPower = 0;
        bool operator==(const Entry&) const = default;
    };

    // Appends until the ring is full, then overwrites the oldest slot.
    void append(Entry entry);
    // The entries oldest first.
    std::vector<Entry> entries() const;
    std::size_t size() const { return storage_.size(); }

private:
    std::vector<Entry> storage_;
    std::size_t next_ = 0;  // the slot the next entry overwrites once full
};

}  // namespace burlix
