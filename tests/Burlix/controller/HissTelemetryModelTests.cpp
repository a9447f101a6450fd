// The hiss page's telemetry: the ring that keeps the newest frames, when ordinary frames are
// published (visible and hidden intervals), starts and stops with the visualisation off, the
// switch, and a reset that keeps the count.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Burlix/controller/HissTelemetryModel.h"
#include "support/CountingPublications.h"

namespace burlix {
namespace hiss_telemetry_model_tests {
namespace {

HissDetectorFrame frame(std::int64_t index, std::optional<HissTransition> transition = std::nullopt,
                        double activeSeconds = 0) {
    HissDetectorFrame made;
    made.frameIndex = index;
    made.transition = transition;
    made.activeDurationSeconds = activeSeconds;
    return made;
}

TEST(FixedCapacityBuffer, KeepsTheNewestOldestFirst) {
    FixedCapacityBuffer<char> ring(3);
    EXPECT_TRUE(ring.elements().empty());
    ring.append('a');
    ring.append('b');
    EXPECT_EQ(ring.elements(), (std::vector<char>{'a', 'b'}));
    ring.append('c');
    ring.append('d');
    EXPECT_EQ(ring.elements(), (std::vector<char>{'b', 'c', 'd'}));
    ring.clear();
    EXPECT_TRUE(ring.elements().empty());
    EXPECT_EQ(ring.capacity(), 3u);
    ring.append('e');
    EXPECT_EQ(ring.elements(), (std::vector<char>{'e'}));
}

class HissTelemetry : public ::testing::Test {
protected:
    std::uint64_t publications() { return counters.count("HissTelemetryModel.snapshot"); }
    test::CountingPublications counters;
    HissTelemetryModel model{true, counters};
};

TEST_F(HissTelemetry, ANewModelIsEmptyAndHasPublishedNothing) {
    EXPECT_EQ(*model.snapshot, HissTelemetrySnapshot::empty());
    EXPECT_EQ(publications(), 0u);
}

TEST_F(HissTelemetry, OrdinaryFramesArePublishedAtTheVisibleOrHiddenInterval) {
    struct Case {
        bool visible;
        std::int64_t gap;
        bool published;
    };
    for (const Case& row : {Case{true, 11, false}, Case{true, 12, true}, Case{false, 344, false}, Case{false, 345, true},
                            Case{true, -5, false}}) {
        HissTelemetryModel fresh(true, counters);
        fresh.setViewVisible(row.visible);
        const std::uint64_t before = publications();
        fresh.ingest(frame(1000));
        EXPECT_EQ(publications() - before, 1u) << "the first frame at once";
        EXPECT_EQ(fresh.snapshot->recentFrames.size(), 1u);
        fresh.ingest(frame(1000 + row.gap));
        EXPECT_EQ(publications() - before, row.published ? 2u : 1u) << row.visible << " " << row.gap;
    }
}

TEST_F(HissTelemetry, WithTheVisualisationOffOnlyStartsAndStopsPublishWithoutHistory) {
    model.ingest(frame(1));
    model.setVisualizationEnabled(false);
    EXPECT_TRUE(model.snapshot->recentFrames.empty());
    EXPECT_TRUE(model.snapshot->lastFrame.has_value()) << "the switch keeps the last frame";
    const std::uint64_t before = publications();
    model.ingest(frame(100));
    model.ingest(frame(1000));
    EXPECT_EQ(publications(), before) << "ordinary frames never publish";
    model.ingest(frame(1001, HissTransition::started));
    EXPECT_EQ(publications(), before + 1);
    EXPECT_EQ(model.snapshot->hissCount, 1);
    EXPECT_TRUE(model.snapshot->recentFrames.empty());
    model.ingest(frame(1002, HissTransition::stopped, 0.734));
    EXPECT_EQ(model.snapshot->lastDurationSeconds, 0.734);
    const std::uint64_t switches = counters.count("HissTelemetryModel.isVisualizationEnabled");
    model.setVisualizationEnabled(false);
    EXPECT_EQ(counters.count("HissTelemetryModel.isVisualizationEnabled"), switches) << "its current value: nothing";
}

TEST_F(HissTelemetry, TheHistoryKeepsTheNewest240AndAResetKeepsTheCount) {
    model.setViewVisible(true);
    for (std::int64_t index = 1; index <= 250; ++index) {
        model.ingest(frame(index * 12, index == 5 ? std::optional(HissTransition::started) : std::nullopt));
    }
    ASSERT_EQ(model.snapshot->recentFrames.size(), 240u);
    EXPECT_EQ(model.snapshot->recentFrames.front().frameIndex, 11 * 12);
    EXPECT_EQ(model.snapshot->recentFrames.back().frameIndex, 250 * 12);
    model.reset();
    EXPECT_FALSE(model.snapshot->lastFrame.has_value());
    EXPECT_TRUE(model.snapshot->recentFrames.empty());
    EXPECT_EQ(model.snapshot->hissCount, 1);
    const std::uint64_t before = publications();
    model.ingest(frame(1));
    EXPECT_EQ(publications(), before + 1) << "the next ordinary frame publishes at once";
}

}  // namespace
}  // namespace hiss_telemetry_model_tests
}  // namespace burlix
