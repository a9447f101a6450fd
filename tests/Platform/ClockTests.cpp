#include "Platform/Clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <iomanip>
#include <limits>
#include <thread>
#include <vector>

namespace burlix {
namespace clock_tests {
namespace {

using namespace std::chrono;

double read(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

TEST(SystemClock, EachReadingComesFromItsOwnKernelClock) {
    const Clock& clock = Clock::system();
    EXPECT_EQ(&clock, &Clock::system());

    // Bracketing each reading between two reads of the kernel clock it should come from tells
    // the clocks apart: boot time is ahead of the monotonic clock by the time spent asleep, and
    // the wall clock is decades ahead of both.
    const double monotonicBefore = read(CLOCK_MONOTONIC);
    const double uptime = clock.uptime();
    const double monotonicAfter = read(CLOCK_MONOTONIC);
    EXPECT_LE(monotonicBefore, uptime);
    EXPECT_LE(uptime, monotonicAfter);

    const double bootBefore = read(CLOCK_BOOTTIME);
    const double continuous = clock.continuous();
    const double bootAfter = read(CLOCK_BOOTTIME);
    EXPECT_LE(bootBefore, continuous);
    EXPECT_LE(continuous, bootAfter);

    const auto wallBefore = system_clock::now();
    const auto now = clock.now();
    const auto wallAfter = system_clock::now();
    EXPECT_LE(wallBefore, now);
    EXPECT_LE(now, wallAfter);
}

TEST(FakeClock, AdvanceMovesAllThreeClocksAndSettersMoveOne) {
    FakeClock clock;
    EXPECT_EQ(clock.uptime(), 1000.0);
    EXPECT_EQ(clock.continuous(), 1000.0);
    EXPECT_EQ(unixSeconds(clock.now()), 1'700'000'000.0);

    clock.advance(2.5);
    EXPECT_EQ(clock.uptime(), 1002.5);
    EXPECT_EQ(clock.continuous(), 1002.5);
    EXPECT_EQ(clock.now().time_since_epoch(), seconds(1'700'000'002) + milliseconds(500));

    // The machine slept an hour: only the continuous and wall clocks saw it.
    clock.setContinuous(clock.continuous() + 3600);
    clock.setNow(clock.now() + hours(1));
    EXPECT_EQ(clock.uptime(), 1002.5);
    EXPECT_EQ(clock.continuous(), 4602.5);
    EXPECT_EQ(clock.now().time_since_epoch(), seconds(1'700'003'602) + milliseconds(500));

    // advanceTo lands exactly on the uptime asked for, even where adding the difference would
    // round, and moves the other clocks by the same amount.
    FakeClock odd(0.1, 0.1, Clock::Date());
    odd.advanceTo(0.3);
    EXPECT_EQ(odd.uptime(), 0.3);
    EXPECT_NEAR(odd.continuous(), 0.3, 1e-15);
    EXPECT_EQ(odd.now().time_since_epoch(), milliseconds(200));

    clock.setUptime(5.0);
    EXPECT_EQ(clock.uptime(), 5.0);
    EXPECT_EQ(clock.continuous(), 4602.5);
}

TEST(FakeClock, IsSafeToAdvanceFromSeveralThreads) {
    FakeClock clock;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&clock] {
            for (int i = 0; i < 1000; ++i) {
                clock.advance(0.5);
                (void)clock.now();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(clock.uptime(), 3000.0);
    EXPECT_EQ(clock.continuous(), 3000.0);
    EXPECT_EQ(clock.now().time_since_epoch(), seconds(1'700'002'000));
}

TEST(FakeClockDeathTest, TimeNeverRunsBackwards) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (double bad : {-1.0, std::nan(""), std::numeric_limits<double>::infinity(), 2e9}) {
        EXPECT_DEATH(FakeClock().advance(bad), "FakeClock: advance needs") << bad;
    }
    EXPECT_DEATH(FakeClock().advanceTo(999.0), "FakeClock: advanceTo needs");
}

TEST(Epochs, NamedEpochsStartWhereTheyShould) {
    const Clock::Date referenceDate = sys_days{year{2001} / January / 1};
    EXPECT_EQ(referenceDateSeconds(referenceDate), 0.0);
    EXPECT_EQ(unixSeconds(referenceDate), 978'307'200.0);
    EXPECT_EQ(unixSeconds(Clock::Date()), 0.0);
    EXPECT_EQ(referenceDateSeconds(Clock::Date()), -978'307'200.0);
    EXPECT_EQ(dateFromReferenceSeconds(0.0), referenceDate);
    EXPECT_EQ(dateFromUnixSeconds(978'307'200.0), referenceDate);
    EXPECT_EQ(dateFromReferenceSeconds(86'400.5), referenceDate + days(1) + milliseconds(500));
}

TEST(Epochs, DatesKeepTheFractionToTheNanosecond) {
    struct Case {
        double seconds;
        nanoseconds sinceUnixForReference;  // the date `dateFromReferenceSeconds` must make
    };
    const nanoseconds referenceOffset = seconds(978'307'200);
    const std::vector<Case> cases = {
        {0.1, referenceOffset + nanoseconds(100'000'000)},
        {-0.1, referenceOffset - nanoseconds(100'000'000)},
        {1.000000001, referenceOffset + nanoseconds(1'000'000'001)},
        {-1.000000001, referenceOffset - nanoseconds(1'000'000'001)},
        {123'456'789.5, referenceOffset + seconds(123'456'789) + milliseconds(500)},
        {-978'307'200.25, -milliseconds(250)},
        {-1'500'000'000.75, referenceOffset - seconds(1'500'000'000) - milliseconds(750)},
    };
    for (const Case& c : cases) {
        const auto fromReference = dateFromReferenceSeconds(c.seconds);
        ASSERT_TRUE(fromReference) << c.seconds;
        EXPECT_EQ(fromReference->time_since_epoch(), c.sinceUnixForReference) << c.seconds;
        const auto fromUnix = dateFromUnixSeconds(c.seconds);
        ASSERT_TRUE(fromUnix) << c.seconds;
        EXPECT_EQ(*fromReference - *fromUnix, referenceOffset) << c.seconds;
    }
    // Dates before an epoch read as negative seconds, rounded as their positive mirrors are.
    EXPECT_EQ(unixSeconds(Clock::Date(nanoseconds(-1))), -1e-9);
    EXPECT_EQ(unixSeconds(Clock::Date(nanoseconds(-1'500'000'000))), -1.5);
}

TEST(Epochs, SecondsSurviveTheTripThroughADateExactly) {
    // Numbers as records hold them: wall times with milli- or microseconds, small offsets with
    // nanoseconds, on both sides of each epoch.
    for (double seconds : {0.0, 0.1, -0.1, 0.3, 1.000000001, -1.000000001, 59.999999999, 86'399.123456789,
                           123'456'789.123456789, 756'864'000.987, 1'700'000'000.123, 1'733'000'000.000123,
                           -978'307'200.25, -1'500'000'000.75, 4'102'444'800.999}) {
        const auto fromReference = dateFromReferenceSeconds(seconds);
        ASSERT_TRUE(fromReference) << seconds;
        EXPECT_EQ(referenceDateSeconds(*fromReference), seconds) << std::setprecision(17) << seconds;
        const auto fromUnix = dateFromUnixSeconds(seconds);
        ASSERT_TRUE(fromUnix) << seconds;
        EXPECT_EQ(unixSeconds(*fromUnix), seconds) << std::setprecision(17) << seconds;
    }
}

TEST(Epochs, SecondsOutsideTheDateRangeMakeNoDate) {
    const double inf = std::numeric_limits<double>::infinity();
    for (double bad : {std::nan(""), inf, -inf, 1e300, -1e300, 9.3e9}) {
        EXPECT_FALSE(dateFromUnixSeconds(bad)) << bad;
        EXPECT_FALSE(dateFromReferenceSeconds(bad)) << bad;
    }
    // The range belongs to the date, not to the number: 8.3e9 s after 2001 lies beyond 2262,
    // while the same number after 1970 does not.
    EXPECT_TRUE(dateFromUnixSeconds(8.3e9));
    EXPECT_FALSE(dateFromReferenceSeconds(8.3e9));
    EXPECT_TRUE(dateFromReferenceSeconds(-9.3e9));
    EXPECT_FALSE(dateFromUnixSeconds(-9.3e9));
}

}  // namespace
}  // namespace clock_tests
}  // namespace burlix
