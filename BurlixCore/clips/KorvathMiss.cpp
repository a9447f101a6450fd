#include "BurlixCore/clips/KorvathMiss.h"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/printf.h>
#include <nlohmann/json.hpp>

#include "BurlixCore/support/FieldDecoder.h"

namespace burlix {

namespace {

constexpr int windowMilliseconds = 100;

std::string f1(float value) { return fmt::sprintf("%.1f", static_cast<double>(value)); }

}  // namespace

std::optional<KorvathMiss> KorvathMiss::explain(std::span<const PopAnalysisFrame> frames, float sensitivity) {
    std::optional<float> near;
    const PopAnalysisFrame* best = nullptr;
    for (const auto& frame : frames) {
        if (!frame.matchDistance) continue;
        const float distance = *frame.matchDistance;
        if (std::fabs(frame.timeSeconds) <= windowSeconds && (!near || distance < *near)) near = distance;
        if (!best || distance < *best->matchDistance) best = &frame;  // strict: the earlier frame wins a tie
    }
    if (near && sensitivity > *near) return std::nullopt;

    KorvathMiss miss;
    miss.sensitivity = sensitivity;
    miss.nearDistance = near;
    if (best) {
        miss.bestDistance = best->matchDistance;
        // llround, not a cast: a decoded time may be far outside any clip.
        miss.bestOffsetMs = std::llround(best->timeSeconds * 1000);
    }
    if (best && *best->matchDistance < sensitivity) {
        const std::int64_t offset = *miss.bestOffsetMs;
        const std::int64_t distanceMs = offset < 0 ? -offset : offset;
        miss.reason = "matchedElsewhere";
        miss.detail = fmt::format("Korvath matched ({} < {}) {} ms {} Roviro's trigger, outside its {} ms window",
                                  f1(*miss.bestDistance), f1(sensitivity), distanceMs, offset < 0 ? "before" : "after",
                                  windowMilliseconds);
        miss.summary = fmt::format("Korvath matched {} ms off", distanceMs);
    } else if (!near) {
        miss.reason = "noMatch";
        miss.detail = fmt::format("Korvath had nothing to compare within {} ms of the trigger", windowMilliseconds);
        miss.summary = "Korvath: no match";
    } else {
        miss.reason = "tooDifferent";
        miss.detail = fmt::format("Korvath's closest match near the trigger was {}, over its {} sensitivity (lower is closer)",
                                  f1(*near), f1(sensitivity));
        miss.summary = fmt::format("Korvath {} > {}", f1(*near), f1(sensitivity));
    }
    return miss;
}

json::Value KorvathMiss::toJSON() const {
    json::Value object = json::Value::object();
    object["reason"] = reason;
    object["detail"] = detail;
    object["summary"] = summary;
    object["sensitivity"] = json::floatValue(sensitivity);
    if (nearDistance) object["nearDistance"] = json::floatValue(*nearDistance);
    if (bestDistance) object["bestDistance"] = json::floatValue(*bestDistance);
    if (bestOffsetMs) object["bestOffsetMs"] = *bestOffsetMs;
    return object;
}

std::expected<KorvathMiss, json::DecodeError> KorvathMiss::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    KorvathMiss miss;
    miss.reason = take(json::requireString(value, "reason"));
    miss.detail = take(json::requireString(value, "detail"));
    miss.summary = take(json::requireString(value, "summary"));
    miss.sensitivity = take(json::requireFloat(value, "sensitivity"));
    miss.nearDistance = take(json::optionalFloat(value, "nearDistance"));
    miss.bestDistance = take(json::optionalFloat(value, "bestDistance"));
    miss.bestOffsetMs = take(json::optionalInt(value, "bestOffsetMs"));
    if (take.failed()) return std::unexpected(take.error());
    return miss;
}

}  // namespace burlix
