#include "Burlix/review/DetectionHistory.h"

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/clips/CaptureReplay.h"
#include "Burlix/persistence/DurableIO.h"
#include "Burlix/persistence/HistoryPersistence.h"
#include "Burlix/persistence/PersistenceFlush.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/review/CaptureTicket.h"
#include "Burlix/review/FalsePositiveLog.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "Platform/Bundle.h"
#include "Platform/Log.h"
#include "Platform/Text.h"

namespace burlix::DetectionHistory {

namespace fs = std::filesystem;
using Reason = PersistenceJournal::ApplyFailureReason;

namespace {

std::atomic<const Clock*> clockOverride{nullptr};

template <typename T>
std::expected<T, json::DecodeError> failed(json::DecodeError error) {
    return std::unexpected(std::move(error));
}

std::expected<Clock::Date, json::DecodeError> readDate(const json::Value& object, std::string_view key,
                                                      Record::DateForm form) {
    if (form == Record::DateForm::reference) {
        auto seconds = json::requireDouble(object, key);
        if (!seconds) return failed<Clock::Date>(seconds.error());
        auto date = dateFromReferenceSeconds(*seconds);
        if (!date) return failed<Clock::Date>(json::DecodeError{std::string(key), "date out of range"});
        return *date;
    }
    auto textValue = json::requireString(object, key);
    if (!textValue) return failed<Clock::Date>(textValue.error());
    auto date = text::parseISO8601(*textValue);
    if (!date) date = text::parseISO8601(*textValue, text::FractionalSeconds::included);
    if (!date) return failed<Clock::Date>(json::DecodeError{std::string(key), "expected an ISO 8601 date"});
    return *date;
}

bool passes(std::string_view value, const ClipMetadataPrivacy::Rule& rule) {
    return ClipMetadataPrivacy::allows(value, rule);
}

bool referenceIsWellFormed(const JournalClipReference& reference) {
    return passes(reference.day, ClipMetadataPrivacy::Rule::day) &&
           passes(reference.pathID, ClipMetadataPrivacy::Rule::sha256);
}

PersistenceJournal& journalOr(PersistenceJournal* journal) {
    return journal ? *journal : PersistenceJournal::shared();
}

}  // namespace

// --- records ---------------------------------------------------------------------------------

json::Value Record::toJSON(DateForm form) const {
    json::Value object = json::Value::object();
    if (detectionID) object["detectionID"] = detectionID->uuidString();
    if (detectedAtSeconds) object["detectedAtSeconds"] = *detectedAtSeconds;
    object["sound"] = sound;
    if (form == DateForm::reference) {
        object["detectedAt"] = referenceDateSeconds(detectedAt);
    } else {
        object["detectedAt"] = text::iso8601(detectedAt);
    }
    object["confidence"] = json::floatValue(confidence);
    object["power"] = json::floatValue(power);
    object["model"] = model;
    if (modelName) object["modelName"] = *modelName;
    object["outcome"] = outcome;
    if (reason) object["reason"] = *reason;
    if (mouseIdleSeconds) object["mouseIdleSeconds"] = *mouseIdleSeconds;
    if (clipPath) object["clipPath"] = *clipPath;
    if (clipReference) object["clipReference"] = clipReference->toJSON();
    if (blockerAges) {
        json::Value ages = json::Value::object();
        for (const auto& [blocker, age] : *blockerAges) ages[blocker] = age;
        object["blockerAges"] = std::move(ages);
    }
    if (latencySeconds) object["latencySeconds"] = *latencySeconds;
    if (shadowModelsRunning) object["shadowModelsRunning"] = *shadowModelsRunning;
    return object;
}

std::expected<Record, json::DecodeError> Record::fromJSON(const json::Value& value, DateForm form) {
    if (auto ok = json::requireObject(value); !ok) return failed<Record>(ok.error());
    Record record;
    auto id = json::optionalString(value, "detectionID");
    if (!id) return failed<Record>(id.error());
    if (*id) {
        record.detectionID = Uuid::parse(**id);
        if (!record.detectionID) return failed<Record>(json::DecodeError{"detectionID", "expected a UUID"});
    }
    auto seconds = json::optionalDouble(value, "detectedAtSeconds");
    auto sound = json::requireString(value, "sound");
    auto detectedAt = readDate(value, "detectedAt", form);
    auto confidence = json::requireFloat(value, "confidence");
    auto power = json::requireFloat(value, "power");
    auto model = json::requireString(value, "model");
    auto modelName = json::optionalString(value, "modelName");
    auto outcome = json::requireString(value, "outcome");
    auto reason = json::optionalString(value, "reason");
    auto idle = json::optionalDouble(value, "mouseIdleSeconds");
    auto clipPath = json::optionalString(value, "clipPath");
    auto latency = json::optionalDouble(value, "latencySeconds");
    auto shadows = json::optionalInt(value, "shadowModelsRunning");
    if (!seconds) return failed<Record>(seconds.error());
    if (!sound) return failed<Record>(sound.error());
    if (!detectedAt) return failed<Record>(detectedAt.error());
    if (!confidence) return failed<Record>(confidence.error());
    if (!power) return failed<Record>(power.error());
    if (!model) return failed<Record>(model.error());
    if (!modelName) return failed<Record>(modelName.error());
    if (!outcome) return failed<Record>(outcome.error());
    if (!reason) return failed<Record>(reason.error());
    if (!idle) return failed<Record>(idle.error());
    if (!clipPath) return failed<Record>(clipPath.error());
    if (!latency) return failed<Record>(latency.error());
    if (!shadows) return failed<Record>(shadows.error());
    record.detectedAtSeconds = *seconds;
    record.sound = *sound;
    record.detectedAt = *detectedAt;
    record.confidence = *confidence;
    record.power = *power;
    record.model = *model;
    record.modelName = *modelName;
    record.outcome = *outcome;
    record.reason = *reason;
    record.mouseIdleSeconds = *idle;
    record.clipPath = *clipPath;
    record.latencySeconds = *latency;
    record.shadowModelsRunning = *shadows;
    auto reference = json::optionalObjectMember(value, "clipReference");
    if (!reference) return failed<Record>(reference.error());
    if (*reference) {
        auto decoded = JournalClipReference::fromJSON(**reference);
        if (!decoded) return failed<Record>(decoded.error().under("clipReference"));
        record.clipReference = *decoded;
    }
    auto ages = json::optionalObjectMember(value, "blockerAges");
    if (!ages) return failed<Record>(ages.error());
    if (*ages) {
        std::map<std::string, double> decoded;
        for (const auto& [blocker, age] : (*ages)->items()) {
            auto number = json::asDouble(age, "blockerAges." + blocker);
            if (!number) return failed<Record>(number.error());
            decoded[blocker] = *number;
        }
        record.blockerAges = std::move(decoded);
    }
    return record;
}

json::Value JournalRecord::toJSON() const {
    json::Value object = json::Value::object();
    object["record"] = record.toJSON(Record::DateForm::reference);
    object["awaitingCapture"] = awaitingCapture;
    object["version"] = version;
    if (reasonCode) object["reasonCode"] = *reasonCode;
    if (clip) object["clip"] = clip->toJSON();
    return object;
}

std::expected<JournalRecord, json::DecodeError> JournalRecord::fromJSON(const json::Value& value) {
    if (auto ok = json::requireObject(value); !ok) return failed<JournalRecord>(ok.error());
    auto recordValue = json::requireObjectMember(value, "record");
    if (!recordValue) return failed<JournalRecord>(recordValue.error());
    auto record = Record::fromJSON(**recordValue, Record::DateForm::reference);
    if (!record) return failed<JournalRecord>(record.error().under("record"));
    auto awaiting = json::requireBool(value, "awaitingCapture");
    if (!awaiting) return failed<JournalRecord>(awaiting.error());
    auto version = json::requireDouble(value, "version");
    if (!version) return failed<JournalRecord>(version.error());
    auto code = json::optionalInt(value, "reasonCode");
    if (!code) return failed<JournalRecord>(code.error());
    JournalRecord journal{*record, *awaiting, *version, *code, std::nullopt};
    auto clip = json::optionalObjectMember(value, "clip");
    if (!clip) return failed<JournalRecord>(clip.error());
    if (*clip) {
        auto decoded = JournalClipReference::fromJSON(**clip);
        if (!decoded) return failed<JournalRecord>(decoded.error().under("clip"));
        journal.clip = *decoded;
    }
    return journal;
}

const std::array<std::string_view, 11>& journalReasons() {
    static constexpr std::array<std::string_view, 11> reasons{
        "speech",           "typing",      "background", "cooldown",  "repeat cooldown",  "sound disabled",
        "below confidence", "below power", "sequence",   "no action", "listening paused"};
    return reasons;
}

const std::set<std::string, std::less<>>& admittedOutcomes() {
    static const std::set<std::string, std::less<>> outcomes{
        "accepted", "blocked", "ignored", "late", "late double", "failed", "paused",
        "inactive", "acted",   "reported", "rejected", "suppressed"};
    return outcomes;
}

std::string dayName(Clock::Date date) { return text::dayString(date, text::Zone::local); }

const Clock& clock() {
    const Clock* overridden = clockOverride.load();
    return overridden ? *overridden : Clock::system();
}

void setClock(const Clock* clock) { clockOverride.store(clock); }

// --- journalling -----------------------------------------------------------------------------

void record(Record record, PersistenceJournal* journal) {
    if (!record.detectionID) record.detectionID = Uuid::random();
    if (triggerLogRecord) triggerLogRecord(record);
    recordPendingCapture(std::move(record), false, journal);
}

void recordPendingCapture(Record record, bool awaitingCapture, PersistenceJournal* journal) {
    if (!record.detectionID) record.detectionID = Uuid::random();
    if (!record.detectedAtSeconds) record.detectedAtSeconds = unixSeconds(record.detectedAt);
    auto payload = journalRecord(record, awaitingCapture);
    if (!payload) return;
    auto encoded = json::compact(payload->toJSON());
    if (!encoded) return;
    journalOr(journal).submit(journalKind, std::move(*encoded));
}

std::optional<JournalRecord> journalRecord(const Record& record, bool awaitingCapture) {
    using Rule = ClipMetadataPrivacy::Rule;
    if (!passes(record.sound, Rule::sound) || !passes(record.model, Rule::model) ||
        !admittedOutcomes().contains(record.outcome)) {
        return std::nullopt;
    }
    JournalRecord journal;
    Record& reduced = journal.record;
    reduced.detectionID = record.detectionID;
    reduced.detectedAtSeconds = record.detectedAtSeconds;
    reduced.sound = record.sound;
    reduced.detectedAt = record.detectedAt;
    reduced.confidence = record.confidence;
    reduced.power = record.power;
    reduced.model = record.model;
    reduced.outcome = record.outcome;
    reduced.mouseIdleSeconds = record.mouseIdleSeconds;
    reduced.latencySeconds = record.latencySeconds;
    reduced.shadowModelsRunning = record.shadowModelsRunning;
    if (record.modelName && passes(*record.modelName, Rule::model)) reduced.modelName = record.modelName;
    if (record.blockerAges) {
        std::map<std::string, double> ages;
        for (const auto& [blocker, age] : *record.blockerAges) {
            if (passes(blocker, Rule::sound)) ages[blocker] = age;
        }
        reduced.blockerAges = std::move(ages);
    }
    if (record.reason) {
        const auto& reasons = journalReasons();
        for (std::size_t code = 0; code < reasons.size(); ++code) {
            if (reasons[code] == *record.reason) {
                journal.reasonCode = static_cast<std::int64_t>(code);
                break;
            }
        }
    }
    if (record.clipReference && referenceIsWellFormed(*record.clipReference)) {
        journal.clip = record.clipReference;
    } else if (record.clipPath) {
        journal.clip = JournalClipReference::identified(*record.clipPath);
    }
    journal.version = unixSeconds(clock().now());
    journal.awaitingCapture = awaitingCapture;
    return journal;
}

// --- the apply handler -----------------------------------------------------------------------

namespace {

// The day files this process last wrote or found whole, each with its identity as seen right
// after (device, inode, size, modification and status-change times): while a file keeps that
// identity, every line in it is an object this process parsed or wrote, so a later record needs
// to parse only the lines that may name its own detection instead of the whole day.
struct CheckedDayFiles {
    std::mutex lock;  // a leaf: nothing is called while it is held
    std::map<std::string, struct stat> files;
};
constexpr std::size_t checkedDayFiles = 8;

CheckedDayFiles& checkedDayFilesSeen() {
    static CheckedDayFiles* shared = new CheckedDayFiles;
    return *shared;
}

std::optional<struct stat> dayFileStatus(const fs::path& file) {
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return status;
}

bool sameDayFileStatus(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool dayFileChecked(const fs::path& file, const std::optional<struct stat>& status) {
    if (!status) return false;
    CheckedDayFiles& days = checkedDayFilesSeen();
    std::lock_guard guard(days.lock);
    const auto found = days.files.find(file.native());
    return found != days.files.end() && sameDayFileStatus(found->second, *status);
}

// Taken right after the write or the check: a change by another program in between (a moment)
// would only keep a damaged line of its own from being set aside until the file changes again.
void markDayFileChecked(const fs::path& file) {
    const auto status = dayFileStatus(file);
    CheckedDayFiles& days = checkedDayFilesSeen();
    std::lock_guard guard(days.lock);
    if (!status) {
        days.files.erase(file.native());
        return;
    }
    if (days.files.size() >= checkedDayFiles && !days.files.contains(file.native())) days.files.erase(days.files.begin());
    days.files.insert_or_assign(file.native(), *status);
}

// Whether a line may name the detection: it holds the identifier's text, or an escape that could
// spell it otherwise.
bool lineMayName(std::string_view line, const std::optional<std::string>& detectionText) {
    return detectionText && (line.find(*detectionText) != std::string_view::npos || line.find("\\u") != std::string_view::npos);
}

}  // namespace

bool applyJournalRecord(const Uuid& id, std::string_view data, const fs::path& directory, PersistenceJournal* journal) {
    // 1. A payload that does not decode never will: it is set aside instead of retried for ever.
    auto parsed = json::parse(data);
    std::expected<JournalRecord, json::DecodeError> decoded =
        parsed ? JournalRecord::fromJSON(*parsed) : failed<JournalRecord>(json::DecodeError{"", "not JSON"});
    if (!decoded) {
        journalOr(journal).recordPermanentFailure(id, Reason::invalidReference);
        return false;
    }
    const JournalRecord& payload = *decoded;

    // 2. The record as the day file holds it.
    Record rebuilt = payload.record;
    rebuilt.model = CaptureNameAdmission::modelOutput(rebuilt.model);
    if (rebuilt.modelName) rebuilt.modelName = CaptureNameAdmission::modelOutput(*rebuilt.modelName);
    rebuilt.reason.reset();
    if (payload.reasonCode && *payload.reasonCode >= 0 &&
        *payload.reasonCode < static_cast<std::int64_t>(journalReasons().size())) {
        rebuilt.reason = std::string(journalReasons()[static_cast<std::size_t>(*payload.reasonCode)]);
    }
    rebuilt.clipPath.reset();
    rebuilt.clipReference.reset();

    // 3-4. The day file.
    const fs::path file = directory / (dayName(rebuilt.detectedAt) + ".ndjson");
    const std::optional<struct stat> statusBefore = dayFileStatus(file);
    auto existing = DurableIO::readIfPresent(file);
    if (!existing) return false;
    const std::string bytes = existing->value_or(std::string());
    // Unchanged since this process checked it, before and after the read.
    const bool checked = dayFileChecked(file, statusBefore) && dayFileChecked(file, dayFileStatus(file));
    const std::optional<std::string> detectionText =
        rebuilt.detectionID ? std::optional(rebuilt.detectionID->uuidString()) : std::nullopt;

    // 5-6. Parse the lines; a line already newer than this record ends the work.
    struct Line {
        std::string_view text;
        std::optional<json::Value> object;  // none: a checked line that cannot name the detection
    };
    std::vector<Line> lines;
    std::vector<std::string> badLines;
    std::size_t start = 0;
    while (start <= bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        if (end == std::string::npos) end = bytes.size();
        const std::string_view piece(bytes.data() + start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        if (checked && !lineMayName(piece, detectionText)) {
            lines.push_back(Line{piece, std::nullopt});
            continue;
        }
        auto object = json::parse(piece);
        if (!object || !object->is_object()) {
            badLines.emplace_back(piece);
            continue;
        }
        if (detectionText) {
            auto found = object->find("detectionID");
            if (found != object->end() && found->is_string() && found->get<std::string>() == *detectionText) {
                auto stored = object->find("journalVersion");
                const double storedVersion =
                    stored != object->end() && stored->is_number() ? stored->get<double>() : 0.0;
                if (storedVersion > payload.version) return DurableIO::flush(file).has_value();
            }
        }
        lines.push_back(Line{piece, std::move(*object)});
    }

    // 7. The clip, by its reference or else by the detection's identity.
    std::optional<fs::path> clipURL;
    if (payload.clip) clipURL = payload.clip->resolution().url;
    if (!clipURL && rebuilt.detectionID) {
        FalsePositiveLog::ClipQuery query;
        query.sound = rebuilt.sound;
        query.detectedAt = rebuilt.detectedAt;
        query.clips = JournalClipReference::clipsRoot();
        query.detectionID = rebuilt.detectionID;
        clipURL = FalsePositiveLog::findClip(query);
        // A record journaled before a kill whose capture the next start saved from the spool
        // under the capture's own sound and folder.
        if (!clipURL && payload.awaitingCapture) {
            clipURL = ClipLookup::clipCarrying(*rebuilt.detectionID, rebuilt.detectedAt, query.clips);
        }
    }

    // 8. The line's clip reference.
    if (payload.clip && referenceIsWellFormed(*payload.clip)) {
        rebuilt.clipReference = payload.clip;
    } else if (clipURL) {
        rebuilt.clipReference = JournalClipReference::identified(*clipURL);
    }

    // 9. The new line.
    json::Value line = rebuilt.toJSON(Record::DateForm::iso8601);
    line["journalIntentID"] = id.uuidString();
    line["journalVersion"] = payload.version;
    auto lineText = json::compact(line);
    if (!lineText) return false;
    // The compact writer's text, parsed back, is what a later apply compares with.
    auto reparsed = json::parse(*lineText);
    if (!reparsed) return false;

    // 10. Merge.
    bool matched = false;
    bool changed = !badLines.empty();
    std::string merged;
    merged.reserve(bytes.size() + lineText->size() + 1);
    for (const Line& existingLine : lines) {
        bool same = false;
        if (detectionText && existingLine.object) {
            auto found = existingLine.object->find("detectionID");
            same = found != existingLine.object->end() && found->is_string() &&
                   found->get<std::string>() == *detectionText;
        }
        if (same) {
            if (matched) {
                changed = true;
                continue;
            }
            matched = true;
            if (*existingLine.object != *reparsed) {
                merged += *lineText;
                merged.push_back('\n');
                changed = true;
                continue;
            }
        }
        merged += existingLine.text;
        merged.push_back('\n');
    }
    if (!matched) {
        merged += *lineText;
        merged.push_back('\n');
        changed = true;
    }

    // 11. Make it durable.
    if (!badLines.empty() && !HistoryPersistence::setBadLinesAside(file, badLines, "detection-history-damaged-lines")) return false;
    if (changed) {
        if (!DurableIO::write(merged, file)) return false;
    } else if (!DurableIO::flush(file)) {
        return false;
    }
    // Every line now in the file is one parsed or written here.
    markDayFileChecked(file);

    // 12. The clip's sidecar.
    if (!clipURL) {
        if (payload.awaitingCapture) {
            // A capture that can never become a clip would keep the record waiting for ever.
            if (rebuilt.detectionID && CaptureReplay::captureLost(*rebuilt.detectionID, rebuilt.detectedAt)) {
                journalOr(journal).recordPermanentFailure(id, Reason::referenceUnresolved);
            }
            return false;
        }
        return !payload.clip.has_value();
    }
    if (!rebuilt.detectionID) return false;
    return CaptureTicket::applyJournalDetection(id, rebuilt, payload.version, *clipURL);
}

// --- registration and shutdown ----------------------------------------------------------------

void registerJournalHandlers() {
    auto& services = HistoryPersistence::services();
    services.applyDetectionRecord = [](const Uuid& id, std::string_view payload, const fs::path& directory) {
        return applyJournalRecord(id, payload, directory);
    };
    services.applyTicketAction = [](const Uuid& id, std::string_view payload, const fs::path& directory) {
        return CaptureTicket::applyJournalAction(id, payload, directory);
    };
    services.applyTicketCard = [](const Uuid& id, std::string_view payload, const fs::path& directory) {
        return CaptureTicket::applyJournalCard(id, payload, directory);
    };
}

SerialQueue& queue() {
    static SerialQueue shared(std::string(Bundle::identifier) + ".detection-history");
    return shared;
}

void flushAsync(DispatchWork done, std::shared_ptr<Executor> resumeOn) {
    auto finish = std::make_shared<DispatchWork>(std::move(done));
    CaptureTicket::flushPersistence(nullptr, [finish, resumeOn]() mutable {
        PersistenceFlush::drain(queue(), [] {}, [finish] { (*finish)(); }, resumeOn);
    });
}

}  // namespace burlix::DetectionHistory
