#include "Platform/Clock.h"

#include <time.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace burlix {
namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
// 2001-01-01 00:00:00 UTC as seconds since 1970.
constexpr std::int64_t kReferenceDateUnixSeconds = 978'307'200;
// The fake wall clock's starting point (2023-11-14 22:13:20 UTC).
constexpr std::int64_t kFakeStartUnixSeconds = 1'700'000'000;

double readClock(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Whole seconds and the fraction are kept apart, with the same sign, so that the only rounding
// is their final addition and a negative time rounds exactly as its positive mirror does.
// Converting the 64-bit nanosecond count at once would round twice.
double secondsSince(Clock::Date date, std::int64_t epochUnixSeconds) {
    const std::int64_t count = std::chrono::duration_cast<std::chrono::nanoseconds>(date.time_since_epoch()).count();
    std::int64_t whole = count / kNanosecondsPerSecond - epochUnixSeconds;
    std::int64_t fraction = count % kNanosecondsPerSecond;  // the sign of `count`
    if (whole > 0 && fraction < 0) {
        whole -= 1;
        fraction += kNanosecondsPerSecond;
    } else if (whole < 0 && fraction > 0) {
        whole += 1;
        fraction -= kNanosecondsPerSecond;
    }
    return static_cast<double>(whole) + static_cast<double>(fraction) / 1e9;
}

std::optional<Clock::Date> dateSince(double seconds, std::int64_t epochUnixSeconds) {
    if (!std::isfinite(seconds)) return std::nullopt;
    const double wholeSeconds = std::trunc(seconds);
    // Beyond this the nanosecond count cannot hold the date; the exact check follows.
    if (std::fabs(wholeSeconds) > 1e10) return std::nullopt;
    // Exact: `seconds` and its integral part share their exponent range.
    const double fraction = seconds - wholeSeconds;
    const auto fractionNanoseconds = static_cast<std::int64_t>(std::llround(fraction * 1e9));
    const std::int64_t whole = static_cast<std::int64_t>(wholeSeconds) + epochUnixSeconds;
    std::int64_t nanoseconds = 0;
    if (__builtin_mul_overflow(whole, kNanosecondsPerSecond, &nanoseconds) ||
        __builtin_add_overflow(nanoseconds, fractionNanoseconds, &nanoseconds)) {
        return std::nullopt;
    }
    return Clock::Date(std::chrono::duration_cast<Clock::Date::duration>(std::chrono::nanoseconds(nanoseconds)));
}

[[noreturn]] void fakeClockMisuse(const char* what, double seconds) {
    std::fprintf(stderr, "FakeClock: %s (%g s)\n", what, seconds);
    std::abort();
}

}  // namespace

const Clock& Clock::system() {
    // Never destroyed: queue threads may still read the time while the process exits.
    static const SystemClock* const clock = new SystemClock;
    return *clock;
}

double SystemClock::uptime() const { return readClock(CLOCK_MONOTONIC); }

double SystemClock::continuous() const { return readClock(CLOCK_BOOTTIME); }

Clock::Date SystemClock::now() const { return std::chrono::system_clock::now(); }

FakeClock::FakeClock()
    : FakeClock(1000.0, 1000.0, Date(std::chrono::seconds(kFakeStartUnixSeconds))) {}

FakeClock::FakeClock(double uptimeSeconds, double continuousSeconds, Date wallDate)
    : uptime_(uptimeSeconds),
      continuous_(continuousSeconds),
      sinceUnix_(std::chrono::duration_cast<std::chrono::nanoseconds>(wallDate.time_since_epoch())) {}

double FakeClock::uptime() const {
    std::lock_guard lock(mutex_);
    return uptime_;
}

double FakeClock::continuous() const {
    std::lock_guard lock(mutex_);
    return continuous_;
}

Clock::Date FakeClock::now() const {
    std::lock_guard lock(mutex_);
    return Date(std::chrono::duration_cast<Date::duration>(sinceUnix_));
}

void FakeClock::advance(double seconds) {
    // The upper bound keeps the nanosecond wall clock from overflowing.
    if (!(seconds >= 0 && seconds <= 1e9)) fakeClockMisuse("advance needs a time from 0 to 1e9 seconds", seconds);
    std::lock_guard lock(mutex_);
    uptime_ += seconds;
    continuous_ += seconds;
    sinceUnix_ += std::chrono::nanoseconds(std::llround(seconds * 1e9));
}

void FakeClock::advanceTo(double uptimeSeconds) {
    std::lock_guard lock(mutex_);
    const double seconds = uptimeSeconds - uptime_;
    if (!(seconds >= 0 && seconds <= 1e9)) {
        fakeClockMisuse("advanceTo needs an uptime from now to 1e9 seconds ahead", seconds);
    }
    uptime_ = uptimeSeconds;
    continuous_ += seconds;
    sinceUnix_ += std::chrono::nanoseconds(std::llround(seconds * 1e9));
}

void FakeClock::setUptime(double seconds) {
    std::lock_guard lock(mutex_);
    uptime_ = seconds;
}

void FakeClock::setContinuous(double seconds) {
    std::lock_guard lock(mutex_);
    continuous_ = seconds;
}

void FakeClock::setNow(Date wallDate) {
    std::lock_guard lock(mutex_);
    sinceUnix_ = std::chrono::duration_cast<std::chrono::nanoseconds>(wallDate.time_since_epoch());
}

double referenceDateSeconds(Clock::Date date) { return secondsSince(date, kReferenceDateUnixSeconds); }

std::optional<Clock::Date> dateFromReferenceSeconds(double seconds) {
    return dateSince(seconds, kReferenceDateUnixSeconds);
}

double unixSeconds(Clock::Date date) { return secondsSince(date, 0); }

std::optional<Clock::Date> dateFromUnixSeconds(double seconds) { return dateSince(seconds, 0); }

}  // namespace burlix
