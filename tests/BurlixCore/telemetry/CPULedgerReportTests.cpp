#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BurlixCore/telemetry/CPULedger.h"
#include "Platform/Clock.h"
#include "Platform/Files.h"
#include "Platform/Log.h"
#include "tests/support/RefusedWrites.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace cpu_ledger_report_tests {
namespace {

using nlohmann::json;

thread_local std::uint64_t threadCPU = 0;
std::uint64_t threadClock() { return threadCPU; }
std::uint64_t processCPU = 0;
std::uint64_t processClock() { return processCPU; }

CPULedger::Sample sampleAt(double time, std::uint64_t process, std::map<std::string, std::uint64_t> cpu,
                           std::map<std::string, std::uint64_t> publishers = {}) {
    CPULedger::Sample sample;
    sample.time = time;
    sample.process = process;
    sample.cpu = std::move(cpu);
    sample.publishers = std::move(publishers);
    return sample;
}

TEST(CPULedgerWindow, BucketsAreShareOfOneCoreAndWhatTheyLeaveIsOther) {
    auto a = sampleAt(10, 1'000'000'000, {{"journal", 100'000'000}, {"ui", 500'000'000}, {"trim", 50}});
    a.calls = 10;
    a.uiPasses = 4;
    a.warehouseOnlyWindows = 7;
    // Two seconds later: journal used 0.2 s, "ui" went backwards (counts 0), a new shadow bucket
    // appeared with 0.1 s, and the process used 0.5 s in all.
    auto b = sampleAt(12, 1'500'000'000,
                      {{"journal", 300'000'000}, {"ui", 400'000'000}, {"shadow.x", 100'000'000},
                       {"warehouse.inference", 0}, {"warehouse.postsave", 0}});
    b.calls = 30;
    b.uiPasses = 10;
    b.warehouseOnlyWindows = 3;  // went backwards: 0

    const json window = CPULedger::window(a, b, 100);
    EXPECT_DOUBLE_EQ(window["seconds"], 2.0);
    EXPECT_DOUBLE_EQ(window["processPercent"], 25.0);
    EXPECT_DOUBLE_EQ(window["buckets"]["journal"], 10.0);
    EXPECT_DOUBLE_EQ(window["buckets"]["ui"], 0.0);
    EXPECT_DOUBLE_EQ(window["buckets"]["shadow.x"], 5.0);
    EXPECT_DOUBLE_EQ(window["buckets"]["other"], 10.0);
    EXPECT_FALSE(window["buckets"].contains("trim")) << "only the later sample's buckets are listed";
    EXPECT_EQ(window["scopeCalls"], 20);
    EXPECT_DOUBLE_EQ(window["uiPassesPerSecond"], 3.0);
    EXPECT_EQ(window["warehouse"]["recorderOnlyWindows"], 0);
    EXPECT_DOUBLE_EQ(window["warehouse"]["postsavePercent"], 0.0);
    // 20 scopes of 100 ns in 2 s.
    EXPECT_DOUBLE_EQ(window["estimatedScopeOverheadPercent"], 100.0 / 2e9 * 100 * 20);
}

TEST(CPULedgerWindow, SecondsNeverDropBelowAMicrosecondAndOtherMayBeNegative) {
    const auto a = sampleAt(5, 0, {});
    const auto b = sampleAt(5, 1'000, {{"journal", 2'000}});
    const json window = CPULedger::window(a, b, 0);
    EXPECT_DOUBLE_EQ(window["seconds"], 1e-6);
    EXPECT_DOUBLE_EQ(window["processPercent"], 100.0);
    EXPECT_DOUBLE_EQ(window["buckets"]["other"], -100.0);
}

