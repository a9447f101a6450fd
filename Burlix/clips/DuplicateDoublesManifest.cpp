// Duplicate doubles: the manifest rows of retired copies, the rules that admit them (no private
// names, no malformed values), and the day and global "duplicate-doubles.ndjson" files.
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "Burlix/clips/DuplicateDoublesInternal.h"
#include "Burlix/persistence/StrictJSON.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "BurlixCore/support/FieldDecoder.h"

namespace burlix::DuplicateDoubles {

namespace {

namespace fs = std::filesystem;

// A file's duration may differ from its sidecar's window by less than this (seconds).
constexpr double durationTolerance = 0.01;

bool isHex(std::string_view text, std::size_t length) {
    return text.size() == length && std::ranges::all_of(text, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

bool isUUIDText(std::string_view text) {
    return text.size() == 36 && ClipMetadataPrivacy::allows(text, ClipMetadataPrivacy::Rule::uuid);
}

bool validIdentity(const Identity& identity) {
    return isHex(identity.fileSha256, 64) && isHex(identity.audioFramesSha256, 64) &&
           isHex(identity.streamInfoSha256, 64) && isHex(identity.pcmMD5, 32) && identity.sampleCount != 0 &&
           identity.sampleRate != 0;
}

bool validRange(const std::vector<double>& range) {
    return range.size() == 2 && std::isfinite(range[0]) && std::isfinite(range[1]) && range[0] <= range[1];
}

bool validTags(const std::vector<Tag>& tags) {
    return std::ranges::all_of(tags, [](const Tag& tag) {
        return verdictNames().contains(tag.name) && tag.color >= 0 && tag.color <= 7;
    });
}

json::Value tagsJSON(const std::vector<Tag>& tags) {
    json::Value array = json::Value::array();
    for (const Tag& tag : tags) array.push_back(tag.toJSON());
    return array;
}

std::expected<std::vector<Tag>, json::DecodeError> tagsFrom(const json::Value& object, std::string_view key) {
    auto array = json::requireArray(object, key);
    if (!array) return std::unexpected(array.error());
    std::vector<Tag> tags;
    for (const json::Value& value : **array) {
        auto tag = Tag::fromJSON(value);
        if (!tag) return std::unexpected(tag.error().under(key));
        tags.push_back(std::move(*tag));
    }
    return tags;
}

std::expected<std::vector<double>, json::DecodeError> doublesFrom(const json::Value& object, std::string_view key) {
    auto array = json::requireArray(object, key);
    if (!array) return std::unexpected(array.error());
    std::vector<double> values;
    for (const json::Value& value : **array) {
        auto number = json::asDouble(value, key);
        if (!number) return std::unexpected(number.error());
        values.push_back(*number);
    }
    return values;
}

// One row in its written form: sorted keys, no whitespace, "/" as it is.
Result<std::string> line(const json::Value& object) {
    auto text = json::compact(object);
    if (!text) return std::unexpected(Error(Unreadable{text.error().message}));
    return std::move(*text);
}

// The bytes of a clip with its identity; `unsafe` when its duration is not its sidecar's window.
Result<Identity> identityOf(const Clip& clip) {
    auto found = stamp(clip.url);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(Error(Failure::changed));
    auto bytes = checkedData(clip.url, **found);
    if (!bytes) return std::unexpected(bytes.error());
    auto clipIdentity = identity(*bytes);
    if (!clipIdentity) return std::unexpected(clipIdentity.error());
    const double duration = static_cast<double>(clipIdentity->sampleCount) / static_cast<double>(clipIdentity->sampleRate);
    if (!(std::fabs(duration - clip.pre - clip.post) < durationTolerance)) return std::unexpected(Error(Failure::unsafe));
    return clipIdentity;
}

std::string resolved(const fs::path& url) {
    char* real = ::realpath(url.c_str(), nullptr);
    if (!real) return {};
    std::string text(real);
    std::free(real);
    return text;
}

Result<std::string> relative(const fs::path& url, const fs::path& day, const fs::path& clips) {
    if (!ClipMetadataPrivacy::allowsCaptureName(url.filename().string())) return std::unexpected(Error(Failure::privateName));
    const std::string root = standardized(clips) + "/";
    const std::string path = standardized(url);
    if (!path.starts_with(root)) return std::unexpected(Error(Failure::unsafe));
    const std::string realRoot = resolved(clips);
    const std::string realPath = resolved(url);
    if (realRoot.empty() || realPath.empty() || !realPath.starts_with(realRoot + "/")) {
        return std::unexpected(Error(Failure::unsafe));
    }
    std::string result = path.substr(root.size());
    if (!admittedPath(result, day.filename().string(), clips)) return std::unexpected(Error(Failure::privateName));
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Row form

json::Value Mapping::toJSON() const {
    json::Value observations = json::Value::array();
    for (const Observation& observation : familyVerdicts) observations.push_back(observation.toJSON());
    json::Value object{{"schemaVersion", schemaVersion},
                       {"ruleVersion", ruleVersion},
                       {"day", day},
                       {"retiredRelativePath", retiredRelativePath},
                       {"retiredIdentity", retiredIdentity.toJSON()},
                       {"keptRelativePath", keptRelativePath},
                       {"keptIdentity", keptIdentity.toJSON()},
                       {"sequenceDetectionIDs", sequenceDetectionIDs},
                       {"sequenceAtSeconds", sequenceAtSeconds},
                       {"sequenceID", sequenceID},
                       {"relocation", relocation},
                       {"relation", std::string(rawValue(relation))},
                       {"excludeFromNewTraining", excludeFromNewTraining},
                       {"sameEpisodeAs", sameEpisodeAs},
                       {"retiredRange", retiredRange},
                       {"keptRange", keptRange},
                       {"retiredVerdictTags", tagsJSON(retiredVerdictTags)},
                       {"keptVerdictTags", tagsJSON(keptVerdictTags)},
                       {"conflict", conflict},
                       {"familyVerdicts", std::move(observations)}};
    if (retiredDetectionID) object["retiredDetectionID"] = *retiredDetectionID;
    if (keptDetectionID) object["keptDetectionID"] = *keptDetectionID;
    return object;
}

std::expected<Mapping, json::DecodeError> Mapping::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    Mapping row;
    json::FieldDecoder take;
    row.schemaVersion = take(json::requireInt(value, "schemaVersion"));
    const std::string rule = take(json::requireString(value, "ruleVersion"));
    if (take.failed()) return std::unexpected(take.error());
    if (rule != ruleVersion) return std::unexpected(json::DecodeError{"ruleVersion", "unknown rule version"});
    row.day = take(json::requireString(value, "day"));
    row.retiredRelativePath = take(json::requireString(value, "retiredRelativePath"));
    row.keptRelativePath = take(json::requireString(value, "keptRelativePath"));
    if (take.failed()) return std::unexpected(take.error());
    for (auto [key, field] : {std::pair{"retiredIdentity", &row.retiredIdentity}, std::pair{"keptIdentity", &row.keptIdentity}}) {
        const json::Value* member = json::member(value, key);
        if (!member) return std::unexpected(json::DecodeError{key, "missing"});
        auto decoded = Identity::fromJSON(*member);
        if (!decoded) return std::unexpected(decoded.error().under(key));
        *field = std::move(*decoded);
    }
    row.retiredDetectionID = take(json::optionalString(value, "retiredDetectionID"));
    row.keptDetectionID = take(json::optionalString(value, "keptDetectionID"));
    if (take.failed()) return std::unexpected(take.error());
    const json::Value* ids = json::member(value, "sequenceDetectionIDs");
    if (!ids) return std::unexpected(json::DecodeError{"sequenceDetectionIDs", "missing"});
    row.sequenceDetectionIDs = take(json::asStringArray(*ids, "sequenceDetectionIDs"));
    row.sequenceAtSeconds = take(doublesFrom(value, "sequenceAtSeconds"));
    row.sequenceID = take(json::requireString(value, "sequenceID"));
    row.relocation = take(json::requireBool(value, "relocation"));
    const std::string relationText = take(json::requireString(value, "relation"));
    if (take.failed()) return std::unexpected(take.error());
    if (relationText == "identical") row.relation = Relation::identical;
    else if (relationText == "alternateCrop") row.relation = Relation::alternateCrop;
    else return std::unexpected(json::DecodeError{"relation", "unknown relation"});
    row.excludeFromNewTraining = take(json::requireBool(value, "excludeFromNewTraining"));
    row.sameEpisodeAs = take(json::requireString(value, "sameEpisodeAs"));
    row.retiredRange = take(doublesFrom(value, "retiredRange"));
    row.keptRange = take(doublesFrom(value, "keptRange"));
    row.retiredVerdictTags = take(tagsFrom(value, "retiredVerdictTags"));
    row.keptVerdictTags = take(tagsFrom(value, "keptVerdictTags"));
    row.conflict = take(json::requireBool(value, "conflict"));
    if (take.failed()) return std::unexpected(take.error());
    auto observations = json::requireArray(value, "familyVerdicts");
    if (!observations) return std::unexpected(observations.error());
    for (const json::Value& observation : **observations) {
        auto decoded = Observation::fromJSON(observation);
        if (!decoded) return std::unexpected(decoded.error().under("familyVerdicts"));
        row.familyVerdicts.push_back(std::move(*decoded));
    }
    return row;
}

// ---------------------------------------------------------------------------------------------
// Rows of a group

Result<std::vector<Mapping>> mappings(const Group& group, const fs::path& day, const fs::path& clips,
                                      const FamilySnapshot& snapshot) {
    const Clip& kept = group.keeper;
    auto keptIdentity = identityOf(kept);
    if (!keptIdentity) return std::unexpected(keptIdentity.error());
    const auto tagsOf = [&snapshot](const Clip& clip) {
        const auto found = snapshot.tags.find(clip.url.string());
        return found == snapshot.tags.end() ? std::vector<Tag>() : found->second;
    };
    const double keptDuration =
        static_cast<double>(keptIdentity->sampleCount) / static_cast<double>(keptIdentity->sampleRate);
    std::vector<Mapping> rows;
    for (const Clip& retired : group.retired) {
        auto retiredIdentity = identityOf(retired);
        if (!retiredIdentity) return std::unexpected(retiredIdentity.error());
        auto retiredPath = relative(retired.url, day, clips);
        if (!retiredPath) return std::unexpected(retiredPath.error());
        auto keptPath = relative(kept.url, day, clips);
        if (!keptPath) return std::unexpected(keptPath.error());
        const double retiredDuration =
            static_cast<double>(retiredIdentity->sampleCount) / static_cast<double>(retiredIdentity->sampleRate);
        Mapping row;
        row.day = day.filename().string();
        row.retiredRelativePath = std::move(*retiredPath);
        row.retiredIdentity = *retiredIdentity;
        row.retiredDetectionID = uuid(json::member(retired.json, "detectionID"));
        row.keptRelativePath = std::move(*keptPath);
        row.keptIdentity = *keptIdentity;
        row.keptDetectionID = uuid(json::member(kept.json, "detectionID"));
        row.sequenceDetectionIDs = {group.ids.first, group.ids.second};
        row.sequenceAtSeconds = {group.times.first, group.times.second};
        row.sequenceID = hash(group.ids.first + ":" + group.ids.second);
        row.relation = relation(*retiredIdentity, *keptIdentity);
        row.conflict = snapshot.conflict();
        row.excludeFromNewTraining = !row.conflict;
        row.sameEpisodeAs = kept.id();
        row.retiredRange = {retired.at - retired.pre, retired.at - retired.pre + retiredDuration};
        row.keptRange = {kept.at - kept.pre, kept.at - kept.pre + keptDuration};
        row.retiredVerdictTags = tagsOf(retired);
        row.keptVerdictTags = tagsOf(kept);
        row.familyVerdicts = snapshot.observations;
        rows.push_back(std::move(row));
    }
    return rows;
}

// ---------------------------------------------------------------------------------------------
// Admission

bool admittedPath(std::string_view path, std::string_view day, const fs::path& clips, bool forReading) {
    std::vector<std::string> components;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        components.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (components.size() < 2 || components.size() > 3) return false;
    if (components.front() != day || !ClipMetadataPrivacy::allows(day, ClipMetadataPrivacy::Rule::day)) return false;
    // Day names are ASCII digits and hyphens only, whatever the privacy rule lets through.
    if (!std::ranges::all_of(day, [](char c) { return (c >= '0' && c <= '9') || c == '-'; })) return false;
    if (components.back().empty()) return false;
    if (components.size() == 3 && components[1] != "Routine" && components[1] != "Horse Singles") return false;
    fs::path folder = fs::path(standardized(clips));
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        folder /= components[i];
        struct stat status {};
        if (::lstat(folder.c_str(), &status) != 0) {
            // A row read back outlives its folder: the user may delete a day, and the manifest
            // must stay readable. A link or anything else in its place still refuses it.
            if (forReading && errno == ENOENT) break;
            return false;
        }
        if (!S_ISDIR(status.st_mode)) return false;
    }
    return ClipMetadataPrivacy::allowsCaptureName((folder / components.back()).filename().string());
}

namespace {

bool admittedRow(const Mapping& row, const fs::path& clips, bool forReading) {
    if (row.schemaVersion != 2) return false;
    for (const auto* id : {&row.keptDetectionID, &row.retiredDetectionID}) {
        if (*id && !isUUIDText(**id)) return false;
    }
    if (!isUUIDText(row.sameEpisodeAs)) return false;
    if (!isHex(row.sequenceID, 64)) return false;
    if (row.sequenceDetectionIDs.size() != 2 || !isUUIDText(row.sequenceDetectionIDs[0]) ||
        !isUUIDText(row.sequenceDetectionIDs[1]) || row.sequenceDetectionIDs[0] == row.sequenceDetectionIDs[1]) {
        return false;
    }
    if (row.sequenceAtSeconds.size() != 2 || !std::isfinite(row.sequenceAtSeconds[0]) ||
        !std::isfinite(row.sequenceAtSeconds[1])) {
        return false;
    }
    if (!validIdentity(row.keptIdentity) || !validIdentity(row.retiredIdentity)) return false;
    if (!validRange(row.keptRange) || !validRange(row.retiredRange)) return false;
    if (row.relocation) return false;
    if (!validTags(row.keptVerdictTags) || !validTags(row.retiredVerdictTags)) return false;
    if (!admittedPath(row.keptRelativePath, row.day, clips, forReading) ||
        !admittedPath(row.retiredRelativePath, row.day, clips, forReading)) {
        return false;
    }
    return std::ranges::all_of(row.familyVerdicts, [](const Observation& observation) {
        return isUUIDText(observation.detectionID) && isHex(observation.fileSha256, 64) &&
               isHex(observation.audioFramesSha256, 64) && validTags(observation.verdictTags);
    });
}

// A line in the manifest's normal form: strict scan, parse, sorted keys, "/" as is.
Result<std::string> normalLine(std::string_view text) {
    auto object = StrictJSON::object(text);
    if (!object) return std::unexpected(Error(Unreadable{object.error().message}));
    return line(*object);
}

}  // namespace

bool admitted(const Mapping& row, const fs::path& clips) { return admittedRow(row, clips, false); }

Result<Mapping> readManifestLine(std::string_view text, const fs::path& clips) {
    const Error refused(Failure::privateManifest);
    auto object = StrictJSON::object(text);
    if (!object) return std::unexpected(refused);
    const json::Value* observations = json::member(*object, "familyVerdicts");
    if (!observations || !observations->is_array()) return std::unexpected(refused);
    static const std::set<std::string> observationKeys{"role", "detectionID", "fileSha256", "audioFramesSha256",
                                                       "verdictTags"};
    for (const json::Value& observation : *observations) {
        if (!observation.is_object() || observation.size() != observationKeys.size()) return std::unexpected(refused);
        for (const auto& [key, value] : observation.items()) {
            if (!observationKeys.contains(key)) return std::unexpected(refused);
        }
    }
    auto row = Mapping::fromJSON(*object);
    if (!row || !admittedRow(*row, clips, true)) return std::unexpected(refused);
    return std::move(*row);
}

// ---------------------------------------------------------------------------------------------
// Files

Result<std::vector<Mapping>> readManifest(const fs::path& url, const fs::path& clips) {
    const Error refused(Failure::privateManifest);
    auto found = stamp(url);
    if (!found) return std::unexpected(refused);
    if (!*found) return std::vector<Mapping>();
    if (!(*found)->isRegular()) return std::unexpected(refused);
    auto bytes = checkedData(url, **found, maximumFileBytes);
    if (!bytes) return std::unexpected(refused);
    std::vector<Mapping> rows;
    std::size_t start = 0;
    while (start < bytes->size()) {
        std::size_t end = bytes->find('\n', start);
        if (end == std::string::npos) end = bytes->size();
        const std::string_view piece(bytes->data() + start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        auto row = readManifestLine(piece, clips);
        if (!row) return std::unexpected(row.error());
        rows.push_back(std::move(*row));
    }
    return rows;
}

Result<void> mergeManifest(const std::vector<Mapping>& rows, const fs::path& url, const fs::path& clips) {
    for (const Mapping& row : rows) {
        if (!admitted(row, clips)) return std::unexpected(Error(Failure::privateManifest));
    }
    auto existing = readManifest(url, clips);
    if (!existing) return std::unexpected(existing.error());
    std::vector<Mapping> merged = std::move(*existing);
    for (const Mapping& row : rows) {
        const auto found = std::ranges::find_if(merged, [&row](const Mapping& old) {
            return old.day == row.day && old.retiredRelativePath == row.retiredRelativePath;
        });
        if (found == merged.end()) {
            merged.push_back(row);
        } else if (found->retiredIdentity == row.retiredIdentity && found->keptIdentity == row.keptIdentity &&
                   found->keptRelativePath == row.keptRelativePath) {
            *found = row;
        } else {
            // One retired file is recorded for one kept file and one content only.
            return std::unexpected(Error(Failure::changed));
        }
    }
    std::string text;
    for (const Mapping& row : merged) {
        auto written = line(row.toJSON());
        if (!written) return std::unexpected(written.error());
        auto normal = normalLine(*written);
        if (!normal) return std::unexpected(normal.error());
        text += *normal + "\n";
    }
    auto current = stamp(url);
    if (!current) return std::unexpected(current.error());
    if (*current) {
        auto bytes = checkedData(url, **current, maximumFileBytes);
        if (!bytes) return std::unexpected(bytes.error());
        std::string normalised;
        bool readable = true;
        std::size_t start = 0;
        while (start < bytes->size() && readable) {
            std::size_t end = bytes->find('\n', start);
            if (end == std::string::npos) end = bytes->size();
            const std::string_view piece(bytes->data() + start, end - start);
            start = end + 1;
            if (piece.empty()) continue;
            auto normal = normalLine(piece);
            if (!normal) readable = false;
            else normalised += *normal + "\n";
        }
        if (readable && normalised == text) return {};
    }
    if (auto written = replaceFileAtomically(url, text, {}, 0600); !written) {
        return std::unexpected(Error(written.error()));
    }
    return {};
}

bool complete(const Group& group, const std::vector<Mapping>& rows, const std::vector<Mapping>& dayManifest,
              const std::vector<Mapping>& global) {
    const std::string keeperID = group.keeper.id();
    for (std::size_t i = 0; i < group.retired.size(); ++i) {
        if (i >= rows.size()) return false;
        const json::Value* mark = json::member(group.retired[i].json, "duplicateOf");
        if (!mark || !mark->is_string() || mark->get_ref<const std::string&>() != keeperID) return false;
        if (std::ranges::find(dayManifest, rows[i]) == dayManifest.end()) return false;
        if (std::ranges::find(global, rows[i]) == global.end()) return false;
    }
    return true;
}

}  // namespace burlix::DuplicateDoubles
