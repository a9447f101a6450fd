#include "BurlixCore/recognizer/HarvestInfo.h"

#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <fmt/printf.h>
#include <nlohmann/json.hpp>

#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "BurlixCore/support/FieldDecoder.h"

namespace burlix {
namespace {

bool isKnownRecorder(std::string_view recorder) {
    return recorder == "background" || recorder == "speech" || recorder == "quiet";
}

std::expected<HarvestInfo::Label, json::DecodeError> decodeLabel(const json::Value& value, const std::string& path) {
    if (auto object = json::requireObject(value, path); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    HarvestInfo::Label label;
    label.label = take(json::requireString(value, "label"));
    label.probability = take(json::requireFloat(value, "probability"));
    if (take.failed()) return std::unexpected(take.error().under(path));
    return label;
}

constexpr std::string_view kSeparator = " · ";

// A whole number, halves away from zero, written without a sign for zero.
std::string roundedWhole(double value) { return fmt::format("{:.0f}", std::round(value) + 0.0); }

// x × 100 rounded, halves away from zero, and "%".
std::string pct(float fraction) { return roundedWhole(static_cast<double>(fraction) * 100) + "%"; }

std::string joinedParts(const std::vector<std::string>& parts, std::string_view separator) {
    std::string line;
    for (const auto& part : parts) {
        if (!line.empty()) line += separator;
        line += part;
    }
    return line;
}

}  // namespace

std::string HarvestInfo::summary() const {
    std::vector<std::string> parts;
    if (quietBoost) {
        const QuietHit& hit = *quietBoost;
        parts.push_back("Quiet ≥ " + pct(hit.cutoff));
        if (hit.band == QuietHit::Band::boosted) {
            if (hit.unboostedScore) parts.push_back("unboosted " + pct(*hit.unboostedScore));
            parts.push_back(fmt::sprintf("power %.0f +%.1f dB", hit.power, hit.boostDB));
        } else {
            parts.push_back(fmt::sprintf("power %.0f under gate %.0f", hit.power, hit.powerGate));
        }
        if (durationSeconds) parts.push_back(fmt::sprintf("%.1f s", *durationSeconds));
        return joinedParts(parts, kSeparator);
    }

    std::string head = recorder == "background" ? "Loud" : "Speech";
    if (minimumConfidence > 0) head += " ≥ " + pct(minimumConfidence);
    parts.push_back(std::move(head));

    std::vector<const Label*> admitted;
    for (const Label& entry : top) {
        if (CaptureNameAdmission::sound(entry.label)) admitted.push_back(&entry);
    }
    std::optional<std::string> triggerLabel;
    if (trigger && CaptureNameAdmission::sound(*trigger)) {
        triggerLabel = *trigger;
    } else if (!admitted.empty()) {
        triggerLabel = admitted.front()->label;
    }
    std::vector<std::string> others;
    for (const Label* entry : admitted) {
        if (entry->label != triggerLabel) others.push_back(entry->label + " " + pct(entry->probability));
    }
    if (!others.empty()) parts.push_back(joinedParts(others, ", "));
    parts.push_back("power " + roundedWhole(power));
    if (durationSeconds) parts.push_back(fmt::sprintf("%.1f s", *durationSeconds));
    return joinedParts(parts, kSeparator);
}

json::Value HarvestInfo::toJSON() const {
    json::Value object = json::Value::object();
    object["recorder"] = recorder;
    object["confidence"] = json::floatValue(confidence);
    object["minimumConfidence"] = json::floatValue(minimumConfidence);
    object["power"] = json::floatValue(power);
    object["minimumPower"] = json::floatValue(minimumPower);
    json::Value labels = json::Value::array();
    for (const auto& entry : top) {
        labels.push_back(json::Value{{"label", entry.label}, {"probability", json::floatValue(entry.probability)}});
    }
    object["top"] = std::move(labels);
    if (trigger) object["trigger"] = *trigger;
    if (durationSeconds) object["durationSeconds"] = *durationSeconds;
    if (bestOffsetSeconds) object["bestOffsetSeconds"] = *bestOffsetSeconds;
    if (quietBoost) object["quietBoost"] = quietBoost->toJSON();
    return object;
}

std::expected<HarvestInfo, json::DecodeError> HarvestInfo::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    HarvestInfo info;

    info.recorder = take(json::requireString(value, "recorder"));
    if (take.failed()) return std::unexpected(take.error());
    if (!isKnownRecorder(info.recorder)) return std::unexpected(json::DecodeError{"recorder", "unknown recorder"});

    if (const auto* entries = take(json::optionalArray(value, "top"))) {
        for (std::size_t i = 0; i < entries->size(); ++i) {
            auto entry = take(decodeLabel((*entries)[i], "top[" + std::to_string(i) + "]"));
            if (CaptureNameAdmission::sound(entry.label)) info.top.push_back(std::move(entry));
        }
    }
    info.confidence = take(json::requireFloat(value, "confidence"));
    info.minimumConfidence = take(json::requireFloat(value, "minimumConfidence"));
    info.power = take(json::requireFloat(value, "power"));
    info.minimumPower = take(json::requireFloat(value, "minimumPower"));
    info.trigger = take(json::optionalString(value, "trigger"));
    if (info.trigger && !CaptureNameAdmission::sound(*info.trigger)) info.trigger.reset();
    info.durationSeconds = take(json::optionalDouble(value, "durationSeconds"));
    info.bestOffsetSeconds = take(json::optionalDouble(value, "bestOffsetSeconds"));
    if (const auto* hit = take(json::optionalObjectMember(value, "quietBoost"))) {
        auto decoded = QuietHit::fromJSON(*hit);
        if (!decoded) {
            take.fail(decoded.error().under("quietBoost"));
        } else if (CaptureNameAdmission::sound(decoded->label)) {
            info.quietBoost = std::move(*decoded);
        }
    }
    if (take.failed()) return std::unexpected(take.error());
    return info;
}

}  // namespace burlix
