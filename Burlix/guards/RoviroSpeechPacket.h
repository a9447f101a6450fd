#pragma once
// The two inputs of the context monitor, as they arrive on the wire:
// - `RoviroSpeechPacket`: one JSON object per line on the Quennivar dictation application's
//   activity socket (~/.local/share/quennivar/activity/events.sock).
// - `RoviroMeetingPacket`: the whole meeting-state file written by the quarnel meeting tool
//   (~/.local/state/quarnel.json).
// Keys not listed are ignored; a missing optional key and JSON null both read as absent. Parsing
// never throws: anything unusable makes no packet. Pure functions, any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace burlix {

struct RoviroSpeechPacket {
    struct VoiceActivity {
        bool available = false;                       // "available": the detector runs
        std::optional<bool> active;                   // "active": voice present now
        std::optional<double> observedUptimeSeconds;  // "observed_uptime_seconds"
        bool operator==(const VoiceActivity&) const = default;
    };

    // The longest line accepted, in bytes.
    static constexpr std::size_t maximumBytes = 16384;
    // How old (producer uptime against ours) a packet may be, in seconds.
    static constexpr double maximumAgeSeconds = 2.5;

    std::int64_t schemaVersion = 1;                // "schema_version": must be 1
    std::string producerID;                        // "producer_id": a UUID in its text form
    std::int32_t pid = 0;                          // "pid": positive, the socket peer's
    std::uint64_t sequence = 0;                    // "sequence"
    double uptimeSeconds = 0;                      // "uptime_seconds"
    std::optional<double> speechIdleSeconds;       // "speech_idle_seconds"
    std::optional<VoiceActivity> voiceActivity;    // "voice_activity"

    bool operator==(const RoviroSpeechPacket&) const = default;

    // The packet in `data` when it is at most 16384 bytes, decodes, and passes every check: schema
    // 1, a UUID producer, pid > 0 and equal to `peerPID`, 0 ≤ uptime ≤ now + 0.1 and at most 2.5 s
    // old, a finite non-negative idle time, and a voice activity whose observation time (required
    // when available, with an "active" value) is finite, ≥ 0 and ≤ uptime + 0.1.
    static std::optional<RoviroSpeechPacket> parse(std::string_view data, std::int32_t peerPID, double now);
};

struct RoviroMeetingPacket {
    // The largest meeting-state file read, in bytes.
    static constexpr std::size_t maximumBytes = 4096;

    std::int64_t schemaVersion = 1;             // "schema_version": must be 1
    double observedAt = 0;                      // "observed_at": wall clock, seconds since 1970
    bool active = false;                        // "active"
    std::optional<std::string> inactiveReason;  // "inactive_reason"

    bool operator==(const RoviroMeetingPacket&) const = default;

    // The packet in `data` when it is at most 4096 bytes, decodes, has schema 1 and an
    // observation time that is finite, at most 1 s ahead of `wallNow` and at most 10 s old.
    static std::optional<RoviroMeetingPacket> parse(std::string_view data, double wallNow);
};

}  // namespace burlix
