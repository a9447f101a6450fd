#include "BurlixCore/telemetry/ClockReadings.h"

#include <algorithm>

namespace burlix {

namespace {

using Date = std::chrono::system_clock::time_point;

Date offsetBy(Date date, double seconds) {
    return date + std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds));
}

double secondsBetween(Date from, Date to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

ClockOffset ClockReadings::measure(Date server, Date sent, double elapsedSeconds) {
    const Date middle = offsetBy(sent, elapsedSeconds / 2);
    ClockOffset reading{ClockOffset::measuredSource, secondsBetween(middle, server) * 1000, elapsedSeconds * 1000,
                        ClockOffset::timestamp(offsetBy(sent, elapsedSeconds))};
    samples.push_back(reading);
    if (samples.size() > capacity) samples.erase(samples.begin(), samples.end() - capacity);
    return reading;
}

ClockOffset ClockReadings::median() const {
    if (samples.empty()) return ClockOffset::placeholder();
    std::vector<ClockOffset> sorted = samples;
    std::ranges::stable_sort(sorted, {}, [](const ClockOffset& reading) { return reading.offsetMs.value_or(0); });
    return sorted[sorted.size() / 2];
}

}  // namespace burlix
