// Duplicate doubles: the candidate clips of a day scan, the three detection passes, the check
// against marks already present, and the family snapshot with its verdict tags.
#include <algorithm>
#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

#include "Burlix/clips/ClipMetadataSync.h"
#include "Burlix/clips/DuplicateDoublesInternal.h"
#include "Burlix/clips/FinderTags.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"

namespace burlix::DuplicateDoubles {

namespace {

namespace fs = std::filesystem;

// Seconds: how far a call's time may lie from a clip's, and the longest double.
constexpr double tolerance = 0.005;
constexpr double longestDouble = 2.0;

// A JSON number (a Boolean never is one), finite or not.
std::optional<double> number(const json::Value* value) {
    if (!value || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

std::optional<double> finiteNumber(const json::Value* value) {
    auto found = number(value);
    if (!found || !std::isfinite(*found)) return std::nullopt;
    return found;
}

// A JSON number with an exact integer value.
std::optional<std::int64_t> integer(const json::Value* value) {
    if (!value || !value->is_number()) return std::nullopt;
    if (value->is_number_integer()) {
        if (value->is_number_unsigned() && value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return value->get<std::int64_t>();
    }
    const double raw = value->get<double>();
    if (!std::isfinite(raw) || std::trunc(raw) != raw || std::fabs(raw) > 9.0e15) return std::nullopt;
    return static_cast<std::int64_t>(raw);
}

std::optional<std::string> string(const json::Value& object, std::string_view key) {
    const json::Value* value = json::member(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

bool inWindow(const Clip& clip, double time) {
    const double lo = clip.at - clip.pre + tolerance;
    const double hi = clip.at + clip.post - tolerance;
    return lo <= time && time <= hi;
}

bool callMatches(const json::Value& call, const Clip& clip) {
    const auto at = number(json::member(call, "detectedAtSeconds"));
    if (!at || !(std::fabs(clip.at - *at) <= tolerance)) return false;
    const auto callID = uuid(json::member(call, "detectionID"));
    const auto clipID = uuid(json::member(clip.json, "detectionID"));
    if (callID && clipID) return *callID == *clipID;
    const json::Value sequence = clip.sequence();
    return integer(json::member(sequence, "of")) == std::int64_t{2} &&
           integer(json::member(sequence, "position")) == integer(json::member(call, "position"));
}

bool sequenceIs(const Clip& clip, std::int64_t position) {
    const json::Value sequence = clip.sequence();
    return integer(json::member(sequence, "position")) == position &&
           integer(json::member(sequence, "of")) == std::int64_t{2} &&
           string(sequence, "outcome") == std::string("completed");
}

std::string pathOf(const fs::path& url) { return url.string(); }

}  // namespace

std::string Clip::id() const {
    if (auto canonical = uuid(json::member(json, "detectionID"))) return *canonical;
    return "h:" + hash(url.string());
}

json::Value Clip::sequence() const {
    const json::Value* value = json::member(json, "sequence");
    return value && value->is_object() ? *value : json::Value::object();
}

std::vector<json::Value> Clip::calls() const {
    const json::Value sequenceObject = sequence();
    const json::Value* calls = json::member(sequenceObject, "calls");
    if (!calls || !calls->is_array()) return {};
    if (!std::ranges::all_of(*calls, [](const json::Value& call) { return call.is_object(); })) return {};
    return std::vector<json::Value>(calls->begin(), calls->end());
}

std::string_view rawValue(Relation relation) {
    return relation == Relation::identical ? "identical" : "alternateCrop";
}

Relation relation(const Identity& retired, const Identity& kept) {
    const bool same = retired.audioFramesSha256 == kept.audioFramesSha256 && retired.sampleCount == kept.sampleCount &&
                      retired.streamInfoSha256 == kept.streamInfoSha256;
    return same ? Relation::identical : Relation::alternateCrop;
}

std::string_view rawValue(ObservationRole role) {
    switch (role) {
        case ObservationRole::primary: return "primary";
        case ObservationRole::micSibling: return "micSibling";
        case ObservationRole::relatedCapture: return "relatedCapture";
    }
    return "primary";
}

json::Value Tag::toJSON() const { return {{"name", name}, {"color", color}}; }

std::expected<Tag, json::DecodeError> Tag::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    auto name = json::requireString(value, "name");
    if (!name) return std::unexpected(name.error());
    auto color = json::requireInt(value, "color");
    if (!color) return std::unexpected(color.error());
    return Tag{std::move(*name), *color};
}

json::Value Observation::toJSON() const {
    json::Value tags = json::Value::array();
    for (const Tag& tag : verdictTags) tags.push_back(tag.toJSON());
    return {{"role", std::string(rawValue(role))},
            {"detectionID", detectionID},
            {"fileSha256", fileSha256},
            {"audioFramesSha256", audioFramesSha256},
            {"verdictTags", std::move(tags)}};
}

std::expected<Observation, json::DecodeError> Observation::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    Observation result;
    auto role = json::requireString(value, "role");
    if (!role) return std::unexpected(role.error());
    if (*role == "primary") result.role = ObservationRole::primary;
    else if (*role == "micSibling") result.role = ObservationRole::micSibling;
    else if (*role == "relatedCapture") result.role = ObservationRole::relatedCapture;
    else return std::unexpected(json::DecodeError{"role", "unknown role"});
    for (auto [key, field] : {std::pair{"detectionID", &result.detectionID}, std::pair{"fileSha256", &result.fileSha256},
                              std::pair{"audioFramesSha256", &result.audioFramesSha256}}) {
        auto text = json::requireString(value, key);
        if (!text) return std::unexpected(text.error());
        *field = std::move(*text);
    }
    auto tags = json::requireArray(value, "verdictTags");
    if (!tags) return std::unexpected(tags.error());
    for (const json::Value& tag : **tags) {
        auto decoded = Tag::fromJSON(tag);
        if (!decoded) return std::unexpected(decoded.error().under("verdictTags"));
        result.verdictTags.push_back(std::move(*decoded));
    }
    return result;
}

const std::set<std::string, std::less<>>& verdictNames() {
    static const std::set<std::string, std::less<>> names{
        "Green", "Red", "Yellow", "Blue", "Voice", "Single", "2\u00d7", "2x", "False Double", "Missed Double"};
    return names;
}

// ---------------------------------------------------------------------------------------------
// Candidates

std::optional<Clip> primaryClip(const Evidence& evidence) {
    if (!evidence.json || !evidence.json->is_object()) return std::nullopt;
    const json::Value& object = *evidence.json;
    if (string(object, "sound") != std::string("horse_call")) return std::nullopt;
    if (json::member(object, "siblingOf")) return std::nullopt;
    const auto at = finiteNumber(json::member(object, "detectedAtSeconds"));
    const auto pre = finiteNumber(json::member(object, "preTriggerSeconds"));
    const auto post = finiteNumber(json::member(object, "postTriggerSeconds"));
    if (!at || !pre || !post || !(*pre > 0) || !(*post > 0)) return std::nullopt;
    return Clip{evidence.url, object, *at, *pre, *post};
}

std::vector<Clip> DayScan::clips() const {
    const std::string dayPath = day.lexically_normal().string();
    const auto trimmed = [](std::string text) {
        while (text.size() > 1 && text.back() == '/') text.pop_back();
        return text;
    };
    const std::set<std::string> folders{trimmed(dayPath), trimmed((day / "Routine").lexically_normal().string()),
                                        trimmed((day / "Horse Singles").lexically_normal().string())};
    std::vector<Clip> result;
    for (const Evidence& piece : evidence) {
        if (!folders.contains(trimmed(piece.url.parent_path().lexically_normal().string()))) continue;
        if (auto clip = primaryClip(piece)) result.push_back(std::move(*clip));
    }
    return result;
}

bool contextMatches(const Clip& a, const Clip& b) {
    if (a.url.parent_path() != b.url.parent_path()) return false;
    for (const char* key : {"source", "model", "modelName", "detector"}) {
        if (string(a.json, key) != string(b.json, key)) return false;
    }
    const json::Value* deviceA = json::member(a.json, "inputDevice");
    const json::Value* deviceB = json::member(b.json, "inputDevice");
    if (!deviceA || !deviceB || !deviceA->is_object() || !deviceB->is_object()) return false;
    const auto identityA = ClipMetadataSync::deviceIdentity(*deviceA);
    const auto identityB = ClipMetadataSync::deviceIdentity(*deviceB);
    if (!identityA || !identityB || *identityA != *identityB) return false;
    return string(a.json, "source") && string(a.json, "model");
}

// ---------------------------------------------------------------------------------------------
// Detection

Detection detect(const std::vector<Clip>& clips) {
    Detection result;
    std::vector<Group> found;

    // Pass 1: a double saved in one clip, and other captures of its calls.
    for (const Clip& clip : clips) {
        std::vector<json::Value> calls = clip.calls();
        if (calls.size() != 2) continue;
        if (string(clip.sequence(), "outcome") != std::string("completed")) continue;
        std::ranges::stable_sort(calls, {}, [](const json::Value& call) {
            return integer(json::member(call, "position")).value_or(0);
        });
        if (integer(json::member(calls[0], "position")) != std::int64_t{1} ||
            integer(json::member(calls[1], "position")) != std::int64_t{2}) {
            ++result.ambiguous;
            continue;
        }
        const auto t1 = finiteNumber(json::member(calls[0], "detectedAtSeconds"));
        const auto t2 = finiteNumber(json::member(calls[1], "detectedAtSeconds"));
        if (!t1 || !t2 || !(*t1 < *t2) || !(*t2 - *t1 <= longestDouble) || !(std::fabs(clip.at - *t1) <= tolerance) ||
            !inWindow(clip, *t1) || !inWindow(clip, *t2)) {
            ++result.ambiguous;
            continue;
        }
        std::vector<std::string> ids;
        for (const json::Value& call : calls) {
            if (auto id = uuid(json::member(call, "detectionID"))) ids.push_back(*id);
        }
        const auto own = uuid(json::member(clip.json, "detectionID"));
        if (ids.size() != 2 || ids[0] == ids[1] || !own || *own != ids[0]) {
            ++result.ambiguous;
            continue;
        }
        std::vector<Clip> retired;
        for (const Clip& other : clips) {
            if (other.url == clip.url || !other.calls().empty() || !contextMatches(clip, other)) continue;
            if (!callMatches(calls[0], other) && !callMatches(calls[1], other)) continue;
            if (*t2 > other.at - other.pre && *t1 < other.at + other.post) retired.push_back(other);
        }
        if (!retired.empty()) found.push_back(Group{clip, std::move(retired), {*t1, *t2}, {ids[0], ids[1]}});
    }

    // Pass 2: a double split over a clip for each call.
    for (const Clip& second : clips) {
        if (!second.calls().empty() || !sequenceIs(second, 2)) continue;
        const bool alreadyRetired = std::ranges::any_of(found, [&](const Group& group) {
            return std::ranges::any_of(group.retired, [&](const Clip& clip) { return clip.url == second.url; });
        });
        if (alreadyRetired) continue;
        const auto gap = finiteNumber(json::member(second.sequence(), "gap"));
        if (!gap || !(*gap > 0) || !(*gap <= longestDouble)) {
            ++result.ambiguous;
            continue;
        }
        const double t1 = second.at - *gap;
        std::vector<const Clip*> partners;
        for (const Clip& first : clips) {
            if (!first.calls().empty() || !sequenceIs(first, 1) || !contextMatches(first, second)) continue;
            if (std::fabs(first.at - t1) <= tolerance) partners.push_back(&first);
        }
        if (partners.size() != 1) {
            ++result.ambiguous;
            continue;
        }
        const Clip& first = *partners.front();
        if (!inWindow(first, first.at) || !inWindow(first, second.at) || !inWindow(second, first.at) ||
            !inWindow(second, second.at) || !uuid(json::member(first.json, "detectionID")) ||
            !uuid(json::member(second.json, "detectionID")) || first.id() == second.id()) {
            ++result.ambiguous;
            continue;
        }
        found.push_back(Group{first, {second}, {first.at, second.at}, {first.id(), second.id()}});
    }

    // Pass 3: a clip may belong to one group only.
    std::map<std::string, int> occurrences;
    for (const Group& group : found) {
        ++occurrences[pathOf(group.keeper.url)];
        for (const Clip& clip : group.retired) ++occurrences[pathOf(clip.url)];
    }
    for (Group& group : found) {
        bool alone = occurrences[pathOf(group.keeper.url)] == 1;
        for (const Clip& clip : group.retired) alone = alone && occurrences[pathOf(clip.url)] == 1;
        if (alone) {
            result.groups.push_back(std::move(group));
        } else {
            ++result.ambiguous;
        }
    }
    return result;
}

bool eligible(const Group& group) {
    if (json::member(group.keeper.json, "duplicateOf")) return false;
    const std::string keeperID = group.keeper.id();
    for (const Clip& clip : group.retired) {
        if (!json::member(clip.json, "duplicateOf")) continue;
        if (string(clip.json, "duplicateOf") != keeperID) return false;
        if (string(clip.json, "duplicateRuleVersion") != std::string(ruleVersion)) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Family snapshot

Result<std::vector<Tag>> verdictTags(const fs::path& url) {
    auto tags = FinderTags::readChecked(url);
    if (!tags) return std::unexpected(Error(Unreadable{"tags of a clip cannot be read"}));
    std::vector<Tag> result;
    for (const FinderTags::Tag& tag : *tags) {
        if (verdictNames().contains(tag.name)) result.push_back(Tag{tag.name, tag.color});
    }
    std::ranges::sort(result);
    return result;
}

Result<FamilySnapshot> snapshot(const Group& group, const DayScan& scan) {
    std::set<std::string> family{group.ids.first, group.ids.second};
    const auto shares = [&family](const Evidence& piece) {
        return std::ranges::any_of(piece.membershipIDs, [&family](const std::string& id) { return family.contains(id); });
    };
    for (bool grew = true; grew;) {
        grew = false;
        for (const Evidence& piece : scan.evidence) {
            if (!shares(piece)) continue;
            for (const std::string& id : piece.membershipIDs) grew = family.insert(id).second || grew;
        }
    }
    std::vector<const Evidence*> members;
    for (const Evidence& piece : scan.evidence) {
        if (shares(piece)) members.push_back(&piece);
    }

    if (!ClipMetadataPrivacy::allowsCaptureName(group.keeper.url.filename().string())) {
        return std::unexpected(Error(Failure::privateName));
    }
    for (const Clip& clip : group.retired) {
        if (!ClipMetadataPrivacy::allowsCaptureName(clip.url.filename().string())) {
            return std::unexpected(Error(Failure::privateName));
        }
    }

    std::set<std::string> candidates;
    for (const Clip& clip : scan.clips()) candidates.insert(clip.url.string());

    FamilySnapshot result;
    std::vector<std::string> paths;
    for (const Evidence* member : members) {
        auto tags = verdictTags(member->url);
        if (!tags) return std::unexpected(tags.error());
        bool sibling = false;
        for (const auto& component : member->url) sibling = sibling || component == "Siblings";
        const ObservationRole role = sibling ? ObservationRole::micSibling
                                     : candidates.contains(member->url.string()) ? ObservationRole::primary
                                                                                  : ObservationRole::relatedCapture;
        result.observations.push_back(Observation{role, member->captureID, member->identity.fileSha256,
                                                  member->identity.audioFramesSha256, *tags});
        result.tags[member->url.string()] = std::move(*tags);
        paths.push_back(member->url.string());
    }
    std::ranges::sort(paths);
    for (const std::string& path : paths) result.urls.emplace_back(path);
    std::ranges::sort(result.observations, {}, [](const Observation& observation) {
        return std::string(rawValue(observation.role)) + observation.detectionID + observation.fileSha256;
    });
    result.inventory = scan.inventory;
    return result;
}

bool FamilySnapshot::conflict() const {
    if (urls.empty()) return false;
    const auto first = tags.find(urls.front().string());
    const std::vector<Tag> reference = first == tags.end() ? std::vector<Tag>() : first->second;
    return std::ranges::any_of(urls, [&](const std::filesystem::path& url) {
        const auto found = tags.find(url.string());
        return found == tags.end() || found->second != reference;
    });
}

}  // namespace burlix::DuplicateDoubles