TEST(CPULedgerWindow, TopPublishersAreTheTwentyMostChangedByNameOnTies) {
    std::map<std::string, std::uint64_t> before;
    std::map<std::string, std::uint64_t> after;
    for (int index = 0; index < 25; ++index) {
        const std::string name = "Type.p" + std::to_string(100 + index);
        before[name] = 5;
        after[name] = 5 + static_cast<std::uint64_t>(index % 5);  // 0 … 4 changes
    }
    after["Type.new"] = 4;       // missing before: counts from 0
    after["Type.unchanged"] = 0;
    const json top = CPULedger::window(sampleAt(0, 0, {}, before), sampleAt(2, 0, {}, after), 0)["topPublishers"];
    ASSERT_EQ(top.size(), 20u);
    EXPECT_EQ(top[0], (json{{"property", "Type.new"}, {"changes", 4}, {"perSecond", 2.0}}));
    EXPECT_EQ(top[1]["property"], "Type.p104");
    EXPECT_EQ(top[2]["property"], "Type.p109");
    for (const auto& entry : top) {
        EXPECT_GT(entry["changes"].get<int>(), 0);
        EXPECT_NE(entry["property"], "Type.unchanged");
    }
    // Twenty-one changed publishers: the last of those with one change (p121) is left out.
    EXPECT_EQ(top[19]["property"], "Type.p116");
}

class CPULedgerReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        threadCPU = 1'000;
        processCPU = 0;
    }
    FakeClock clock;  // uptime 1000
    CPULedger ledger{1000.0, &threadClock, &processClock, clock};
};

TEST_F(CPULedgerReportTest, EarlyWindowsEqualSinceLaunchAndSamplesStayApart) {
    clock.advance(5);
    processCPU = 500'000'000;
    const json first = ledger.report();
    EXPECT_EQ(first["schemaVersion"], 1);
    EXPECT_DOUBLE_EQ(first["sampledAtUnixSeconds"], unixSeconds(clock.now()));
    EXPECT_EQ(first["windows"]["10s"], first["windows"]["sinceLaunch"]);
    EXPECT_EQ(first["windows"]["1m"], first["windows"]["sinceLaunch"]);
    EXPECT_DOUBLE_EQ(first["windows"]["sinceLaunch"]["processPercent"], 10.0);
    EXPECT_EQ(first["windows"]["sinceLaunch"]["buckets"].size(), 21u) << "20 fixed buckets and other";
    EXPECT_EQ(ledger.keptSamples().size(), 2u);

    clock.advance(0.5);
    ledger.report();
    EXPECT_EQ(ledger.keptSamples().size(), 2u) << "a report within 0.9 s keeps no sample";
    clock.advance(0.5);
    ledger.report();
    EXPECT_EQ(ledger.keptSamples().size(), 3u);
}

TEST_F(CPULedgerReportTest, WindowsStartAtTheNewestSampleOldEnoughAndAboutAMinuteIsKept) {
    for (int second = 1; second <= 100; ++second) {
        clock.advance(1);
        processCPU += 10'000'000;  // 1% of a core
        ledger.report();
    }
    const auto kept = ledger.keptSamples();
    // The oldest kept sample is the newest older than 61 s: one base for the minute is at hand.
    ASSERT_GE(kept.size(), 2u);
    EXPECT_LT(kept.front().time, clock.uptime() - 61);
    EXPECT_GE(kept[1].time, clock.uptime() - 61);
    EXPECT_LE(kept.size(), 63u);

    clock.advance(0.5);
    processCPU += 5'000'000;
    const json report = ledger.report();
    EXPECT_DOUBLE_EQ(report["windows"]["10s"]["seconds"], 10.5);
    EXPECT_DOUBLE_EQ(report["windows"]["1m"]["seconds"], 60.5);
    EXPECT_DOUBLE_EQ(report["windows"]["sinceLaunch"]["seconds"], 100.5);
    EXPECT_NEAR(report["windows"]["1m"]["processPercent"].get<double>(), 1.0, 1e-9);
}

