#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Burlix/review/DeferredPersistenceQueue.h"
#include "Burlix/review/PendingVerdictsReplay.h"
#include "Burlix/review/PendingVerdictsStore.h"
#include "Platform/Dispatch.h"
#include "Platform/Files.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace pending_verdicts_store_tests {
namespace {

namespace fs = std::filesystem;
using Operation = PendingVerdictsStore::Operation;
using nlohmann::json;

Operation operation(std::string sound, double detectedAtUnix, DetectionVerdict verdict = DetectionVerdict::falsePositive) {
    Operation made;
    made.id = Uuid::random();
    made.sound = std::move(sound);
    made.detectedAt = *dateFromUnixSeconds(detectedAtUnix);
    made.model = "standard";
    made.verdict = verdict;
    made.requestedAt = *dateFromUnixSeconds(detectedAtUnix + 60);
    return made;
}

class PendingVerdicts : public ::testing::Test {
protected:
    fs::path url() const { return root_ / "Burlix" / "pending-verdicts.json"; }
    void store(const std::vector<Operation>& operations) {
        json array = json::array();
        for (const Operation& listed : operations) array.push_back(listed.toJSON());
        fs::create_directories(url().parent_path());
        test::writeFile(url(), array.dump());
    }
    json file() const { return json::parse(*readFileContents(url(), 1 << 20)); }

