// Tab timing on a fake uptime clock: one line per press, with the marks since the press.
#include "Burlix/views/BurlixTabTiming.h"

#include <gtest/gtest.h>

#include "Platform/Log.h"

namespace burlix {
namespace burlix_tab_timing_tests {
namespace {

TEST(BurlixTabTiming, OnePressLogsOneLineWithItsMarks) {
    double now = 100;
    BurlixTabTiming::uptime = [&] { return now; };
    Log::Capture capture;

    BurlixTabTiming::mark("body");  // no press yet: not recorded
    BurlixTabTiming::shown("Pop");
    EXPECT_TRUE(BurlixTabTiming::marks().empty());

    BurlixTabTiming::pressed();
    now += 0.0004;
    BurlixTabTiming::mark("body");
    now = 200;  // a second press before the tab showed starts afresh
    BurlixTabTiming::pressed();
    EXPECT_TRUE(BurlixTabTiming::marks().empty());
    now += 0.0008;
    BurlixTabTiming::mark("tab state changed");
    now += 0.0044;
    BurlixTabTiming::mark("controller updated");
    now += 0.0027;
    BurlixTabTiming::mark("body");
    now += 0.0044;
    BurlixTabTiming::shown("Verdicts");
    BurlixTabTiming::shown("Verdicts");  // only the first after a press logs
    EXPECT_FALSE(BurlixTabTiming::isTiming());

    const auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].category, "tabs");
    EXPECT_EQ(entries[0].text,
              "tab Verdicts shown in 12.3 ms (tab state changed 0.8 \u00B7 controller updated 5.2 \u00B7 body 7.9)");
    EXPECT_EQ(BurlixTabTiming::marks().size(), 3u) << "kept until the next press";
}

}  // namespace
}  // namespace burlix_tab_timing_tests
}  // namespace burlix
