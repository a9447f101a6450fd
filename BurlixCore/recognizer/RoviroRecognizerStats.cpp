#include "BurlixCore/recognizer/RoviroRecognizerStats.h"

namespace burlix {

RoviroRecognizerStats& RoviroRecognizerStats::shared() {
    static RoviroRecognizerStats instance;
    return instance;
}

void RoviroRecognizerStats::record(std::int64_t heard, std::int64_t judged, float floor) {
    std::lock_guard guard(lock_);
    values_.heard += heard;
    values_.judged += judged;
    values_.floor = floor;
}

RoviroRecognizerStats::Snapshot RoviroRecognizerStats::snapshot() const {
    std::lock_guard guard(lock_);
    return values_;
}

}  // namespace burlix