    test::TempDir root_{"pending-verdicts"};
};

TEST_F(PendingVerdicts, AFailedVerdictHoldsBackItsDetectionAndAppliedOnesLeaveTheFile) {
    const Operation first = operation("pop", 1'700'000'000.25);
    const Operation sameDetection = operation("pop", 1'700'000'000.25, DetectionVerdict::truePositive);
    const Operation other = operation("pop", 1'700'000'001);
    store({first, sameDetection, other});
    PendingVerdictsStore pending(url());
    ASSERT_EQ(pending.pending().size(), 3u);

    std::vector<Uuid> tried;
    bool clipThere = false;
    auto apply = [&](const Uuid& id, std::string_view payload) {
        tried.push_back(id);
        EXPECT_EQ(Operation::fromJSON(json::parse(payload)).value().id, id);
        return id == other.id || clipThere;
    };
    pending.process(apply);
    EXPECT_EQ(tried, (std::vector<Uuid>{first.id, other.id})) << "the second verdict of a failing detection waits";
    EXPECT_EQ(pending.pending(), (std::vector<Operation>{first, sameDetection}));
    EXPECT_EQ(file().size(), 2u);

    clipThere = true;
    pending.process(apply);
    EXPECT_TRUE(pending.pending().empty());
    EXPECT_EQ(*readFileContents(url(), 100), "[]") << "an empty store stays as an empty array";
}

TEST_F(PendingVerdicts, ADamagedElementIsSetAsideAndTheOthersStillApply) {
    const Operation good = operation("hiss", 1'700'000'000);
    json array = json::array({good.toJSON()});
    json badVerdict = operation("pop", 1'700'000'005).toJSON();
    badVerdict["verdict"] = "maybe";
    array.push_back(badVerdict);
    array.push_back("not an operation");
    fs::create_directories(url().parent_path());
    test::writeFile(url(), array.dump());

    PendingVerdictsStore pending(url());
    EXPECT_EQ(pending.pending(), std::vector<Operation>{good});
    const std::string rejected = *readFileContents(pending.rejectedURL(), 1 << 20);
    EXPECT_EQ(std::count(rejected.begin(), rejected.end(), '\n'), 2);
    EXPECT_NE(rejected.find("maybe"), std::string::npos);
    EXPECT_EQ(file().size(), 3u) << "the store file is not touched by reading";

    pending.process([](const Uuid&, std::string_view) { return true; });
    EXPECT_EQ(*readFileContents(url(), 100), "[]");
}

TEST_F(PendingVerdicts, AFileThatIsNoArrayIsMovedAsideAndTheStoreStartsEmpty) {
    fs::create_directories(url().parent_path());
    for (const char* content : {"{\"id\": 1}", "not json"}) {
        SCOPED_TRACE(content);
        test::writeFile(url(), content);
        PendingVerdictsStore pending(url());
        EXPECT_TRUE(pending.pending().empty());
        EXPECT_FALSE(fs::exists(url()));
        EXPECT_EQ(*readFileContents(pending.damagedURL(), 100), content);
    }
    PendingVerdictsStore missing(root_ / "elsewhere" / "pending-verdicts.json");
    EXPECT_TRUE(missing.pending().empty());
}

TEST_F(PendingVerdicts, RemainingOperationsAreRetriedEvery2point5sOneRetryAtATime) {
    const Operation waiting = operation("pop", 1'700'000'000);
    store({waiting});
    PendingVerdictsStore pending(url());
    auto executor = std::make_shared<ManualExecutor>();
    auto queue = std::make_shared<SerialQueue>("test.false-positives", executor);
    int passes = 0;
    int journalReplays = 0;
    bool clipThere = false;
    PendingVerdictsReplay replay(
        pending, queue,
        [&](const Uuid&, std::string_view) {
            ++passes;
            return clipThere;
        },
        [&] { ++journalReplays; });
    replay.replayPending();
    replay.schedulePending();
    executor->runUntilIdle();
    EXPECT_EQ(passes, 1);
    EXPECT_EQ(journalReplays, 1);
    executor->advance(2.4);
    EXPECT_EQ(passes, 1);
    executor->advance(0.1);
    EXPECT_EQ(passes, 2) << "two requests, one retry";
    clipThere = true;
    executor->advance(2.5);
    EXPECT_EQ(passes, 3);
    EXPECT_TRUE(pending.pending().empty());
    executor->advance(10);
    EXPECT_EQ(passes, 3) << "nothing left: no more retries";

    bool flushed = false;
    replay.flushPending([&] { flushed = true; });
    executor->runUntilIdle();
    EXPECT_TRUE(flushed);
}

TEST(PendingVerdictOperation, DetectionKeysAndTheShortestForm) {
    EXPECT_EQ(PendingVerdictsStore::detectionKey(operation("pop", 1'700'000'000)), "pop@1700000000.0");
    EXPECT_EQ(PendingVerdictsStore::detectionKey(operation("horse_call", 1'700'000'000.25)), "horse_call@1700000000.25");
    const json encoded = operation("pop", 1'700'000'000).toJSON();
    std::vector<std::string> keys;
    for (const auto& item : encoded.items()) keys.push_back(item.key());
    std::ranges::sort(keys);
    EXPECT_EQ(keys, (std::vector<std::string>{"detectedAt", "id", "model", "requestedAt", "sound", "verdict"}));
}

TEST_F(PendingVerdicts, TheQuitDrainsDeferredMetadataWorkBeforeItsLastPass) {
    store({operation("pop", 1'700'000'000)});
    PendingVerdictsStore pending(url());
    auto executor = std::make_shared<ManualExecutor>();
    auto queue = std::make_shared<SerialQueue>("test.false-positives", executor);
    auto deferred = std::make_shared<DeferredPersistenceQueue>(queue);
    std::vector<std::string> order;
    PendingVerdictsReplay replay(
        pending, queue,
        [&](const Uuid&, std::string_view) {
            order.push_back("pass");
            return true;
        },
        {}, deferred);
    deferred->defer([&] { order.push_back("metadata"); });
    bool flushed = false;
    replay.flushPendingAsync([&] {
        order.push_back("done");
        flushed = true;
    });
    executor->runUntilIdle();
    EXPECT_TRUE(flushed);
    EXPECT_EQ(order, (std::vector<std::string>{"metadata", "pass", "done"}));
    EXPECT_TRUE(pending.pending().empty());
    EXPECT_EQ(file(), json::array());
}

}  // namespace
}  // namespace pending_verdicts_store_tests
}  // namespace burlix
