// The "sequence-metadata" journal: facts about a detection wait for its clip and then land in its
// sidecar (versioned and digested) and its tags, never over a value somebody else wrote.
#include <cerrno>
#include <chrono>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Burlix/clips/CaptureReplay.h"
#include "Burlix/clips/ClipFileLock.h"
#include "Burlix/clips/ClipIndex.h"
#include "Burlix/clips/ClipMetadataRecovery.h"
#include "Burlix/clips/ClipMetadataSync.h"
#include "Burlix/clips/ClipMoveRecovery.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/persistence/DurableIO.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/persistence/SidecarStore.h"
#include "Burlix/persistence/StrictJSON.h"
#include "Burlix/review/DetectionHistory.h"
#include "Burlix/review/FalsePositiveLog.h"
#include "Burlix/review/ReviewRecordReader.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "Platform/Base64.h"
#include "Platform/Log.h"

namespace burlix::FalsePositiveLog {

namespace {

namespace fs = std::filesystem;
constexpr double minusInfinity = -std::numeric_limits<double>::infinity();
// Seconds after its detection by which a capture has long reached the capture spool, whose
// records say from then on whether the fact's clip may still come.
constexpr double clipWaitSeconds = 120;

std::optional<DeferredClipMutation> decodeMutation(std::string_view payload) {
    auto parsed = json::parse(payload);
    if (!parsed) return std::nullopt;
    auto mutation = DeferredClipMutation::fromJSON(*parsed);
    if (!mutation) return std::nullopt;
    return std::move(*mutation);
}

// Whether a decoded mutation may ever apply.
bool admissible(const DeferredClipMutation& mutation) {
    return std::isfinite(mutation.mutationVersion) && ClipMetadataPrivacy::isSound(mutation.sound);
}

double numberOr(const json::Value& object, std::string_view key, double fallback) {
    if (!object.is_object()) return fallback;
    auto found = object.find(key);
    return found != object.end() && found->is_number() ? found->get<double>() : fallback;
}

// The largest of the recorded version, the field object's own version and, for "card", the
// sidecar's "journalCardAt"; minus infinity when none is a number.
double fieldVersion(const json::Value& sidecar, const json::Value& versions, const std::string& field) {
    double version = numberOr(versions, field, minusInfinity);
    if (const json::Value* object = json::member(sidecar, field)) version = std::max(version, numberOr(*object, "journalVersion", minusInfinity));
    if (field == "card") version = std::max(version, numberOr(sidecar, "journalCardAt", minusInfinity));
    return version;
}

std::optional<std::string> textOf(const json::Value& object, std::string_view key) {
    const json::Value* found = json::member(object, key);
    if (found && found->is_string()) return found->get<std::string>();
    return std::nullopt;
}

bool hasCompleteCalls(const json::Value& object) {
    return object.is_object() && object.contains("calls") && textOf(object, "outcome") == "complete";
}

// `into` with `from`'s top-level values written over it.
json::Value merged(json::Value into, const json::Value& from) {
    if (!into.is_object()) into = json::Value::object();
    for (auto item = from.begin(); item != from.end(); ++item) into[item.key()] = item.value();
    return into;
}

json::Value objectOf(const json::Value& sidecar, const std::string& field) {
    const json::Value* found = json::member(sidecar, field);
    return found && found->is_object() ? *found : json::Value::object();
}

// The conflict check of one field: whether the sidecar holds a value that neither this fact's
// before image nor a journal's own write explains.
bool conflicts(const DeferredClipMutation& mutation, const std::string& field, const json::Value& sidecar,
               const json::Value& versions, const json::Value& digests, const std::optional<json::Value>& sequence) {
    const json::Value object = objectOf(sidecar, field);
    const double current = fieldVersion(sidecar, versions, field);
    if (mutation.mutationVersion < current) return false;  // stale: skipped, not a conflict
    const auto digest = metadataFieldDigest(json::member(sidecar, field));
    if (!digest) return true;
    const bool bothComplete = field == "sequence" && hasCompleteCalls(object) && sequence &&
                              textOf(*sequence, "outcome") == "complete";
    const std::optional<std::string> journalled = textOf(digests, field);
    const bool journalWrote = object.contains("journalVersion") && journalled == *digest;

    std::optional<std::string> expected;
    if (mutation.beforeImageHashes) {
        if (auto found = mutation.beforeImageHashes->find(field); found != mutation.beforeImageHashes->end()) expected = found->second;
    }
    if (expected) {
        double before = minusInfinity;
        if (mutation.beforeImageVersions) {
            if (auto found = mutation.beforeImageVersions->find(field); found != mutation.beforeImageVersions->end()) before = found->second;
        }
        if (*digest == *expected) {
            if (current <= before) return false;
            return journalled && *journalled != *digest && !bothComplete;
        }
        return !(journalWrote || bothComplete);
    }
    if (journalled && *journalled != *digest && !bothComplete) return true;
    if (!json::member(sidecar, field)) return false;
    if (journalWrote) return false;
    if (field == "card") {
        const bool placeholder = object.size() == 2 && object.contains("offered") && object["offered"] == false &&
                                 textOf(object, "reason") == "awaiting disposition";
        const json::Value* offered = json::member(object, "offered");
        if (placeholder) return false;
        if (offered && offered->is_boolean()) return !(mutation.offered && offered->get<bool>() == *mutation.offered);
        return mutation.offered.has_value();
    }
    if (field == "sequenceAction") {
        if (auto result = textOf(object, "result")) return !(mutation.action && *mutation.action == *result);
        return mutation.action.has_value();
    }
    if (bothComplete || !sequence) return false;
    return merged(object, *sequence) != object;
}

void recordWrite(json::Value& sidecar, json::Value& versions, json::Value& digests, const std::string& field, double version) {
    versions[field] = version;
    const auto digest = metadataFieldDigest(json::member(sidecar, field));
    if (digest) {
        digests[field] = *digest;
    } else {
        digests.erase(field);
    }
}

// What the sidecar change found, for the steps after it.
struct Change {
    bool conflict = false;
    bool tagCurrent = false;
    bool sequenceWritten = false;
};

Change changeSidecar(json::Value& sidecar, const DeferredClipMutation& mutation, const Uuid& id,
                     const std::optional<json::Value>& sequence) {
    Change change;
    if (!sidecar.is_object()) {
        change.conflict = true;
        return change;
    }
    json::Value versions = objectOf(sidecar, "journalSequenceVersions");
    if (std::ranges::any_of(versions, [](const json::Value& item) { return !item.is_number(); })) versions = json::Value::object();
    json::Value digests = objectOf(sidecar, "journalSequenceDigests");
    if (std::ranges::any_of(digests, [](const json::Value& item) { return !item.is_string(); })) digests = json::Value::object();
    for (const std::string& field : metadataFields(mutation)) {
        if (conflicts(mutation, field, sidecar, versions, digests, sequence)) {
            change.conflict = true;
            return change;
        }
    }
    const double version = mutation.mutationVersion;
    const std::string intent = id.uuidString();
    if (mutation.offered && version >= fieldVersion(sidecar, versions, "card")) {
        json::Value card = objectOf(sidecar, "card");
        if (*mutation.offered && !(card.contains("offered") && card["offered"] == true)) card = json::Value::object();
        card["offered"] = *mutation.offered;
        card["journalVersion"] = version;
        card["journalIntentID"] = intent;
        sidecar["card"] = std::move(card);
        recordWrite(sidecar, versions, digests, "card", version);
    }
    if (mutation.action && version >= fieldVersion(sidecar, versions, "sequenceAction")) {
        sidecar["sequenceAction"] = json::Value{{"result", *mutation.action}, {"journalVersion", version}, {"journalIntentID", intent}};
        recordWrite(sidecar, versions, digests, "sequenceAction", version);
    }
    if (mutation.tag) {
        const std::string guard = mutation.action ? "sequenceAction" : "tag";
        const double guardVersion = std::max(numberOr(versions, guard, minusInfinity),
                                             numberOr(objectOf(sidecar, guard), "journalVersion", minusInfinity));
        change.tagCurrent = version >= guardVersion;
        if (change.tagCurrent) versions[guard] = version;
    }
    if (sequence) {
        json::Value existing = objectOf(sidecar, "sequence");
        const bool keepComplete = hasCompleteCalls(existing) && textOf(*sequence, "outcome") != "complete";
        if (version >= fieldVersion(sidecar, versions, "sequence") && !keepComplete) {
            json::Value written = existing.contains("calls") && textOf(*sequence, "outcome") == "complete"
                                      ? std::move(existing)
                                      : merged(std::move(existing), *sequence);
            written["journalVersion"] = version;
            written["journalIntentID"] = intent;
            sidecar["sequence"] = std::move(written);
            recordWrite(sidecar, versions, digests, "sequence", version);
            change.sequenceWritten = true;
        }
    }
    sidecar["journalSequenceVersions"] = std::move(versions);
    sidecar["journalSequenceDigests"] = std::move(digests);
    return change;
}

std::optional<fs::path> locate(const DeferredClipMutation& mutation, const fs::path& root) {
    if (mutation.clipReference) return mutation.clipReference->resolution().url;
    ClipQuery query;
    query.sound = mutation.sound;
    query.detectedAt = mutation.detectedAt;
    query.clips = root;
    return findClip(query);
}

// Adds a tag with an intent id derived from the fact's, so that a repeat finds the add made.
bool addTag(const Uuid& id, const std::string& name, std::int64_t color, const fs::path& clip, PersistenceJournal& journal,
            const std::string& guardField, double guardVersion) {
    const Uuid tagIntent = FinderTags::addIntentID(id, name);
    auto added = ClipMetadataRecovery::withCapacityRetry(
        [&] { return FinderTags::replayAdd(tagIntent, name, color, clip, journal, guardField, guardVersion); },
        [](const ClipFileError& error) { return FinderTags::isRecoveryCapacity(error); });
    return added && *added;
}

}  // namespace

double nextMetadataVersion() {
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::lock_guard guard(metadataVersionLock);
    const double above = std::nextafter(lastMetadataVersion, std::numeric_limits<double>::infinity());
    lastMetadataVersion = now > above ? now : above;
    return lastMetadataVersion;
}

json::Value DeferredClipMutation::toJSON() const {
    json::Value object = json::Value::object();
    object["sound"] = sound;
    object["detectedAt"] = referenceDateSeconds(detectedAt);
    object["mutationVersion"] = mutationVersion;
    if (sequence) object["sequence"] = base64::encode(std::string_view(*sequence));
    if (offered) object["offered"] = *offered;
    if (tag) object["tag"] = json::Value{{"name", tag->name}, {"color", tag->color}};
    if (action) object["action"] = *action;
    if (clipReference) object["clipReference"] = clipReference->toJSON();
    if (beforeImageHashes) object["beforeImageHashes"] = *beforeImageHashes;
    if (beforeImageVersions) object["beforeImageVersions"] = *beforeImageVersions;
    return object;
}

std::expected<DeferredClipMutation, json::DecodeError> DeferredClipMutation::fromJSON(const json::Value& value) {
    ReviewRecordReader reader(value);
    DeferredClipMutation mutation;
    mutation.sound = reader.string("sound");
    mutation.detectedAt = reader.referenceDate("detectedAt");
    if (auto version = reader.optionalDouble("mutationVersion")) {
        mutation.mutationVersion = *version;
    } else if (reader.ok()) {
        reader.fail(json::DecodeError{"mutationVersion", "missing"});
    }
    if (auto sequence = reader.optionalString("sequence")) {
        mutation.sequence = base64::decode(*sequence);
        if (!mutation.sequence) reader.fail(json::DecodeError{"sequence", "not Base64"});
    }
    if (const json::Value* offered = json::member(value, "offered"); offered && !offered->is_null()) {
        if (offered->is_boolean()) {
            mutation.offered = offered->get<bool>();
        } else {
            reader.fail(json::DecodeError{"offered", "not a boolean"});
        }
    }
    if (const json::Value* tag = reader.object("tag", false)) {
        ReviewRecordReader tagReader(*tag, "tag");
        FinderTags::JournalTag decoded;
        decoded.name = tagReader.string("name");
        const auto color = tagReader.optionalInt("color");
        if (!color && tagReader.ok()) tagReader.fail(json::DecodeError{"tag.color", "missing"});
        decoded.color = color.value_or(0);
        if (!tagReader.ok()) reader.fail(*tagReader.error());
        mutation.tag = std::move(decoded);
    }
    mutation.action = reader.optionalString("action");
    mutation.clipReference = reader.optionalClipReference("clipReference");
    if (const json::Value* hashes = reader.object("beforeImageHashes", false)) {
        std::map<std::string, std::string> decoded;
        for (auto item = hashes->begin(); item != hashes->end(); ++item) {
            if (!item->is_string()) reader.fail(json::DecodeError{"beforeImageHashes", "not a string"});
            else decoded[item.key()] = item->get<std::string>();
        }
        mutation.beforeImageHashes = std::move(decoded);
    }
    if (const json::Value* versions = reader.object("beforeImageVersions", false)) {
        std::map<std::string, double> decoded;
        for (auto item = versions->begin(); item != versions->end(); ++item) {
            if (!item->is_number()) reader.fail(json::DecodeError{"beforeImageVersions", "not a number"});
            else decoded[item.key()] = item->get<double>();
        }
        mutation.beforeImageVersions = std::move(decoded);
    }
    if (!reader.ok()) return std::unexpected(*reader.error());
    return mutation;
}

std::vector<std::string> metadataFields(const DeferredClipMutation& mutation) {
    std::vector<std::string> fields;
    if (mutation.offered) fields.emplace_back("card");
    if (mutation.action) fields.emplace_back("sequenceAction");
    if (mutation.sequence) fields.emplace_back("sequence");
    return fields;
}

void recordSequence(const std::string& sound, Clock::Date detectedAt, const json::Value& fields) {
    recordSequence(sound, detectedAt, fields, PersistenceJournal::shared());
}

void recordSequence(const std::string& sound, Clock::Date detectedAt, const json::Value& fields,
                    PersistenceJournal& journal) {
    const json::Value cleaned = ClipMetadataPrivacy::sanitize(json::Value{{"sequence", fields}}, ClipMetadataPrivacy::fields());
    const json::Value* sequence = json::member(cleaned, "sequence");
    auto text = json::compact(sequence && sequence->is_object() ? *sequence : json::Value::object());
    if (!text) return;
    DeferredClipMutation mutation;
    mutation.sound = sound;
    mutation.detectedAt = detectedAt;
    mutation.sequence = std::move(*text);
    enqueueMetadata(mutation, journal);
}

void enqueueMetadata(const DeferredClipMutation& mutation) { enqueueMetadata(mutation, PersistenceJournal::shared()); }

void enqueueMetadata(const DeferredClipMutation& mutation, PersistenceJournal& journal) {
    if (!ClipMetadataPrivacy::isSound(mutation.sound)) return;
    auto payload = json::compact(mutation.toJSON());
    if (!payload) return;
    journal.submitPrepared(metadataJournalKind, std::move(*payload), journalMetadataApplier(journal),
                           [](std::string_view prepared) -> std::optional<std::string> {
                               auto result = prepareMetadataPayload(prepared);
                               if (!result) return std::nullopt;
                               return std::move(*result);
                           });
}

std::expected<std::string, PosixError> prepareMetadataPayload(std::string_view payload) {
    auto mutation = decodeMutation(payload);
    // What can never apply is admitted as it is and set aside by the apply step, instead of
    // being prepared again in memory until the process ends.
    if (!mutation || !admissible(*mutation)) return std::string(payload);
    mutation->beforeImageHashes.reset();
    mutation->beforeImageVersions.reset();
    ClipQuery query;
    query.sound = mutation->sound;
    query.detectedAt = mutation->detectedAt;
    query.clips = journalClips();
    if (const auto clip = findClip(query)) {
        auto imaged = ClipFileLock::withCurrent(*clip, [&](const fs::path& current) {
            mutation->clipReference = JournalClipReference::identified(current);
            // A clip whose sidecar cannot be read yet has no before image: the apply step then
            // compares contents, as for a clip found only later.
            auto bytes = DurableIO::readIfPresent(CaptureLayout::metadataURL(current));
            if (!bytes || !*bytes) return false;
            auto sidecar = StrictJSON::object(**bytes);
            if (!sidecar) return false;
            const json::Value versions = objectOf(*sidecar, "journalSequenceVersions");
            std::map<std::string, std::string> hashes;
            std::map<std::string, double> fieldVersions;
            for (const std::string& field : metadataFields(*mutation)) {
                auto digest = metadataFieldDigest(json::member(*sidecar, field));
                if (!digest) return false;
                hashes[field] = *digest;
                if (const double version = fieldVersion(*sidecar, versions, field); std::isfinite(version)) {
                    fieldVersions[field] = version;
                }
            }
            mutation->beforeImageHashes = std::move(hashes);
            mutation->beforeImageVersions = std::move(fieldVersions);
            return true;
        });
        if (!imaged) {
            return std::unexpected(imaged.error().kind == ClipFileLock::Error::Kind::lock ? imaged.error().posix
                                                                                          : PosixError::fromErrno(EIO));
        }
    }
    auto encoded = json::compact(mutation->toJSON());
    if (!encoded) return std::unexpected(PosixError::fromErrno(EINVAL));
    return std::move(*encoded);
}

bool applyMetadataMutation(const Uuid& id, std::string_view payload, PersistenceJournal& journal,
                           const std::function<void()>& onConflict) {
    auto mutation = decodeMutation(payload);
    std::optional<json::Value> sequence;
    if (mutation && mutation->sequence) {
        auto parsed = json::parse(*mutation->sequence);
        if (parsed && parsed->is_object()) sequence = std::move(*parsed);
    }
    // Set aside, not retried for ever: nothing about it can change.
    if (!mutation || !admissible(*mutation) || (mutation->sequence && !sequence)) {
        journal.recordPermanentFailure(id, PersistenceJournal::ApplyFailureReason::invalidReference);
        return false;
    }
    const fs::path root = journalClips();
    auto found = locate(*mutation, root);
    if (!found) {
        ClipMoveRecovery::recoverIfNeeded(root / dayName(mutation->detectedAt));
        found = locate(*mutation, root);
    }
    if (!found) {
        // A fact whose clip can no longer come is set aside as a permanent failure rather than
        // retried for ever: none is found though the detection is old enough (by the review
        // clock) and no capture that could still become it is waiting. One whose capture is
        // merely late (still in the spool, kept by a full disk or left for the next launch)
        // waits for its clip.
        const double waited = std::chrono::duration<double>(DetectionHistory::clock().now() - mutation->detectedAt).count();
        if (!(waited >= clipWaitSeconds) || !CaptureReplay::noCaptureWaiting(mutation->detectedAt)) return false;
        // A save that finished since the first look removed its spool record after its clip.
        if (locate(*mutation, root)) return false;
        journal.recordPermanentFailure(id, PersistenceJournal::ApplyFailureReason::referenceUnresolved);
        return false;
    }

    fs::path clip = ClipIndex::shared().current(*found);
    Change change;
    bool updated = false;
    bool settled = false;
    for (int attempt = 0; attempt < ClipFileLock::maximumTries && !settled; ++attempt) {
        fs::path moved;
        auto locked = FinderTags::withLock(clip, false, [&]() -> std::expected<void, ClipFileError> {
            moved = ClipIndex::shared().current(clip);
            if (moved != clip) return {};
            settled = true;
            updated = SidecarStore::update(CaptureLayout::metadataURL(clip), false, [&](json::Value& sidecar) {
                change = changeSidecar(sidecar, *mutation, id, sequence);
            });
            return {};
        });
        if (!locked) return false;
        if (!settled) clip = moved;
    }
    if (!settled) return false;
    if (change.conflict) {
        if (onConflict) onConflict();
        return false;
    }
    if (!updated) return false;
    ClipMetadataSync::schedule(clip, "sidecar", true);

    if (mutation->tag && change.tagCurrent) {
        const FinderTags::JournalTag& tag = *mutation->tag;
        if (!ClipMetadataPrivacy::approvedTags().contains(tag.name) || tag.color < 0 || tag.color > 7) return false;
        const std::string guard = mutation->action ? "sequenceAction" : "tag";
        if (!addTag(id, tag.name, tag.color, clip, journal, guard, mutation->mutationVersion)) return false;
    }
    if (change.sequenceWritten && sequence && textOf(*sequence, "outcome") == "lone") {
        if (!ClipMetadataPrivacy::approvedTags().contains("Single")) return false;
        if (!addTag(id, "Single", 0, clip, journal, "sequence", mutation->mutationVersion)) return false;
        if (mutation->sound == "horse_call") {
            const fs::path current = ClipIndex::shared().current(clip);
            const std::string folder = current.parent_path().filename().string();
            if (ClipMetadataPrivacy::allows(folder, ClipMetadataPrivacy::Rule::day) || folder == "Horse Singles") {
                if (!horseSinglesMove) return false;
                if (!horseSinglesMove(current, mutation->mutationVersion)) {
                    if (horseSinglesRefusedForGood && horseSinglesRefusedForGood(current)) {
                        journal.recordPermanentFailure(id, PersistenceJournal::ApplyFailureReason::destinationFailed);
                        Log::line(fmt::format("[Burlix] clip={} horse-single-refused; sequence fact set aside",
                                              ClipMetadataSync::clipID(current)));
                    }
                    return false;
                }
            }
        }
    }
    return true;
}

std::function<bool(const Uuid& id, std::string_view payload)> journalMetadataApplier(PersistenceJournal& journal) {
    return [&journal](const Uuid& id, std::string_view payload) {
        return applyMetadataMutation(id, payload, journal, [&journal, id] {
            journal.recordFailureReason(id, PersistenceJournal::ApplyFailureReason::metadataConflict);
        });
    };
}

}  // namespace burlix::FalsePositiveLog
