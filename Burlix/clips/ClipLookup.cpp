#include "Burlix/clips/ClipLookup.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/clips/FinderTags.h"
#include "Burlix/persistence/JournalClipAddressIndex.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/SidecarFiles.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "Platform/Text.h"

namespace burlix::ClipLookup {

namespace fs = std::filesystem;

namespace {

// The tolerances of a match: exact seconds, and a whole-second date.
constexpr double exactTolerance = 0.005;
constexpr double wholeSecondTolerance = 0.000001;

struct Entry {
    std::optional<Uuid> detectionID;
    std::optional<std::string> model;
    std::optional<std::string> modelName;
    double seconds = 0;  // since 1970
    double tolerance = 0;
};

struct Stamp {
    std::string sound = "pop";
    std::optional<std::string> source;
    std::vector<Entry> entries;
};

std::optional<std::string> stringMember(const json::Value& object, const char* key, bool& bad) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) {
        bad = true;
        return std::nullopt;
    }
    return found->get<std::string>();
}

std::optional<Uuid> uuidMember(const json::Value& object, const char* key, bool& bad) {
    auto text = stringMember(object, key, bad);
    if (!text) return std::nullopt;
    auto parsed = Uuid::parse(*text);
    if (!parsed) bad = true;
    return parsed;
}

std::optional<double> numberMember(const json::Value& object, const char* key, bool& bad) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    if (!found->is_number()) {
        bad = true;
        return std::nullopt;
    }
    return found->get<double>();
}

// The stamp of one sidecar, or none when it cannot be read or decoded.
std::optional<Stamp> readStamp(const fs::path& sidecar) {
    auto parsed = readSidecarObject(sidecar);
    if (!parsed) return std::nullopt;
    const json::Value& object = *parsed;
    bool bad = false;
    auto detectedAtText = stringMember(object, "detectedAt", bad);
    if (bad || !detectedAtText) return std::nullopt;
    auto detectedAt = text::parseISO8601(*detectedAtText);
    if (!detectedAt) detectedAt = text::parseISO8601(*detectedAtText, text::FractionalSeconds::included);
    if (!detectedAt) return std::nullopt;
    Stamp stamp;
    if (auto sound = stringMember(object, "sound", bad)) stamp.sound = *sound;
    auto exactSeconds = numberMember(object, "detectedAtSeconds", bad);
    stamp.source = stringMember(object, "source", bad);
    Entry own;
    own.model = stringMember(object, "model", bad);
    own.modelName = stringMember(object, "modelName", bad);
    own.detectionID = uuidMember(object, "detectionID", bad);
    if (exactSeconds) {
        own.seconds = *exactSeconds;
        own.tolerance = exactTolerance;
    } else {
        own.seconds = unixSeconds(*detectedAt);
        own.tolerance = wholeSecondTolerance;
    }
    if (bad) return std::nullopt;
    stamp.entries.push_back(own);

    auto sequence = object.find("sequence");
    if (sequence != object.end() && !sequence->is_null()) {
        if (!sequence->is_object()) return std::nullopt;
        auto calls = sequence->find("calls");
        if (calls != sequence->end() && !calls->is_null()) {
            if (!calls->is_array()) return std::nullopt;
            for (const auto& call : *calls) {
                if (!call.is_object()) return std::nullopt;
                auto seconds = numberMember(call, "detectedAtSeconds", bad);
                if (!seconds) return std::nullopt;  // a call without its time spoils the sidecar
                Entry entry;
                entry.detectionID = uuidMember(call, "detectionID", bad);
                entry.model = stringMember(call, "model", bad);
                entry.modelName = stringMember(call, "modelName", bad);
                entry.seconds = *seconds;
                entry.tolerance = exactTolerance;
                auto captured = call.find("captured");
                bool isCaptured = true;
                if (captured != call.end() && !captured->is_null()) {
                    if (!captured->is_boolean()) return std::nullopt;
                    isCaptured = captured->get<bool>();
                }
                if (bad) return std::nullopt;
                if (isCaptured) stamp.entries.push_back(entry);
            }
        }
    }
    return stamp;
}

std::string admitted(const std::string& name) { return CaptureNameAdmission::modelOutput(name); }

bool modelMatches(const Entry& entry, const std::string& wantedModel, const Stamp& stamp) {
    if (entry.model && admitted(*entry.model) == wantedModel) return true;
    if (entry.modelName && admitted(*entry.modelName) == wantedModel) return true;
    return wantedModel == "korvath" && !entry.model && stamp.source == "native";
}

std::string soundNeedle(std::string_view sound) {
    std::string needle = " ";
    for (char c : sound) needle.push_back(c == '_' ? ' ' : c);
    return needle;
}

}  // namespace

std::string dayName(Clock::Date date) { return text::dayString(date, text::Zone::local); }

std::optional<json::Value> readSidecarObject(const fs::path& sidecar) { return SidecarFiles::readObject(sidecar); }

