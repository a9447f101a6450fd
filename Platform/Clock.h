#pragma once
// The program's three clocks behind one injectable interface, and the two epochs dates are
// written in.
//
// - uptime: seconds on CLOCK_MONOTONIC. It stops while the machine sleeps. Deadlines, backoffs,
//   audio and detection times and every wire field called "uptime" use it.
// - continuous: seconds on CLOCK_BOOTTIME. It runs on while the machine sleeps, for deadlines
//   that must count sleep as well.
// - now: the wall clock, which may jump when the user or NTP sets it.
//
// Code that reads time takes a `const Clock&` (usually defaulting to `Clock::system()`), so that
// tests can hand it a `FakeClock` and never wait for real time to pass.
#include <chrono>
#include <mutex>
#include <optional>

namespace burlix {

class Clock {
public:
    using Date = std::chrono::system_clock::time_point;

    virtual ~Clock() = default;

    // Seconds on the monotonic clock that stops during sleep.
    virtual double uptime() const = 0;
    // Seconds on the monotonic clock that keeps counting during sleep.
    virtual double continuous() const = 0;
    // The wall clock.
    virtual Date now() const = 0;

    // The process-wide real clock. Safe from any thread; never destroyed.
    static const Clock& system();
};

// The real clocks. Stateless; every instance reads the same system clocks.
class SystemClock final : public Clock {
public:
    double uptime() const override;
    double continuous() const override;
    Date now() const override;
};

// A clock for tests that moves only when told to. All three clocks start at fixed values and
// `advance` moves them together; the setters move one alone (a wall-clock jump, or the
// continuous clock gaining the time the machine slept). Every member is safe from any thread.
class FakeClock final : public Clock {
public:
    // Starts at uptime 1000 s, continuous 1000 s and a fixed wall date (2023-11-14 22:13:20 UTC),
    // none of them zero so that "no time yet" bugs stay visible.
    FakeClock();
    FakeClock(double uptimeSeconds, double continuousSeconds, Date wallDate);

    double uptime() const override;
    double continuous() const override;
    Date now() const override;

    // Moves all three clocks forward by `seconds`. Needs 0 <= `seconds` <= 1e9 (time that runs
    // backwards is a test bug): anything else, NaN included, aborts with a message.
    void advance(double seconds);
    // Moves all three clocks forward by the same amount so that uptime reads exactly
    // `uptimeSeconds` (no rounding from adding a difference). Needs a target at or after the
    // current uptime, within 1e9 s of it; anything else aborts with a message.
    void advanceTo(double uptimeSeconds);
    // Setting a clock moves only that clock. Tests keep uptime and continuous from going back,
    // as the real ones never do; the wall clock may be set anywhere.
    void setUptime(double seconds);
    void setContinuous(double seconds);
    void setNow(Date wallDate);

private:
    mutable std::mutex mutex_;
    double uptime_;                       // guarded by mutex_
    double continuous_;                   // guarded by mutex_
    std::chrono::nanoseconds sinceUnix_;  // wall date, guarded by mutex_
};

// Dates as seconds since an epoch, for JSON, logs and wire formats. Each epoch has one pair of
// helpers named after it. The fractional part is kept to the nanosecond (the resolution of
// `Clock::Date`): a number of seconds turned into a date and back comes out unchanged.
//
// A date can only be made from a finite number of seconds that lands between the years 1677 and
// 2262 (the range of `Clock::Date`); anything else makes no date, and callers decoding untrusted
// input treat that as a malformed value.

// Seconds since 2001-01-01 00:00:00 UTC: the default encoding of dates in stored JSON records.
double referenceDateSeconds(Clock::Date date);
std::optional<Clock::Date> dateFromReferenceSeconds(double seconds);

// Seconds since 1970-01-01 00:00:00 UTC.
double unixSeconds(Clock::Date date);
std::optional<Clock::Date> dateFromUnixSeconds(double seconds);

}  // namespace burlix
