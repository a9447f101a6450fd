// The comment side of the allow-list: the Vorbis comment keys the system owns, the check of each
// key's value, and the gate every comment list passes before it is written into a clip.
#include <charconv>
#include <cmath>
#include <unordered_map>
#include <variant>

#include <nlohmann/json.hpp>

#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "BurlixCore/clips/ClipMetadataPrivacyInternal.h"
#include "Platform/Text.h"

namespace burlix::ClipMetadataPrivacy {
namespace {

constexpr std::string_view kMetadataJSONKey = "BURLIX_METADATA_JSON";

// The check of an owned key's value.
struct Flat {
    enum class Kind { rule, ruleOrEmpty, number, numberOrEmpty, yesNo, tagList, areas, json };
    Kind kind;
    Rule rule;  // rule, ruleOrEmpty
};

Flat ruleFlat(Rule rule) { return {Flat::Kind::rule, std::move(rule)}; }
Flat ruleOrEmptyFlat(Rule rule) { return {Flat::Kind::ruleOrEmpty, std::move(rule)}; }
Flat plainFlat(Flat::Kind kind) { return {kind, Rule{}}; }

const std::unordered_map<std::string, Flat>& owned() {
    static const std::unordered_map<std::string, Flat> table = [] {
        const Flat number = plainFlat(Flat::Kind::number);
        return std::unordered_map<std::string, Flat>{
            {"ENCODER", ruleFlat(Rule::oneOf({"Burlix"}))},
            {"BURLIX_SCHEMA_VERSION", number},
            {"BURLIX_SOURCE", ruleFlat(Rule::oneOf({"roviro", "talon", "native"}))},
            {"BURLIX_DETECTOR", ruleFlat(Rule::detector)},
            {"BURLIX_ANALYSIS_FRAMES", number},
            {"BURLIX_INPUT_DEVICE_KEY", ruleFlat(Rule::sha256)},
            {"BURLIX_INPUT_TRANSPORT", ruleOrEmptyFlat(Rule::oneOf({transportWords().begin(), transportWords().end()}))},
            {"BURLIX_INPUT_SAMPLE_RATE", plainFlat(Flat::Kind::numberOrEmpty)},
            {"BURLIX_APP_VERSION", ruleOrEmptyFlat(Rule::appVersion)},
            {"BURLIX_APP_GIT_COMMIT", ruleOrEmptyFlat(Rule::hex)},
            {"BURLIX_APP_CHANGE_ID", ruleOrEmptyFlat(Rule::changeID)},
            {"BURLIX_APP_BASE_COMMIT", ruleOrEmptyFlat(Rule::hex)},
            {std::string(kMetadataJSONKey), plainFlat(Flat::Kind::json)},
            {"BURLIX_EMBED_VERSION", number},
            {"BURLIX_VERDICT_TAGS", plainFlat(Flat::Kind::tagList)},
            {"BURLIX_SPEECH_DETECTED", plainFlat(Flat::Kind::yesNo)},
            {"BURLIX_SEQUENCE_OUTCOME", ruleFlat(Rule::oneOf({"lone", "completed", "incomplete"}))},
            {"BURLIX_ACTION_RESULT", ruleFlat(Rule::oneOf({actionResultWords().begin(), actionResultWords().end()}))},
            {"BURLIX_SOUND_AREAS", plainFlat(Flat::Kind::areas)},
            {"BURLIX_RECOGNITION_CONFIDENCE", number},
            {"BURLIX_RECOGNITION_POWER", number},
            {"BURLIX_RECOGNITION_PROBABILITY_THRESHOLD", number},
            {"BURLIX_RECOGNITION_POWER_THRESHOLD", number},
            {"BURLIX_RECOGNITION_FRAME_INDEX", number},
            {"BURLIX_POWER_DBFS", number},
            {"BURLIX_MATCH_DISTANCE", number},
            {"BURLIX_BEST_MATCH_TIME_SECONDS", number},
            {"BURLIX_BEST_MATCH_DISTANCE", number},
            {"BURLIX_PEAK_POWER_TIME_SECONDS", number},
            {"BURLIX_PEAK_POWER_DBFS", number},
        };
    }();
    return table;
}


std::string uppercasedASCII(std::string_view value) {
    std::string result(value);
    for (char& c : result) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return result;
}

// The key of a comment: its text before the first "=" (or all of it), upper-cased.
std::string commentKey(std::string_view comment) { return uppercasedASCII(comment.substr(0, comment.find('='))); }

// "^-?[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?$" and a finite double.
bool isNumberText(std::string_view value) {
    std::size_t at = 0;
    const auto digitsFrom = [&](std::size_t from) {
        std::size_t end = from;
        while (end < value.size() && text::isAsciiDigit(value[end])) ++end;
        return end;
    };
    if (at < value.size() && value[at] == '-') ++at;
    std::size_t end = digitsFrom(at);
    if (end == at) return false;
    at = end;
    if (at < value.size() && value[at] == '.') {
        end = digitsFrom(at + 1);
        if (end == at + 1) return false;
        at = end;
    }
    if (at < value.size() && (value[at] == 'e' || value[at] == 'E')) {
        ++at;
        if (at < value.size() && (value[at] == '-' || value[at] == '+')) ++at;
        end = digitsFrom(at);
        if (end == at) return false;
        at = end;
    }
    if (at != value.size()) return false;
    double parsed = 0;
    const auto result = std::from_chars(value.data(), value.data() + value.size(), parsed);
    // A value beyond double's range (1e999) is out of range, never infinite-and-accepted.
    return result.ec == std::errc{} && std::isfinite(parsed);
}

bool isTagList(std::string_view value) {
    std::size_t start = 0;
    while (start <= value.size()) {
        const std::size_t comma = value.find(',', start);
        const std::size_t end = comma == std::string_view::npos ? value.size() : comma;
        const std::string_view piece = value.substr(start, end - start);
        if (!piece.empty() && !approvedTags().contains(piece)) return false;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return true;
}

// A JSON text whose top level is an array or an object.
std::optional<json::Value> parsedContainer(std::string_view value) {
    auto parsed = json::parse(value);
    if (!parsed || !(parsed->is_array() || parsed->is_object())) return std::nullopt;
    return std::move(*parsed);
}

bool isAreaList(std::string_view value) {
    auto parsed = parsedContainer(value);
    if (!parsed) return false;
    auto cleaned = clean(*parsed, areasShape());
    return cleaned && cleaned->is_array() && *cleaned == *parsed;
}

bool isEmbeddedObject(std::string_view value, const Schema& schema) {
    auto parsed = parsedContainer(value);
    if (!parsed || !parsed->is_object()) return false;
    return sanitize(*parsed, schema) == *parsed;
}

bool passes(const Flat& flat, std::string_view value, const Schema& schema) {
    using Kind = Flat::Kind;
    switch (flat.kind) {
        case Kind::rule: return allows(value, flat.rule);
        case Kind::ruleOrEmpty: return value.empty() || allows(value, flat.rule);
        case Kind::number: return isNumberText(value);
        case Kind::numberOrEmpty: return value.empty() || isNumberText(value);
        case Kind::yesNo: return value == "yes" || value == "no";
        case Kind::tagList: return isTagList(value);
        case Kind::areas: return isAreaList(value);
        case Kind::json: return isEmbeddedObject(value, schema);
    }
    return false;
}

// The embedded JSON comment written compactly with sorted keys; the comment unchanged when it
// cannot be re-encoded.
std::string reencodedMetadata(const std::string& comment) {
    const std::size_t equals = comment.find('=');
    auto parsed = json::parse(std::string_view(comment).substr(equals + 1));
    if (!parsed) return comment;
    auto written = json::compact(*parsed);
    if (!written) return comment;
    return std::string(kMetadataJSONKey) + "=" + *written;
}

}  // namespace

bool allowsComment(std::string_view comment, const Schema& schema) {
    const std::size_t equals = comment.find('=');
    if (equals == std::string_view::npos) return false;
    const auto found = owned().find(uppercasedASCII(comment.substr(0, equals)));
    if (found == owned().end()) return false;
    return passes(found->second, comment.substr(equals + 1), schema);
}

GateResult gate(const std::vector<std::string>& comments, const Schema& schema) {
    std::vector<std::string> keys;
    keys.reserve(comments.size());
    std::unordered_map<std::string, std::size_t> counts;
    for (const std::string& comment : comments) {
        keys.push_back(commentKey(comment));
        ++counts[keys.back()];
    }
    GateResult result;
    for (std::size_t i = 0; i < comments.size(); ++i) {
        if (counts[keys[i]] != 1 || !allowsComment(comments[i], schema)) continue;
        if (keys[i] == kMetadataJSONKey) {
            result.kept.push_back(reencodedMetadata(comments[i]));
        } else {
            result.kept.push_back(comments[i]);
        }
    }
    result.dropped = comments.size() - result.kept.size();
    return result;
}

std::string detector(std::string_view value) {
    if (value.starts_with("shadow:")) return std::string(value);
    std::size_t start = 0;
    while (start < value.size() && value[start] == ':') ++start;
    if (start == value.size()) return std::string(value);
    const std::size_t colon = value.find(':', start);
    return std::string(value.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
}

}  // namespace burlix::ClipMetadataPrivacy
