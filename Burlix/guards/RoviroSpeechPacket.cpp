#include "Burlix/guards/RoviroSpeechPacket.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "Platform/Json.h"
#include "Platform/Uuid.h"

namespace burlix {

namespace {

// An unsigned 64-bit integer: a non-negative integral number (5 or 5.0), never a Boolean.
std::optional<std::uint64_t> unsignedValue(const json::Value& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number < 0) return std::nullopt;
        return static_cast<std::uint64_t>(number);
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (!std::isfinite(number) || number < 0 || number != std::floor(number) || number >= 0x1p64) return std::nullopt;
        return static_cast<std::uint64_t>(number);
    }
    return std::nullopt;
}

std::optional<json::Value> object(std::string_view data) {
    auto value = json::parse(data);
    if (!value || !value->is_object()) return std::nullopt;
    return std::move(*value);
}

bool observedWithin(const std::optional<double>& observed, double uptime) {
    return std::isfinite(*observed) && *observed >= 0 && *observed <= uptime + 0.1;
}

std::optional<RoviroSpeechPacket::VoiceActivity> decodeVoice(const json::Value& value, bool& ok) {
    ok = false;
    if (!value.is_object()) return std::nullopt;
    auto available = json::requireBool(value, "available");
    auto active = json::optionalBool(value, "active");
    auto observed = json::optionalDouble(value, "observed_uptime_seconds");
    if (!available || !active || !observed) return std::nullopt;
    ok = true;
    return RoviroSpeechPacket::VoiceActivity{*available, *active, *observed};
}

}  // namespace

std::optional<RoviroSpeechPacket> RoviroSpeechPacket::parse(std::string_view data, std::int32_t peerPID, double now) {
    if (data.size() > maximumBytes) return std::nullopt;
    auto document = object(data);
    if (!document) return std::nullopt;
    const json::Value& value = *document;

    auto schema = json::requireInt(value, "schema_version");
    auto producer = json::requireString(value, "producer_id");
    auto pid = json::requireInt(value, "pid");
    auto uptime = json::requireDouble(value, "uptime_seconds");
    auto idle = json::optionalDouble(value, "speech_idle_seconds");
    if (!schema || !producer || !pid || !uptime || !idle) return std::nullopt;
    auto sequenceKey = value.find("sequence");
    if (sequenceKey == value.end()) return std::nullopt;
    auto sequence = unsignedValue(*sequenceKey);
    if (!sequence) return std::nullopt;

    RoviroSpeechPacket packet;
    packet.schemaVersion = *schema;
    packet.producerID = *producer;
    if (*pid < std::numeric_limits<std::int32_t>::min() || *pid > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    packet.pid = static_cast<std::int32_t>(*pid);
    packet.sequence = *sequence;
    packet.uptimeSeconds = *uptime;
    packet.speechIdleSeconds = *idle;
    if (auto voice = value.find("voice_activity"); voice != value.end() && !voice->is_null()) {
        bool ok = false;
        packet.voiceActivity = decodeVoice(*voice, ok);
        if (!ok) return std::nullopt;
    }

    if (packet.schemaVersion != 1 || !Uuid::parse(packet.producerID)) return std::nullopt;
    if (packet.pid <= 0 || packet.pid != peerPID) return std::nullopt;
    const double packetUptime = packet.uptimeSeconds;
    if (!std::isfinite(packetUptime) || packetUptime < 0 || packetUptime > now + 0.1 ||
        !(now - packetUptime <= maximumAgeSeconds)) {
        return std::nullopt;
    }
    if (packet.speechIdleSeconds && !(std::isfinite(*packet.speechIdleSeconds) && *packet.speechIdleSeconds >= 0)) {
        return std::nullopt;
    }
    if (const auto& voice = packet.voiceActivity) {
        if (voice->available) {
            if (!voice->active || !voice->observedUptimeSeconds) return std::nullopt;
            if (!observedWithin(voice->observedUptimeSeconds, packetUptime)) return std::nullopt;
        } else if (voice->observedUptimeSeconds && !observedWithin(voice->observedUptimeSeconds, packetUptime)) {
            return std::nullopt;
        }
    }
    return packet;
}

std::optional<RoviroMeetingPacket> RoviroMeetingPacket::parse(std::string_view data, double wallNow) {
    if (data.size() > maximumBytes) return std::nullopt;
    auto document = object(data);
    if (!document) return std::nullopt;
    const json::Value& value = *document;
    auto schema = json::requireInt(value, "schema_version");
    auto observed = json::requireDouble(value, "observed_at");
    auto active = json::requireBool(value, "active");
    auto reason = json::optionalString(value, "inactive_reason");
    if (!schema || !observed || !active || !reason) return std::nullopt;
    if (*schema != 1 || !std::isfinite(*observed)) return std::nullopt;
    if (!(*observed <= wallNow + 1) || !(wallNow - *observed <= 10)) return std::nullopt;
    return RoviroMeetingPacket{*schema, *observed, *active, *reason};
}

}  // namespace burlix
