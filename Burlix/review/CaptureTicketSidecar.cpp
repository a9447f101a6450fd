// The card, action and detection fields that the capture tickets' journals write into a clip's
// sidecar. A single clip keeps its detection's "card" and "detection" at the top level; a counted
// sequence clip keeps them inside that detection's call of "sequence" → "calls". Versions make
// replays arrive in any order without an older state overwriting a newer one.
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "Burlix/clips/ClipFileLock.h"
#include "Burlix/persistence/SidecarStore.h"
#include "Burlix/review/CaptureTicket.h"
#include "Burlix/review/FalsePositiveLog.h"
#include "BurlixCore/clips/CaptureLayout.h"

namespace burlix::DetectionHistory {

namespace fs = std::filesystem;

namespace {

std::optional<Uuid> uuidAt(const json::Value& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return Uuid::parse(found->get<std::string>());
}

std::optional<std::int64_t> integerAt(const json::Value& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    auto value = json::asInt(*found);
    if (!value) return std::nullopt;
    return *value;
}

// "sequence" → "calls" when "sequence" is an object and "calls" an array of objects.
const json::Value* callsOf(const json::Value& sidecar) {
    auto sequence = sidecar.find("sequence");
    if (sequence == sidecar.end() || !sequence->is_object()) return nullptr;
    auto calls = sequence->find("calls");
    if (calls == sequence->end() || !calls->is_array()) return nullptr;
    for (const auto& call : *calls) {
        if (!call.is_object()) return nullptr;
    }
    return &*calls;
}

// An object's version: its "journalVersion" when a number, else minus infinity.
double versionOf(const json::Value& object) {
    auto found = object.find("journalVersion");
    if (found == object.end() || !found->is_number()) return -std::numeric_limits<double>::infinity();
    return found->get<double>();
}

bool namesIntent(const json::Value& object, const Uuid& intent) {
    auto found = object.find("journalIntentID");
    return found != object.end() && found->is_string() && found->get<std::string>() == intent.uuidString();
}

void recordDigest(json::Value& sidecar, const std::optional<std::int64_t>& position) {
    FalsePositiveLog::recordMetadataDigest(position ? "sequence" : "card", sidecar);
}

}  // namespace

CaptureTicket::Place CaptureTicket::cardPosition(const json::Value& sidecar, const Uuid& detectionID,
                                                 std::optional<std::int64_t> explicitPosition) {
    if (explicitPosition) return Place{true, explicitPosition};
    const std::optional<Uuid> top = uuidAt(sidecar, "detectionID");
    if (top == detectionID) return Place{true, std::nullopt};
    const json::Value* calls = callsOf(sidecar);
    if (calls) {
        for (const auto& call : *calls) {
            if (uuidAt(call, "detectionID") != detectionID) continue;
            auto captured = call.find("captured");
            if (captured != call.end() && captured->is_boolean() && !captured->get<bool>()) return Place{};
            if (auto position = integerAt(call, "position")) return Place{true, position};
            return Place{};
        }
    }
    if (!top) return Place{!calls || calls->empty(), std::nullopt};
    return Place{};
}

std::optional<json::Value> CaptureTicket::card(const json::Value& sidecar, std::optional<std::int64_t> position) {
    if (!position) {
        auto found = sidecar.find("card");
        return found != sidecar.end() && found->is_object() ? *found : json::Value::object();
    }
    const json::Value* calls = callsOf(sidecar);
    if (!calls) return std::nullopt;
    for (const auto& call : *calls) {
        if (integerAt(call, "position") != position) continue;
        auto found = call.find("card");
        return found != call.end() && found->is_object() ? *found : json::Value::object();
    }
    return std::nullopt;
}

void CaptureTicket::set(std::string_view key, json::Value value, json::Value& sidecar,
                        std::optional<std::int64_t> position) {
    if (position && callsOf(sidecar)) {
        json::Value& calls = sidecar["sequence"]["calls"];
        for (auto& call : calls) {
            if (integerAt(call, "position") == position) {
                call[std::string(key)] = std::move(value);
                return;
            }
        }
    }
    sidecar[std::string(key)] = std::move(value);
}

json::Value CaptureTicket::actionRecord(std::string_view result, const std::optional<std::string>& utteranceID) {
    json::Value object = json::Value::object();
    object["result"] = std::string(result);
    if (utteranceID) {
        if (auto parsed = Uuid::parse(*utteranceID)) object["utteranceID"] = parsed->uuidString();
    }
    return object;
}

bool CaptureTicket::cardPatch(json::Value& sidecar, const JournalCard& stored, const Uuid& intent) {
    const Place place = cardPosition(sidecar, stored.detectionID, stored.sequencePosition);
    if (!place.ready) return false;
    auto current = card(sidecar, place.position);
    if (!current) return false;
    if (versionOf(*current) > stored.version || namesIntent(*current, intent)) return true;
    json::Value next = stored.offered ? json::Value::object() : *current;
    next["offered"] = stored.offered;
    next["journalVersion"] = stored.version;
    next["journalIntentID"] = intent.uuidString();
    set("card", std::move(next), sidecar, place.position);
    recordDigest(sidecar, place.position);
    return true;
}

bool CaptureTicket::reasonPatch(json::Value& sidecar, const JournalCard& stored, const std::string& reason) {
    const Place place = cardPosition(sidecar, stored.detectionID, stored.sequencePosition);
    if (!place.ready) return false;
    auto current = card(sidecar, place.position);
    if (!current) return false;
    if (versionOf(*current) > stored.version) return false;
    json::Value next = *current;
    next["offered"] = stored.offered;
    next["journalVersion"] = stored.version;
    if (!stored.offered) next["reason"] = reason;
    set("card", std::move(next), sidecar, place.position);
    recordDigest(sidecar, place.position);
    return true;
}

void CaptureTicket::actionPatch(json::Value& sidecar, const JournalAction& stored, const Uuid& intent) {
    std::optional<std::string> utterance;
    if (stored.utteranceID) utterance = stored.utteranceID->uuidString();
    sidecar["action"] = actionRecord(stored.result, utterance);
    sidecar["actionIntentID"] = intent.uuidString();
}

bool CaptureTicket::detectionPatch(json::Value& sidecar, const Uuid& detectionID, const Record& record,
                                   double version, const Uuid& intent) {
    const Place place = cardPosition(sidecar, detectionID, std::nullopt);
    if (!place.ready) return false;
    json::Value current = json::Value::object();
    bool inCall = false;
    if (place.position) {
        if (const json::Value* calls = callsOf(sidecar)) {
            for (const auto& call : *calls) {
                if (integerAt(call, "position") != place.position) continue;
                inCall = true;
                auto found = call.find("detection");
                if (found != call.end() && found->is_object()) current = *found;
                break;
            }
        }
    }
    if (!inCall) {
        auto found = sidecar.find("detection");
        if (found != sidecar.end() && found->is_object()) current = *found;
    }
    if (versionOf(current) > version || namesIntent(current, intent)) return true;
    json::Value next = json::Value::object();
    next["id"] = detectionID.uuidString();
    next["outcome"] = record.outcome;
    next["detectedAtSeconds"] = record.detectedAtSeconds.value_or(unixSeconds(record.detectedAt));
    next["journalVersion"] = version;
    next["journalIntentID"] = intent.uuidString();
    if (record.reason) next["reason"] = *record.reason;
    if (record.mouseIdleSeconds) next["mouseIdleSeconds"] = *record.mouseIdleSeconds;
    set("detection", std::move(next), sidecar, place.position);
    if (place.position) FalsePositiveLog::recordMetadataDigest("sequence", sidecar);
    return true;
}

void CaptureTicket::enrichCardReason(const JournalCard& stored, const std::optional<std::string>& reason,
                                     const Clip& clip) {
    if (!reason) return;
    (void)ClipFileLock::withCurrent(clip.audioURL, [&](const fs::path& current) {
        const fs::path sidecar = current == clip.audioURL ? clip.metadataURL : CaptureLayout::metadataURL(current);
        return SidecarStore::update(sidecar, true, [&](json::Value& object) { reasonPatch(object, stored, *reason); });
    });
}

bool CaptureTicket::applyJournalDetection(const Uuid& id, const Record& record, double version, const fs::path& clip) {
    if (!record.detectionID) return false;
    auto placed = ClipFileLock::withCurrent(clip, [&](const fs::path& current) {
        bool wasPlaced = false;
        const bool updated = SidecarStore::update(CaptureLayout::metadataURL(current), true, [&](json::Value& sidecar) {
            wasPlaced = detectionPatch(sidecar, *record.detectionID, record, version, id);
        });
        return updated && wasPlaced;
    });
    return placed.value_or(false);
}

}  // namespace burlix::DetectionHistory
