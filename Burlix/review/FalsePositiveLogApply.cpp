// The "verdict" handler: a verdict operation reaches its clip, the clip's sibling-microphone
// clips and the verdict log, each step safe to repeat.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "Burlix/clips/MicSiblings.h"
#include "Burlix/clips/ClipIndex.h"
#include "Burlix/clips/ClipMetadataRecovery.h"
#include "Burlix/clips/ClipTagHistory.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/persistence/DurableIO.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/persistence/SidecarStore.h"
#include "Burlix/review/FalsePositiveLog.h"
#include "BurlixCore/clips/CaptureDiagnostics.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/ClipFileError.h"
#include "BurlixCore/clips/SidecarFiles.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "BurlixCore/runtime/RawModelName.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Dispatch.h"
#include "Platform/Files.h"
#include "Platform/Log.h"

namespace burlix::FalsePositiveLog {

namespace {

namespace fs = std::filesystem;
using Operation = PendingVerdictsStore::Operation;
using Failure = std::expected<void, PosixError>;

PosixError eio() { return PosixError::fromErrno(EIO); }

// The sidecar as an object; empty when it cannot be read or is no object.
json::Value sidecarOrEmpty(const fs::path& sidecar) {
    if (auto object = readSidecarObject(sidecar)) return std::move(*object);
    return json::Value::object();
}

bool containsText(const json::Value& object, std::string_view key, const std::string& text) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_array()) return false;
    for (const json::Value& item : *found) {
        if (item.is_string() && item.get<std::string>() == text) return true;
    }
    return false;
}

std::vector<std::string> namesOf(const std::vector<FinderTag>& tags) {
    std::vector<std::string> names;
    for (const FinderTag& tag : tags) names.push_back(tag.name);
    return names;
}

// Each sibling microphone's clip gets the verdict and the clip's personal tags, once.
Failure applyToSiblings(const Uuid& id, const Operation& operation, const fs::path& clip, PersistenceJournal& journal) {
    auto tags = FinderTags::readChecked(clip);
    if (!tags) return std::unexpected(eio());
    std::vector<FinderTag> personal;
    for (const FinderTag& tag : *tags) {
        if (personalTags().contains(tag.name)) personal.push_back(tag);
    }
    for (const fs::path& sibling : MicSiblings::siblings(clip)) {
        auto settled = FinderTags::replaySiblingVerdict(id, operation.verdict, operation.expectedVerdict, personal, sibling, journal);
        if (!settled || !*settled) return std::unexpected(eio());
    }
    return {};
}

