// The composition of a clip's embedded metadata: the allow-listed JSON comment and the flat
// `BURLIX_` comments, merged into the clip's other comments and passed through the comment gate.
#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "Burlix/audio/InputGateOffset.h"
#include "Burlix/clips/ClipMetadataSync.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/persistence/SidecarStore.h"
#include "Burlix/persistence/StrictJSON.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/Files.h"
#include "Platform/Json.h"
#include "Platform/Text.h"

namespace burlix::ClipMetadataSync {
namespace {

constexpr std::string_view jsonKey = "BURLIX_METADATA_JSON";
constexpr std::string_view detectorPrefix = "BURLIX_DETECTOR=";

// The key of a comment: the text before the first "=", upper-cased; the whole text without one.
std::string commentKey(std::string_view comment) { return text::asciiUppercased(comment.substr(0, comment.find('='))); }

const std::string* textMember(const json::Value& object, std::string_view key) {
    const json::Value* value = json::member(object, key);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

const json::Value* objectMember(const json::Value& object, std::string_view key) {
    const json::Value* value = json::member(object, key);
    return value && value->is_object() ? value : nullptr;
}

// The device object with its public `identity` and the `calibrationIdentity` of its name; the
// raw `uid` and `name` stay for the sanitising that follows to drop.
json::Value privateDeviceIdentity(const json::Value& device) {
    json::Value result = device;
    if (auto identity = deviceIdentity(device)) result["identity"] = *identity;
    if (const std::string* name = textMember(device, "name"); name && !name->empty()) {
        result["calibrationIdentity"] = InputGateOffset::nameIdentity(*name);
    }
    return result;
}

std::vector<std::string> tagNames(const json::Value& object) {
    std::vector<std::string> names;
    if (const json::Value* tags = json::member(object, "verdictTags"); tags && tags->is_array()) {
        for (const json::Value& tag : *tags) {
            if (tag.is_string()) names.push_back(tag.get<std::string>());
        }
    }
    return names;
}

// A sidecar read whole with a plain read (capped like every sidecar), parsed leniently; none
// unless it is an object.
std::optional<json::Value> readSidecar(const std::filesystem::path& clip) { return CaptureLayout::readSidecar(clip); }

// A JSON comment's value as a strict object: one object, no repeated key, bounded nesting.
std::optional<json::Value> strictObject(std::string_view comment) {
    const std::size_t equals = comment.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    auto object = StrictJSON::object(comment.substr(equals + 1));
    if (!object) return std::nullopt;
    return std::move(*object);
}

}  // namespace

const std::set<std::string>& primaryKeys() {
    static const std::set<std::string> keys = {"detectionID", "sound",     "sequence", "sequenceAction", "action",
                                               "card",        "detection", "shadow",   "shadowDouble",   "speechVeto",
                                               "extended",    "blocked",   "category", "roviroMiss",     "korvathMiss"};
    return keys;
}

const ClipMetadataPrivacy::Schema& schema() {
    static const ClipMetadataPrivacy::Schema embedded = ClipMetadataPrivacy::embeddedSchema(primaryKeys());
    return embedded;
}

const std::vector<std::string>& managedKeys() {
    static const std::vector<std::string> keys = {"BURLIX_METADATA_JSON",   "BURLIX_EMBED_VERSION",    "BURLIX_VERDICT_TAGS",
                                                  "BURLIX_SPEECH_DETECTED", "BURLIX_SEQUENCE_OUTCOME", "BURLIX_ACTION_RESULT",
                                                  "BURLIX_SOUND_AREAS",     "BURLIX_INPUT_DEVICE_KEY"};
    return keys;
}

std::optional<std::string> deviceIdentity(const json::Value& device) {
    if (const std::string* uid = textMember(device, "uid"); uid && !uid->empty()) return sha256(*uid);
    if (const std::string* identity = textMember(device, "identity")) return *identity;
    return std::nullopt;
}

json::Value filtered(const json::Value& sidecar, const std::optional<std::set<std::string>>& keys) {
    if (!sidecar.is_object()) return json::Value::object();
    json::Value copy = sidecar;
    if (const json::Value* device = objectMember(copy, "inputDevice")) copy["inputDevice"] = privateDeviceIdentity(*device);
    if (const json::Value* sibling = objectMember(copy, "siblingOf")) {
        if (const json::Value* device = objectMember(*sibling, "inputDevice")) {
            json::Value changed = *sibling;
            changed["inputDevice"] = privateDeviceIdentity(*device);
            copy["siblingOf"] = std::move(changed);
        }
    }
    if (const std::string* detector = textMember(copy, "detector")) copy["detector"] = ClipMetadataPrivacy::detector(*detector);
    if (!keys) return ClipMetadataPrivacy::sanitize(copy, ClipMetadataPrivacy::fields());
    ClipMetadataPrivacy::Schema chosen;
    for (const auto& [name, shape] : ClipMetadataPrivacy::fields()) {
        if (keys->contains(name) || name.starts_with("soundArea")) chosen.emplace(name, shape);
    }
    return ClipMetadataPrivacy::sanitize(copy, chosen);
}

json::Value speechDetected(const json::Value& sidecar, const std::vector<std::string>& tags) {
    json::Value evidence = json::Value::object();
    bool any = false;
    const auto note = [&](const char* key, bool value) {
        evidence[key] = value;
        any = any || value;
    };
    if (const std::string* transcript = textMember(sidecar, "transcript")) note("transcript", !text::isBlank(*transcript));
    note("speechTag", std::ranges::any_of(tags, [](const std::string& tag) { return tag == "Speech" || tag == "Voice"; }));
    if (const json::Value* veto = objectMember(sidecar, "speechVeto")) {
        if (const json::Value* vetoed = json::member(*veto, "vetoed"); vetoed && vetoed->is_boolean()) note("vetoed", vetoed->get<bool>());
    }
    const json::Value* blocked = objectMember(sidecar, "blocked");
    const std::string* category = textMember(sidecar, "category");
    if (blocked || category) {
        const std::string* blocker = blocked ? textMember(*blocked, "blocker") : nullptr;
        const std::string* blockedCategory = blocked ? textMember(*blocked, "category") : nullptr;
        note("model", (blocker && *blocker == "speech") || (blockedCategory && *blockedCategory == "speech") ||
                          (category && *category == "speech"));
    }
    evidence["any"] = any;
    return evidence;
}

json::Value embeddedObject(const json::Value& sidecar, const std::vector<std::string>& tags,
                           const std::optional<PrimaryLabels>& primary) {
    json::Value object = filtered(sidecar);
    object["verdictTags"] = ClipMetadataPrivacy::approved(tags);
    object["speechDetected"] = speechDetected(sidecar, tags);
    object["embedVersion"] = 1;
    if (primary) {
        const json::Value& primarySidecar = primary->sidecar ? *primary->sidecar : json::Value::object();
        json::Value labels = filtered(primarySidecar, primaryKeys());
        labels["verdictTags"] = ClipMetadataPrivacy::approved(primary->tags);
        labels["speechDetected"] = speechDetected(primarySidecar, primary->tags);
        object["primary"] = std::move(labels);
    }
    return object;
}

std::optional<PrimaryLabels> primaryLabels(const std::filesystem::path& clip, const json::Value* sidecar) {
    const std::filesystem::path siblings = clip.parent_path();
    if (siblings.filename() != "Siblings") return std::nullopt;
    std::optional<json::Value> read;
    if (!sidecar) {
        read = readSidecar(clip);
        if (!read) return std::nullopt;
        sidecar = &*read;
    }
    if (!sidecar->is_object()) return std::nullopt;
    const json::Value* siblingOf = objectMember(*sidecar, "siblingOf");
    if (!siblingOf) return std::nullopt;
    const std::string* name = textMember(*siblingOf, "clip");
    if (!name) return std::nullopt;
    if (name->find_first_of("/\\") != std::string::npos || *name == "." || *name == ".." ||
        !text::asciiLowercased(*name).ends_with(".flac")) {
        return std::nullopt;
    }
    const std::filesystem::path primaryClip = siblings.parent_path() / *name;
    auto primarySidecar = readSidecar(primaryClip);
    if (!primarySidecar) return std::nullopt;
    const std::string* expected = textMember(*siblingOf, "detectionID");
    const std::string* actual = textMember(*primarySidecar, "detectionID");
    if (expected && actual && text::asciiLowercased(*expected) != text::asciiLowercased(*actual)) return std::nullopt;
    PrimaryLabels labels;
    labels.sidecar = std::make_shared<const json::Value>(std::move(*primarySidecar));
    for (const FinderTags::Tag& tag : FinderTags::read(primaryClip)) labels.tags.push_back(tag.name);
    return labels;
}

std::expected<std::string, json::WriteError> json(const json::Value& value) { return json::compact(value); }

std::expected<std::vector<std::string>, json::WriteError> flatComments(const json::Value& object) {
    const json::Value o = ClipMetadataPrivacy::sanitize(object, schema());
    auto text = json(o);
    if (!text) return std::unexpected(text.error());
    std::vector<std::string> comments;
    comments.push_back("BURLIX_METADATA_JSON=" + *text);
    comments.push_back("BURLIX_EMBED_VERSION=1");
    if (const json::Value* device = objectMember(o, "inputDevice")) {
        if (const std::string* key = textMember(*device, "calibrationIdentity")) comments.push_back("BURLIX_INPUT_DEVICE_KEY=" + *key);
    }
    std::string tags;
    for (const std::string& tag : tagNames(o)) tags += (tags.empty() ? "" : ",") + tag;
    comments.push_back("BURLIX_VERDICT_TAGS=" + tags);
    const json::Value* speech = objectMember(o, "speechDetected");
    const json::Value* any = speech ? json::member(*speech, "any") : nullptr;
    comments.push_back(std::string("BURLIX_SPEECH_DETECTED=") + (any && any->is_boolean() && any->get<bool>() ? "yes" : "no"));
    if (const json::Value* sequence = objectMember(o, "sequence")) {
        if (const std::string* outcome = textMember(*sequence, "outcome")) comments.push_back("BURLIX_SEQUENCE_OUTCOME=" + *outcome);
    }
    if (const json::Value* action = objectMember(o, "action")) {
        if (const std::string* result = textMember(*action, "result")) comments.push_back("BURLIX_ACTION_RESULT=" + *result);
    }
    if (const json::Value* areas = json::member(o, "soundAreas")) {
        auto areasText = json::compact(*areas);
        if (!areasText) return std::unexpected(areasText.error());
        // Written as the system's plain writer writes JSON: "/" escaped.
        std::string escaped;
        for (char c : *areasText) {
            if (c == '/') escaped += '\\';
            escaped += c;
        }
        comments.push_back("BURLIX_SOUND_AREAS=" + escaped);
    }
    return comments;
}

std::expected<std::vector<std::string>, CompositionError> comments(const std::vector<std::string>& stored,
                                                                   const json::Value& object) {
    json::Value o = ClipMetadataPrivacy::sanitize(object, schema());
    json::Value device = objectMember(o, "inputDevice") ? o["inputDevice"] : json::Value::object();
    if (!json::member(device, "calibrationIdentity")) {
        // An older clip names its device only in its stored comments.
        if (auto identity = InputGateOffset::calibrationIdentity(stored)) {
            device["calibrationIdentity"] = *identity;
            o["inputDevice"] = std::move(device);
        }
    }
    std::vector<std::string> merged;
    const std::vector<std::string>& managed = managedKeys();
    for (const std::string& comment : stored) {
        const std::string key = commentKey(comment);
        if (std::ranges::find(managed, key) != managed.end()) continue;
        if (key == "BURLIX_DETECTOR") {
            const std::string value = comment.size() > detectorPrefix.size() ? comment.substr(detectorPrefix.size()) : "";
            merged.push_back(std::string(detectorPrefix) + ClipMetadataPrivacy::detector(value));
        } else {
            merged.push_back(comment);
        }
    }
    auto flat = flatComments(o);
    if (!flat) return std::unexpected(CompositionError(flat.error()));
    merged.insert(merged.end(), flat->begin(), flat->end());
    std::vector<std::string> kept = ClipMetadataPrivacy::gate(merged, schema()).kept;
    if (std::ranges::none_of(kept, [](const std::string& comment) { return commentKey(comment) == jsonKey; })) {
        return std::unexpected(CompositionError(PrivacyError::metadataRejected));
    }
    return kept;
}

std::vector<std::string> captureComments(const std::vector<std::string>& starting, const std::filesystem::path& clip,
                                         const json::Value& sidecar, const std::vector<std::string>& tags) {
    const std::optional<PrimaryLabels> primary = primaryLabels(clip, &sidecar);
    const json::Value object = embeddedObject(sidecar, tags, primary);
    auto composed = comments(starting, object);
    if (composed) return std::move(*composed);
    // A clip is better saved without its JSON comment than not at all.
    std::vector<std::string> rest;
    for (const std::string& comment : starting) {
        if (commentKey(comment) != jsonKey) rest.push_back(comment);
    }
    return ClipMetadataPrivacy::gate(rest, schema()).kept;
}

bool commentsMatch(const std::vector<std::string>& first, const std::vector<std::string>& second) {
    if (first.size() != second.size()) return false;
    for (std::size_t index = 0; index < first.size(); ++index) {
        const std::string& left = first[index];
        const std::string& right = second[index];
        if (left == right) continue;
        if (commentKey(left) != jsonKey || commentKey(right) != jsonKey) return false;
        if (!ClipMetadataPrivacy::allowsComment(left, schema()) || !ClipMetadataPrivacy::allowsComment(right, schema())) {
            return false;
        }
        auto leftObject = strictObject(left);
        auto rightObject = strictObject(right);
        if (!leftObject || !rightObject || *leftObject != *rightObject) return false;
    }
    return true;
}

}  // namespace burlix::ClipMetadataSync
