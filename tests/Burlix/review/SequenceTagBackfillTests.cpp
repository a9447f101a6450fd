#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/clips/FinderTags.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/review/FalsePositiveLog.h"
#include "tests/Burlix/review/ReviewFixture.h"

namespace burlix {
namespace sequence_tag_backfill_tests {
namespace {

namespace fs = std::filesystem;
using Tags = std::vector<FinderTags::Tag>;

constexpr double kNoon = 1772366400.0;  // 2026-03-01T12:00:00Z

class SequenceTagBackfill : public test::ReviewTest {
protected:
    void SetUp() override {
        ReviewTest::SetUp();
        fs::create_directories(clipsRoot);
        test::requireUserXattrs(clipsRoot);
        tagJournal = std::make_unique<PersistenceJournal>(temp.path() / "TagJournal", PersistenceJournal::sharedMaximumBytes, false);
    }
    // A call's clip at `seconds`; `extra` adds sidecar fields.
    fs::path call(const std::string& folder, const std::string& stem, const char* sound, double seconds, json::Value extra = {}) {
        json::Value sidecar = extra.is_object() ? std::move(extra) : json::Value::object();
        if (sound) sidecar["sound"] = sound;
        sidecar["detectedAtSeconds"] = seconds;
        sidecar["detectedAt"] = text::iso8601(*dateFromUnixSeconds(std::floor(seconds)));
        return writeClip(folder, stem, sidecar);
    }
    // The sidecar of a sequence's last call whose action cancelled speech.
    static json::Value lastCall(std::int64_t position, std::int64_t of, double gap, const char* outcome = "complete") {
        return {{"action", {{"result", "speech_canceled"}}},
                {"sequence", {{"outcome", outcome}, {"position", position}, {"of", of}, {"gap", gap}}}};
    }
    std::int64_t run(std::vector<std::pair<std::int64_t, std::int64_t>>* heard = nullptr,
                     const std::function<bool()>& stop = [] { return false; }) {
        // As the maintenance runner runs it: on a background thread.
        std::int64_t count = -1;
        std::thread([&] {
            count = FalsePositiveLog::backfillSequenceTags(
                clipsRoot, [&](std::int64_t index, std::int64_t total) { if (heard) heard->emplace_back(index, total); }, stop,
                *tagJournal);
        }).join();
        return count;
    }
    std::unique_ptr<PersistenceJournal> tagJournal;
};

TEST_F(SequenceTagBackfill, TheCancelledCallIsTaggedOnceAndOnlyFromTheScannedFolders) {
    // Day folder: a pop sequence of two without "sound" in its last sidecar points back 0.8 s.
    const fs::path cancelled = call("2026-03-01", "2026-03-01 11-59-59 pop", "pop", kNoon - 0.8);
    call("2026-03-01", "2026-03-01 12-00-00 pop", nullptr, kNoon, lastCall(2, 2, 0.8));
    // Routine: a hiss sequence of three whose earlier call already has the tag in another colour.
    const fs::path tagged = call("2026-03-01/Routine", "2026-03-01 12-01-38 hiss", "hiss", kNoon + 98.5);
    ASSERT_TRUE(FinderTags::write({{"Canceled speech", 3}}, tagged));
    call("2026-03-01/Routine", "2026-03-01 12-01-40 hiss", "hiss", kNoon + 100, lastCall(3, 3, 1.5));
    // No targets: a single call, an incomplete sequence, a call not the last, a sidecar elsewhere.
    const fs::path untouched = call("2026-03-01", "2026-03-01 12-03-19 pop", "pop", kNoon + 199.5);
    call("2026-03-01", "2026-03-01 12-03-20 pop", "pop", kNoon + 200, lastCall(1, 1, 0.5));
    call("2026-03-01", "2026-03-01 12-03-20 pop b", "pop", kNoon + 200, lastCall(2, 2, 0.5, "partial"));
    call("2026-03-01", "2026-03-01 12-03-20 pop c", "pop", kNoon + 200, lastCall(2, 3, 0.5));
    call("2026-03-01/Horse Singles", "2026-03-01 12-03-20 pop d", "pop", kNoon + 200, lastCall(2, 2, 0.5));

    std::vector<std::pair<std::int64_t, std::int64_t>> heard;
    EXPECT_EQ(run(&heard, [] { return true; }), 0) << "stopped before the first target";
    EXPECT_TRUE(FinderTags::read(cancelled).empty());

    heard.clear();
    EXPECT_EQ(run(&heard), 1);
    EXPECT_EQ(heard, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 2}, {1, 2}}));
    EXPECT_EQ(FinderTags::readChecked(cancelled), (Tags{{"Canceled speech", 1}}));
    EXPECT_EQ(jq(CaptureLayout::metadataURL(cancelled), ".sequenceAction"), R"({"result":"speech_canceled"})");
    EXPECT_EQ(FinderTags::readChecked(tagged), (Tags{{"Canceled speech", 3}}));
    EXPECT_EQ(jq(CaptureLayout::metadataURL(tagged), ".sequenceAction"), "null");
    EXPECT_TRUE(FinderTags::read(untouched).empty());

    EXPECT_EQ(run(), 0) << "a second run finds every target tagged";
}

}  // namespace
}  // namespace sequence_tag_backfill_tests
}  // namespace burlix
