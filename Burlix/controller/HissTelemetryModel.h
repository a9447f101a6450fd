#pragma once
// HissTelemetryModel: what the hiss page shows of the template hiss recogniser: the latest frame,
// a short history for the live chart, the hisses detected and the last one's duration. It takes
// every frame the controller receives and decides how often the views hear of it: at once for a
// start or stop, otherwise at most once per 12 hops while the page is on screen and once per 345
// hops while it is not, and never for ordinary frames while the visualisation is switched off.
//
// FixedCapacityBuffer: a ring that keeps the newest elements in fixed slots, written in place.
//
// Main actor only; no lock. The two published values count each assignment in the controller's
// ledger ("HissTelemetryModel.snapshot", "HissTelemetryModel.isVisualizationEnabled").
#include <cstdint>
#include <optional>
#include <vector>

#include "Burlix/audio/KorvathHissDetector.h"
#include "Platform/Published.h"

namespace burlix {

template <typename Element>
class FixedCapacityBuffer {
public:
    // `capacity` must be at least 1.
    explicit FixedCapacityBuffer(std::size_t capacity) : storage_(capacity < 1 ? 1 : capacity) {}

    // Stores one element in place, over the oldest when full.
    void append(Element element) {
        storage_[nextIndex_] = std::move(element);
        nextIndex_ = nextIndex_ + 1 == storage_.size() ? 0 : nextIndex_ + 1;
        count_ = std::min(storage_.size(), count_ + 1);
    }
    // The stored elements, oldest first.
    std::vector<Element> elements() const {
        std::vector<Element> ordered;
        if (count_ < 1) return ordered;
        ordered.reserve(count_);
        std::size_t slot = count_ == storage_.size() ? nextIndex_ : 0;
        for (std::size_t visited = 0; visited < count_; ++visited) {
            if (storage_[slot]) ordered.push_back(*storage_[slot]);
            slot = slot + 1 == storage_.size() ? 0 : slot + 1;
        }
        return ordered;
    }
    // Every slot empty, the capacity kept.
    void clear() {
        for (auto& slot : storage_) slot.reset();
        nextIndex_ = 0;
        count_ = 0;
    }
    std::size_t capacity() const { return storage_.size(); }
    std::size_t count() const { return count_; }

private:
    std::vector<std::optional<Element>> storage_;
    std::size_t nextIndex_ = 0;
    std::size_t count_ = 0;
};

struct HissTelemetrySnapshot {
    std::optional<HissDetectorFrame> lastFrame;
    std::vector<HissDetectorFrame> recentFrames;  // oldest first; empty without visualisation
    std::int64_t hissCount = 0;                   // frames that started a hiss
    std::optional<double> lastDurationSeconds;    // of the last finished hiss

    static HissTelemetrySnapshot empty() { return {}; }
    bool operator==(const HissTelemetrySnapshot&) const = default;
};

class HissTelemetryModel {
public:
    static constexpr std::size_t historyCapacity = 240;
    // Hops between ordinary publications while the page is on screen, and while it is not.
    static constexpr std::int64_t visibleInterval = 12;
    static constexpr std::int64_t hiddenInterval = 345;

    HissTelemetryModel(bool isVisualizationEnabled, PublicationCounters& counters);
    HissTelemetryModel(const HissTelemetryModel&) = delete;
    HissTelemetryModel& operator=(const HissTelemetryModel&) = delete;

    Published<HissTelemetrySnapshot> snapshot;
    Published<bool> isVisualizationEnabled;

    // Switching off empties the history; either way the next ordinary frame publishes at once.
    void setVisualizationEnabled(bool on);
    // One frame, in the order received.
    void ingest(const HissDetectorFrame& frame);
    // Assigns a new snapshot, with the history when `includeHistory`.
    void publish(bool includeHistory);
    // Forgets the latest frame and the history (the count and the last duration stay) and
    // publishes.
    void reset();

    bool isViewVisible() const { return isViewVisible_; }
    void setViewVisible(bool visible) { isViewVisible_ = visible; }
    bool hasLatestFrame() const { return latestFrame_.has_value(); }

private:
    FixedCapacityBuffer<HissDetectorFrame> history_{historyCapacity};
    std::optional<HissDetectorFrame> latestFrame_;
    std::int64_t hissCount_ = 0;
    std::optional<double> lastDurationSeconds_;
    std::optional<std::int64_t> lastPublishedFrameIndex_;
    bool isViewVisible_ = false;
};

}  // namespace burlix
