#include "BurlixCore/telemetry/TriggerLogEvent.h"

#include <array>
#include <cmath>
#include <algorithm>

#include <nlohmann/json.hpp>

#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "Platform/Json.h"
#include "Platform/Text.h"
#include "Platform/Uuid.h"

namespace burlix {

namespace {

using Json = nlohmann::json;

constexpr std::array kinds = {TriggerLogEvent::Kind::detection, TriggerLogEvent::Kind::warehouse,
                              TriggerLogEvent::Kind::shadow, TriggerLogEvent::Kind::verdict};
constexpr std::array outcomes = {TriggerLogEvent::Outcome::fired,      TriggerLogEvent::Outcome::blocked,
                                 TriggerLogEvent::Outcome::rejected,   TriggerLogEvent::Outcome::suppressed,
                                 TriggerLogEvent::Outcome::inactive,   TriggerLogEvent::Outcome::kept};

constexpr std::size_t timestampLength = 24;

const std::string* stringMember(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

std::optional<double> numberMember(const Json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number()) return std::nullopt;
    return found->get<double>();
}

const Json* objectMember(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found != object.end() && found->is_object() ? &*found : nullptr;
}

bool isDigest(const std::string& text) {
    return text.size() == 64 &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isTimestamp(const std::string& text) {
    return text.size() == timestampLength && text::parseISO8601(text, text::FractionalSeconds::included).has_value();
}

std::string lowercased(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

std::string_view rawValue(TriggerLogEvent::Kind value) {
    switch (value) {
        case TriggerLogEvent::Kind::detection: return "detection";
        case TriggerLogEvent::Kind::warehouse: return "warehouse";
        case TriggerLogEvent::Kind::shadow: return "shadow";
        case TriggerLogEvent::Kind::verdict: return "verdict";
    }
    return "detection";
}

std::string_view rawValue(TriggerLogEvent::Outcome value) {
    switch (value) {
        case TriggerLogEvent::Outcome::fired: return "fired";
        case TriggerLogEvent::Outcome::blocked: return "blocked";
        case TriggerLogEvent::Outcome::rejected: return "rejected";
        case TriggerLogEvent::Outcome::suppressed: return "suppressed";
        case TriggerLogEvent::Outcome::inactive: return "inactive";
        case TriggerLogEvent::Outcome::kept: return "kept";
    }
    return "suppressed";
}

template <>
std::span<const TriggerLogEvent::Kind> allCases<TriggerLogEvent::Kind>() {
    return kinds;
}
template <>
std::span<const TriggerLogEvent::Outcome> allCases<TriggerLogEvent::Outcome>() {
    return outcomes;
}
template <>
std::optional<TriggerLogEvent::Kind> fromRawValue<TriggerLogEvent::Kind>(std::string_view text) {
    return findRawValue<TriggerLogEvent::Kind>(text);
}
template <>
std::optional<TriggerLogEvent::Outcome> fromRawValue<TriggerLogEvent::Outcome>(std::string_view text) {
    return findRawValue<TriggerLogEvent::Outcome>(text);
}

const std::set<std::string, std::less<>>& TriggerLogEvent::transports() {
    static const std::set<std::string, std::less<>> names = {
        "built-in", "usb",  "bluetooth",   "bluetooth-le", "virtual", "aggregate", "airplay",
        "continuity", "hdmi", "displayport", "thunderbolt", "pci",    "firewire",  "unknown"};
    return names;
}

std::optional<std::string> TriggerLogEvent::admittedSound(std::string_view name) {
    std::string candidate(name);
    if (name == "speech-sample" || name == "speech-dropout") {
        candidate = "speech";
    } else {
        for (const std::string& suffix : ClipMetadataPrivacy::soundSuffixes) {
            if (suffix.empty() || !name.ends_with(suffix)) continue;
            candidate = std::string(name.substr(0, name.size() - suffix.size()));
            break;
        }
    }
    if (!CaptureNameAdmission::isToken(candidate, CaptureNameAdmission::soundTokenPattern)) return std::nullopt;
    return candidate;
}

std::optional<TriggerLogEvent::Outcome> TriggerLogEvent::outcomeFor(std::string_view historyOutcome) {
    struct Mapping {
        std::string_view text;
        Outcome outcome;
    };
    static constexpr Mapping mappings[] = {
        {"accepted", Outcome::fired},        {"acted", Outcome::fired},           {"fired", Outcome::fired},
        {"blocked", Outcome::blocked},       {"rejected", Outcome::rejected},     {"ignored", Outcome::suppressed},
        {"late", Outcome::suppressed},       {"late double", Outcome::suppressed}, {"failed", Outcome::suppressed},
        {"paused", Outcome::suppressed},     {"reported", Outcome::suppressed},  {"suppressed", Outcome::suppressed},
        {"inactive", Outcome::inactive},     {"kept", Outcome::kept},
    };
    for (const auto& mapping : mappings) {
        if (mapping.text == historyOutcome) return mapping.outcome;
    }
    return std::nullopt;
}

void TriggerLogEvent::apply(const Json* sidecar) {
    std::string transport = "unknown";
    if (sidecar != nullptr) {
        const std::string* sidecarNode = stringMember(*sidecar, "node");
        node = sidecarNode != nullptr ? std::optional<std::string>(*sidecarNode) : std::nullopt;
        if (const std::string* digest = stringMember(*sidecar, "audioSHA256"); digest != nullptr && isDigest(*digest)) {
            audioSHA256 = *digest;
        }
        if (const Json* device = objectMember(*sidecar, "inputDevice")) {
            if (const std::string* named = stringMember(*device, "transport")) transport = *named;
        }
    } else {
        node.reset();
    }
    if (!transports().contains(transport)) transport = "unknown";
    mic.transport = transport;
    if (model && !CaptureNameAdmission::model(*model)) model.reset();
}

std::optional<TriggerLogEvent> TriggerLogEvent::clip(const Json& sidecar) {
    const std::string* sidecarNode = stringMember(sidecar, "node");
    const std::string* detectionID = stringMember(sidecar, "detectionID");
    const std::string* audioOnset = stringMember(sidecar, "audioOnset");
    const std::string* audioStart = stringMember(sidecar, "audioStart");
    const std::string* audioEnd = stringMember(sidecar, "audioEnd");
    if (sidecarNode == nullptr || detectionID == nullptr || audioOnset == nullptr || audioStart == nullptr ||
        audioEnd == nullptr) {
        return std::nullopt;
    }
    const auto detection = Uuid::parse(*detectionID);
    if (!detection) return std::nullopt;
    const std::string* soundName = stringMember(sidecar, "sound");
    const auto sound = admittedSound(soundName != nullptr ? *soundName : "pop");
    if (!sound) return std::nullopt;

    const auto shadowMember = sidecar.find("shadowOnly");
    const bool shadowOnly = shadowMember != sidecar.end() && shadowMember->is_boolean() && shadowMember->get<bool>();
    const bool harvest = sidecar.contains("harvest");
    std::optional<Outcome> derived;
    if (const Json* detectionObject = objectMember(sidecar, "detection")) {
        if (const std::string* text = stringMember(*detectionObject, "outcome")) derived = outcomeFor(*text);
    }
    if (!derived) derived = harvest ? Outcome::kept : shadowOnly ? Outcome::inactive : Outcome::suppressed;

    const Json* recognition = objectMember(sidecar, "recognition");
    const double powerDBFS = numberMember(sidecar, "powerDBFS").value_or(-240);
    double confidence = 0;
    if (auto direct = numberMember(sidecar, "confidence")) confidence = *direct;
    else if (recognition != nullptr) confidence = numberMember(*recognition, "confidence").value_or(0);
    std::optional<double> power = recognition != nullptr ? numberMember(*recognition, "power") : std::nullopt;

    TriggerLogEvent event;
    event.node = *sidecarNode;
    event.id = lowercased(detection->uuidString());
    event.sound = *sound;
    event.kind = shadowOnly ? Kind::shadow : harvest ? Kind::warehouse : Kind::detection;
    event.outcome = *derived;
    event.onset = *audioOnset;
    event.start = *audioStart;
    event.end = *audioEnd;
    event.confidence = confidence;
    event.power = power.value_or(std::pow(10.0, powerDBFS / 20) * 32768);
    event.powerDBFS = powerDBFS;
    for (const char* key : {"shadowModel", "modelName", "model"}) {
        if (const std::string* name = stringMember(sidecar, key)) {
            event.model = *name;
            break;
        }
    }
    event.apply(&sidecar);
    return event;
}

std::expected<std::string, TriggerLogEvent::EncodeError> TriggerLogEvent::encoded() const {
    const auto admitted = admittedSound(sound);
    const bool valid = node && Uuid::parse(*node) && Uuid::parse(id) && admitted && *admitted == sound &&
                       isTimestamp(onset) && isTimestamp(start) && isTimestamp(end);
    if (!valid) return std::unexpected(EncodeError{EncodeError::Reason::invalidValue, {}});

    Json line = Json::object();
    if (audioSHA256) line["audioSHA256"] = *audioSHA256;
    if (clock) line["clock"] = clock->toJSON();
    line["confidence"] = confidence;
    line["end"] = end;
    line["id"] = id;
    line["kind"] = std::string(rawValue(kind));
    line["mic"] = Json{{"transport", mic.transport}};
    if (model) line["model"] = *model;
    line["node"] = *node;
    line["nodeKind"] = nodeKind;
    line["onset"] = onset;
    line["outcome"] = std::string(rawValue(outcome));
    line["power"] = power;
    line["powerDBFS"] = powerDBFS;
    line["sound"] = sound;
    line["start"] = start;
    if (tags) line["tags"] = *tags;
    line["v"] = v;
    auto written = json::compact(line);
    if (!written) {
        const auto reason = written.error().kind == json::WriteError::Kind::nonFiniteNumber
                                ? EncodeError::Reason::nonFiniteNumber
                                : EncodeError::Reason::invalidUTF8;
        return std::unexpected(EncodeError{reason, written.error().message});
    }
    return std::move(*written);
}

}  // namespace burlix