TEST_F(CPULedgerReportTest, OverheadEstimatesAreZeroBeforeCalibrationAndSumAfter) {
    ledger.publisher("A.b").add(3);
    ledger.warehouseOnlyWindows().add(2);
    ledger.measure(CPULedger::journal, [] { threadCPU += 10; });
    json overhead = ledger.report()["overhead"];
    EXPECT_EQ(overhead["nanosecondsPerBlock"], 0);
    EXPECT_EQ(overhead["publisherNanosecondsPerChange"], 0);
    EXPECT_DOUBLE_EQ(overhead["estimatedScopeCPUSeconds"], 0.0);
    EXPECT_EQ(overhead["publisherChanges"], 3);
    EXPECT_EQ(overhead["scopeCalls"], 1);

    ledger.calibrate(0);  // the clock stands still: 0 ns per scope
    ledger.measure(CPULedger::ledger, [] { threadCPU += 4'000'000'000; });
    overhead = ledger.report()["overhead"];
    EXPECT_DOUBLE_EQ(overhead["measuredDiagnosticsCPUSeconds"].get<double>(), 4.0 + 0.0);
    EXPECT_DOUBLE_EQ(overhead["estimatedTotalCPUSeconds"].get<double>(),
                     overhead["measuredDiagnosticsCPUSeconds"].get<double>() +
                         overhead["estimatedScopeCPUSeconds"].get<double>() +
                         overhead["estimatedPublisherCPUSeconds"].get<double>() +
                         overhead["estimatedWarehouseCounterCPUSeconds"].get<double>() +
                         overhead["estimatedObserverCPUSeconds"].get<double>());
}

TEST(CPULedgerStats, TheStatisticsFileIsWrittenWithItsFolderAsCompactSortedJSON) {
    test::TempDir dir("stats");
    const auto path = dir / "not-yet" / "there" / "cpu-stats.json";
    CPULedger::writeStats(json{{"windows", json::object()}, {"schemaVersion", 1}}, path);
    EXPECT_EQ(test::readFile(path), R"({"schemaVersion":1,"windows":{}})");
    EXPECT_EQ(CPULedger::statsPath().filename(), "cpu-stats.json");
    EXPECT_EQ(CPULedger::statsPath().parent_path().filename(), "burlix");
}

// A full disk refuses the file once a minute for as long as it stays full: that stretch is said
// once, as the disk's refusal, and its end once a write lands again; any other failure is said
// each time as the write's own fault. Each refusal used to be said as a failed write.
TEST(CPULedgerStats, AStretchOfRefusalsForWantOfRoomIsSaidOnceAndItsEndOnce) {
    test::TempDir dir("stats");
    const auto path = dir / "cpu-stats.json";
    struct Step {
        int refusal;  // 0: the disk takes the write
        std::vector<std::string> said;
    };
    const std::vector<Step> steps{
        {ENOSPC, {"[Burlix] cpu-stats-write-refused reason=ENOSPC"}},
        {ENOSPC, {}},
        {EDQUOT, {}},
        {0, {"[Burlix] cpu-stats-written after=refused"}},
        {0, {}},
        {EIO, {"[Burlix] CPU stats write failed"}},
        {EIO, {"[Burlix] CPU stats write failed"}},
        {EDQUOT, {"[Burlix] cpu-stats-write-refused reason=EDQUOT"}},
        {EIO, {"[Burlix] CPU stats write failed"}},
        {ENOSPC, {}},
        {0, {"[Burlix] cpu-stats-written after=refused"}},
    };
    for (std::size_t index = 0; index < steps.size(); ++index) {
        SCOPED_TRACE("step " + std::to_string(index));
        std::optional<SystemCallOverride> disk;
        if (steps[index].refusal != 0) test::refuseWrites(disk, steps[index].refusal, dir.path().string());
        Log::Capture capture;
        CPULedger::writeStats(json{{"step", index}}, path);
        EXPECT_EQ(capture.lines(), steps[index].said);
    }
    EXPECT_EQ(test::readFile(path), R"({"step":10})");
}

}  // namespace
}  // namespace cpu_ledger_report_tests
}  // namespace burlix
