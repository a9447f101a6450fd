#include "BurlixCore/recognizer/PopEvidenceLog.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace burlix {
namespace pop_evidence_log_tests {
namespace {

PopEvidence evidence(std::int64_t frame, float probability = 0.5f) {
    PopEvidence value;
    value.frameIndex = frame;
    value.probability = probability;
    value.power = 40;
    return value;
}

std::vector<double> times(const std::vector<PopEvidenceLog::Entry>& entries) {
    std::vector<double> result;
    for (const auto& entry : entries) result.push_back(entry.at);
    return result;
}

TEST(PopEvidenceLog, KeepsFiveSecondsBehindTheNewestEntry) {
    PopEvidenceLog log;
    EXPECT_TRUE(log.entries(0, 100).empty());
    for (int second = 0; second <= 5; ++second) log.record(evidence(second), second);
    EXPECT_EQ(times(log.all()), (std::vector<double>{0, 1, 2, 3, 4, 5}));
    log.record(evidence(6), 6);
    EXPECT_EQ(times(log.all()), (std::vector<double>{1, 2, 3, 4, 5, 6}));
    // Trimming follows the newest recorded time, not the clock or the order.
    log.record(evidence(7), 3.5);
    EXPECT_EQ(times(log.all()), (std::vector<double>{1, 2, 3, 4, 5, 6, 3.5}));
}

TEST(PopEvidenceLog, EntriesNearATimeIncludeTheWindowEdgesInRecordedOrder) {
    PopEvidenceLog log;
    log.record(evidence(1), 10.5);
    log.record(evidence(2), 9.5);
    log.record(evidence(3), 10.5000001);
    log.record(evidence(4), 10.0);
    EXPECT_EQ(times(log.entries(10, 0.5)), (std::vector<double>{10.5, 9.5, 10.0}));
}

TEST(PopEvidenceLog, EntriesCompareEveryFieldAndTravelAsJSON) {
    const PopEvidenceLog::Entry entry{1.25, evidence(3)};
    PopEvidenceLog::Entry held = entry;
    held.evidence.reasons = PopHoldReasons::cooldown;
    EXPECT_EQ(entry, (PopEvidenceLog::Entry{1.25, evidence(3)}));
    EXPECT_NE(entry, held);
    auto decoded = PopEvidenceLog::Entry::fromJSON(held.toJSON());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, held);
    EXPECT_FALSE(PopEvidenceLog::Entry::fromJSON(json::Value::parse(R"({"at": 1})")));
    EXPECT_FALSE(PopEvidenceLog::Entry::fromJSON(json::Value::parse(R"({"evidence": {}})")));
    EXPECT_FALSE(PopEvidenceLog::Entry::fromJSON(
        json::Value::parse(R"({"at": 1, "evidence": {"frameIndex": 1, "probability": 0.5, "power": 2}})")));
}

}  // namespace
}  // namespace pop_evidence_log_tests
}  // namespace burlix
