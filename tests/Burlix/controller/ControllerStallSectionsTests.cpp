// The controller's main-thread work as the stall watch sees it: a detection handled while a probe
// waits names its section in the stall it caused.
#include "DetectionFixture.h"

#include "Burlix/app/MainThreadWatch.h"
#include "tests/support/TestSupport.h"

namespace burlix::detectiontest {
namespace controller_stall_sections_tests {
namespace {

class ControllerStallSections : public DetectionFixture {
protected:
    std::shared_ptr<ManualExecutor> watchQueue = std::make_shared<ManualExecutor>(clock);
    test::TempDir folder{"stalls"};
    std::shared_ptr<MainThreadWatch> stallWatch = MainThreadWatch::make(*clock, watchQueue, folder / "main-stalls.ndjson");
};

TEST_F(ControllerStallSections, AHandledDetectionNamesTheStallItOverlapped) {
    watch = stallWatch.get();
    build();
    setSettings(RoviroSound::cluck, acting());
    clock->advance(1);  // the settings applied at start ended well before the probe leaves
    stallWatch->beat();  // a probe leaves for the main actor
    detect(RoviroSound::cluck, clock->uptime());
    clock->advance(0.4);  // the main thread is busy that long before the probe runs
    runMain();
    watchQueue->runUntilIdle();  // the stall's line is written
    const auto stalls = stallWatch->recent();
    ASSERT_EQ(stalls.size(), 1u);
    EXPECT_EQ(stalls[0].summary(),
              "main thread stalled 400 ms \u00B7 handleRoviroSound cluck 0 ms, offerVerdict cluck 0 ms");
    EXPECT_EQ(stalls[0].sections[0].seconds, 0.0) << "the sections ended before the probe ran";
}

}  // namespace
}  // namespace controller_stall_sections_tests
}  // namespace burlix::detectiontest