std::optional<fs::path> findClip(const ClipQuery& query) {
    const bool narrowed = query.clipReference || query.model || query.modelName || query.detectionID || query.among;
    if (!narrowed && indexLookup) {
        if (auto found = indexLookup(query.sound, query.detectedAt, query.clips, query.source)) return found;
    }

    const std::string day = dayName(query.detectedAt);
    const fs::path dayFolder = query.clips / day;
    const std::vector<fs::path> searched{dayFolder, dayFolder / "Routine", dayFolder / "Horse Singles",
                                         dayFolder / "Shadow Doubles", dayFolder / "Horse Singles" / "Speech"};
    std::vector<std::string> searchedAddresses;
    for (const auto& folder : searched) searchedAddresses.push_back(JournalClipReference::addressPath(folder));

    std::vector<fs::path> sidecars;
    std::optional<fs::path> referenced;
    if (!query.clipReference) {
        auto& index = JournalClipAddressIndex::shared();
        const std::vector<fs::path> clips =
            query.among ? *query.among
            : query.detectionID ? index.detectionCandidates(query.clips, day, *query.detectionID)
                                : index.timeCandidates(query.clips, day, query.sound, query.detectedAt);
        for (const auto& clip : clips) {
            const std::string parent = JournalClipReference::addressPath(clip.parent_path());
            if (std::find(searchedAddresses.begin(), searchedAddresses.end(), parent) == searchedAddresses.end()) continue;
            sidecars.push_back(clip.parent_path() / ".metadata" / (clip.stem().string() + ".json"));
        }
    } else {
        if (query.clipReference->day != day) return std::nullopt;
        auto resolution = query.clipReference->resolution();
        if (!resolution.url) return std::nullopt;
        if (!JournalClipReference::relativePath(*resolution.url, query.clips)) return std::nullopt;
        referenced = *resolution.url;
        sidecars.push_back(CaptureLayout::metadataURL(*resolution.url));
    }
    if (sidecars.empty()) return std::nullopt;

    const std::string needle = soundNeedle(query.sound);
    const std::optional<std::string> wantedModel = query.model ? std::optional(admitted(*query.model)) : std::nullopt;
    const std::optional<std::string> wantedName =
        query.modelName ? std::optional(admitted(*query.modelName)) : std::nullopt;
    const double wanted = unixSeconds(query.detectedAt);

    std::optional<fs::path> best;
    double bestDistance = 0;
    bool ambiguous = false;
    for (const auto& sidecar : sidecars) {
        if (sidecar.extension() != ".json") continue;
        if (!query.clipReference && !query.detectionID &&
            sidecar.filename().string().find(needle) == std::string::npos) {
            continue;
        }
        auto stamp = readStamp(sidecar);
        if (!stamp || stamp->sound != query.sound) continue;
        if (query.source && stamp->source != query.source) continue;
        for (const Entry& entry : stamp->entries) {
            if (query.detectionID && entry.detectionID != query.detectionID) continue;
            if (wantedModel && !modelMatches(entry, *wantedModel, *stamp)) continue;
            if (wantedName && (!entry.modelName || admitted(*entry.modelName) != *wantedName)) continue;
            const double distance = std::fabs(wanted - entry.seconds);
            if (!(distance <= entry.tolerance)) continue;
            if (!best || distance < bestDistance) {
                best = sidecar;
                bestDistance = distance;
                ambiguous = false;
            } else if (distance == bestDistance && *best != sidecar) {
                ambiguous = true;
            }
        }
    }
    if (ambiguous || !best) return std::nullopt;
    if (referenced) return referenced;
    return best->parent_path().parent_path() / (best->stem().string() + ".flac");
}
std::optional<fs::path> clipCarrying(const Uuid& detectionID, Clock::Date detectedAt, const fs::path& root,
                                     const std::optional<std::vector<fs::path>>& among) {
    std::vector<std::string> days{dayName(detectedAt)};
    if (std::string earlier = dayName(detectedAt - std::chrono::minutes(1)); earlier != days.front()) {
        days.push_back(std::move(earlier));
    }
    // The clips given that lie in `day`, as the day's own candidates would.
    auto amongIn = [&](const std::string& day) {
        std::vector<fs::path> inDay;
        for (const fs::path& clip : *among) {
            const std::optional<std::string> relative = JournalClipReference::relativePath(clip, root);
            if (relative && relative->substr(0, relative->find('/')) == day) inDay.push_back(clip);
        }
        return inDay;
    };
    std::optional<fs::path> found;
    for (const std::string& day : days) {
        for (const fs::path& clip :
             among ? amongIn(day) : JournalClipAddressIndex::shared().detectionCandidates(root, day, detectionID)) {
            // The index is a cache: the sidecar itself must still name the detection.
            const std::optional<Stamp> stamp = readStamp(CaptureLayout::metadataURL(clip));
            if (!stamp || std::ranges::none_of(stamp->entries, [&](const Entry& entry) { return entry.detectionID == detectionID; })) {
                continue;
            }
            if (found && *found != clip) return std::nullopt;
            found = clip;
        }
    }
    return found;
}

ClipVerdict verdictOf(const fs::path& clip) {
    ClipVerdict result;
    for (FinderTags::Tag& tag : FinderTags::read(clip)) result.tagNames.push_back(std::move(tag.name));
    result.verdict = FalsePositiveLog::verdict(std::span<const std::string>(result.tagNames));
    return result;
}

}  // namespace burlix::ClipLookup
