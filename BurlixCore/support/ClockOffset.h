#pragma once
// ClockOffset: how the program writes instants that other machines compare with their own clocks
// (clip audio times, trigger-log lines).
#include <chrono>
#include <string>

namespace burlix::ClockOffset {

// ISO 8601 internet date-time in UTC with milliseconds: "2026-12-12T04:25:07.123Z".
std::string timestamp(std::chrono::system_clock::time_point date);

}  // namespace burlix::ClockOffset
