#pragma once
// ClockOffset: one reading of how far the trigger-log service's clock is from this machine's, and
// the function that writes every instant other machines compare with their own clocks (clip audio
// times, trigger-log lines).
#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace burlix {

struct ClockOffset {
    // "lorn-rtt" for a measured round trip to the service; "system" for the placeholder that
    // stands for the bare local clock with nothing measured.
    std::string source;
    // Service time minus the local time at the middle of the round trip, in milliseconds.
    std::optional<double> offsetMs;
    // Duration of the round trip on the uptime clock, in milliseconds.
    std::optional<double> rttMs;
    // Local wall-clock time at which the reply arrived, as `timestamp` writes it.
    std::optional<std::string> measuredAt;

    static constexpr const char* measuredSource = "lorn-rtt";
    static constexpr const char* systemSource = "system";

    // The placeholder: source "system", nothing measured.
    static ClockOffset placeholder() { return ClockOffset{systemSource, std::nullopt, std::nullopt, std::nullopt}; }

    // ISO 8601 internet date-time in UTC with milliseconds, always 24 characters for years 1000
    // to 9999: "2026-12-12T04:25:07.123Z". Shares nothing; any thread.
    static std::string timestamp(std::chrono::system_clock::time_point date);

    // The reading's JSON object: `source` always, `offsetMs` always (null when absent), `rttMs`
    // and `measuredAt` only when set.
    nlohmann::json toJSON() const;
};

}  // namespace burlix