// The verdict, or a conflict when the clip shows neither the expected verdict nor the new one;
// then the intent marked on the clip.
Failure applyTags(const Uuid& id, const Operation& operation, const fs::path& clip, const fs::path& sidecar,
                  PersistenceJournal& journal) {
    auto tags = FinderTags::readChecked(clip);
    if (!tags) return std::unexpected(PosixError::fromErrno(static_cast<int>(tags.error().code)));
    const std::optional<DetectionVerdict> present = verdict(std::span<const FinderTag>(*tags));
    std::vector<FinderTag> changed = *tags;
    applyVerdict(operation.verdict, changed);
    const std::optional<DetectionVerdict>& expected = operation.expectedVerdict;
    const bool applies = (!present && !expected) || (present && expected && *present == *expected) ||
                         (present && *present == operation.verdict);
    if (applies) {
        auto address = JournalClipReference::make(clip);
        if (!address) return std::unexpected(eio());
        const FinderTags::TagMutation mutation{address, FinderTags::approvedForJournal(*tags), FinderTags::approvedForJournal(changed),
                                               std::nullopt, std::nullopt};
        if (!FinderTags::replayMutation(id, mutation)) return std::unexpected(eio());
        if (auto siblings = applyToSiblings(id, operation, clip, journal); !siblings) return siblings;
        if (triggerLogVerdict) triggerLogVerdict(clip, namesOf(FinderTags::read(clip)));
    } else if (!ClipTagHistory::conflict(clip, namesOf(*tags), namesOf(changed))) {
        return std::unexpected(eio());
    }
    const std::string idText = id.uuidString();
    const bool marked = SidecarStore::update(sidecar, false, [&](json::Value& object) {
        if (!object.is_object()) return;
        json::Value intents = object.contains("journalVerdictIntents") && object["journalVerdictIntents"].is_array()
                                  ? object["journalVerdictIntents"]
                                  : json::Value::array();
        if (std::ranges::any_of(intents, [](const json::Value& item) { return !item.is_string(); })) intents = json::Value::array();
        if (std::ranges::none_of(intents, [&](const json::Value& item) { return item.get<std::string>() == idText; })) {
            intents.push_back(idText);
        }
        object["journalVerdictIntents"] = std::move(intents);
    });
    if (!marked) return std::unexpected(eio());
    UniqueFd fd(::open(sidecar.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::unexpected(eio());
    if (auto synced = DurableIO::sync(fd.get()); !synced) return synced;
    return DurableIO::syncDirectory(sidecar.parent_path());
}

Failure applyVerdictOperation(const Operation& operation, const Uuid& id, const fs::path& found, PersistenceJournal& journal) {
    const fs::path clip = ClipIndex::shared().current(found);
    const fs::path sidecar = CaptureLayout::metadataURL(clip);
    if (!containsText(sidecarOrEmpty(sidecar), "journalVerdictIntents", id.uuidString())) {
        if (auto applied = applyTags(id, operation, clip, sidecar, journal); !applied) return applied;
    }
    if (!SidecarStore::flush(sidecar)) return std::unexpected(eio());
    auto record = verdictRecord(operation, clip);
    if (!record) return std::unexpected(record.error());
    record->journalID = id;
    if (auto appended = VerdictLog::appendSynchronously(*record); !appended) {
        return std::unexpected(appended.error().kind == VerdictLog::Error::Kind::posix ? appended.error().posix : eio());
    }
    return {};
}

}  // namespace

bool allowedModel(const std::string& model) {
    return ClipMetadataPrivacy::allows(model, ClipMetadataPrivacy::Rule::model) || RawModelName::make(model).has_value();
}

std::string admissionKey(std::string_view sound, std::string_view admittedModel, const std::optional<Uuid>& detectionID,
                         double detectedAtSeconds) {
    if (detectionID) return detectionID->uuidString();
    return std::string(sound) + ":" + std::string(admittedModel) + ":" + decimalText(detectedAtSeconds);
}

namespace {

void logSaveFailure(const Operation& operation, const ClipFileError& error) {
    Log::line(CaptureDiagnostics::message(CaptureDiagnostics::Operation::pendingVerdictSave, error, operation.detectionID));
}

}  // namespace

void submitVerdict(const std::string& key, Operation fresh, PersistenceJournal& journal,
                   std::function<void(Submission, const Operation&)> done) {
    auto finish = [done](Submission outcome, Operation operation) {
        MainActor::async([done, outcome, operation = std::move(operation)] { done(outcome, operation); });
    };
    Operation operation = std::move(fresh);
    {
        std::lock_guard guard(admissionLock);
        auto found = awaitingAdmission.find(key);
        if (found == awaitingAdmission.end()) {
            awaitingAdmission.emplace(key, operation);
        } else if (found->second.verdict == operation.verdict) {
            operation = found->second;
        } else {
            return finish(Submission::refused, std::move(operation));
        }
    }
    auto payload = json::compact(operation.toJSON());
    if (!payload) {
        logSaveFailure(operation, ClipFileError::posix(EINVAL));
        return finish(Submission::failed, std::move(operation));
    }
    journal.submitDurably(
        PendingVerdictsStore::journalKind, std::move(*payload), operation.id,
        [&journal](const Uuid& id, std::string_view data) { return applyJournalVerdict(id, data, &journal); },
        [key, operation, finish](std::expected<Uuid, PersistenceJournal::Failure> result) {
            if (!result) {
                logSaveFailure(operation, ClipFileError{ClipFileError::Domain::other, static_cast<std::int64_t>(result.error())});
                return finish(Submission::failed, operation);
            }
            {
                std::lock_guard guard(admissionLock);
                awaitingAdmission.erase(key);
            }
            finish(Submission::durable, operation);
        });
}

std::filesystem::path journalClips() {
    if (journalClipsOverride) return *journalClipsOverride;
    return TestRun::home() / "Documents" / "Roviro Clips";
}

std::expected<VerdictRecord, PosixError> verdictRecord(const Operation& operation, const fs::path& clip) {
    auto bytes = SidecarFiles::readBytes(CaptureLayout::metadataURL(clip));
    if (!bytes) return std::unexpected(bytes.error());
    auto parsed = json::parse(*bytes);
    if (!parsed) return std::unexpected(PosixError::fromErrno(EINVAL));
    const json::Value sidecar = parsed->is_object() ? std::move(*parsed) : json::Value::object();

    // A verdict given on one place of the clip is only logged against that same clip.
    if (operation.clipReference) {
        const JournalClipReference& given = *operation.clipReference;
        const auto own = JournalClipReference::make(clip);
        const bool matches = ClipMetadataPrivacy::allows(given.day, ClipMetadataPrivacy::Rule::day) &&
                             ClipMetadataPrivacy::allows(given.pathID, ClipMetadataPrivacy::Rule::sha256) && own &&
                             own->day == given.day &&
                             (own->pathID == given.pathID || containsText(sidecar, "journalPathIDs", given.pathID));
        if (!matches) return std::unexpected(PosixError::fromErrno(EINVAL));
    }

    // A sequence clip speaks for each of its calls: the call judged is the source of the facts.
    const json::Value* source = &sidecar;
    if (operation.detectionID) {
        const std::string wanted = operation.detectionID->uuidString();
        const auto own = sidecar.find("detectionID");
        const bool ownMatches = own != sidecar.end() && own->is_string() && own->get<std::string>() == wanted;
        const auto sequence = sidecar.find("sequence");
        if (!ownMatches && sequence != sidecar.end() && sequence->is_object() && sequence->contains("calls") &&
            (*sequence)["calls"].is_array()) {
            for (const json::Value& call : (*sequence)["calls"]) {
                if (call.is_object() && call.contains("detectionID") && call["detectionID"] == wanted) {
                    source = &call;
                    break;
                }
            }
        }
    }
    auto text = [&](std::string_view key) -> std::optional<std::string> {
        auto found = source->find(key);
        if (found != source->end() && found->is_string()) return found->get<std::string>();
        return std::nullopt;
    };
    VerdictRecord record;
    record.sound = operation.sound;
    record.model = text("model").value_or(operation.model);
    record.confidence = operation.confidence;
    record.given = operation.verdict;
    record.at = operation.requestedAt;
    record.clipPath = clip.string();
    record.modelName = text("modelName") ? text("modelName") : operation.modelName;
    const auto detection = text("detectionID");
    record.detectionID = detection && Uuid::parse(*detection) ? Uuid::parse(*detection) : operation.detectionID;
    const auto seconds = source->find("detectedAtSeconds");
    record.detectedAtSeconds = seconds != source->end() && seconds->is_number() ? std::optional(seconds->get<double>())
                                                                                : operation.detectedAtSeconds;
    record.detectedAt = record.detectedAtSeconds ? dateFromUnixSeconds(*record.detectedAtSeconds).value_or(operation.detectedAt)
                                                 : operation.detectedAt;
    record.clipReference = operation.clipReference;
    return record;
}

bool applyJournalVerdict(const Uuid& id, std::string_view payload, PersistenceJournal* journal) {
    // What can never apply is set aside by the journal instead of being retried for ever.
    auto never = [&] {
        if (journal) journal->recordPermanentFailure(id, PersistenceJournal::ApplyFailureReason::invalidReference);
        return false;
    };
    auto parsed = json::parse(payload);
    if (!parsed) return never();
    auto operation = Operation::fromJSON(*parsed);
    if (!operation) return never();
    if (!ClipMetadataPrivacy::isSound(operation->sound) || !allowedModel(operation->model) ||
        (operation->modelName && !allowedModel(*operation->modelName))) {
        return never();
    }
    ClipQuery query;
    query.sound = operation->sound;
    query.detectedAt = operation->detectedAtSeconds ? dateFromUnixSeconds(*operation->detectedAtSeconds).value_or(operation->detectedAt)
                                                    : operation->detectedAt;
    query.clips = journalClips();
    query.model = operation->model;
    query.modelName = operation->modelName;
    query.detectionID = operation->detectionID;
    query.source = operation->model == "korvath" ? "native" : "roviro";
    query.clipReference = operation->clipReference;
    const auto clip = findClip(query);
    if (!clip) return false;
    // The siblings' own tag intents go to the journal of the verdict (the shared one when none).
    auto applied = applyVerdictOperation(*operation, id, *clip, journal ? *journal : PersistenceJournal::shared());
    if (!applied && applied.error().code == EINVAL) return never();
    return applied.has_value();
}

}  // namespace burlix::FalsePositiveLog
