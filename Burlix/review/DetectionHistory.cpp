#include "Burlix/review/DetectionHistory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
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
#include "Burlix/persistence/PrivatePersistenceDirectory.h"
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

// What this process knows of a day file it last wrote or read whole: the file's identity right
// after (device, inode, size, modification and status-change times) and where the line of each
// detection lies with its version. While the file keeps that identity every line in it is one
// this process wrote or parsed, and it is durable, so a record only looks up its detection: a new
// one is appended, the day's last line is replaced in place, and only a line further up makes the
// whole file be rewritten (and parsed, as for a file someone else changed).
struct DayFileIndex {
    struct Line {
        double version = 0;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;  // without the line feed
        bool repeated = false;     // more lines name the detection: a rewrite collapses them
        Clock::Date detectedAt{};
    };
    struct stat status {};
    std::uint64_t lastLine = 0;  // where the file's last line starts
    // By the detection's identifier, for lines whose identifier is written as this program writes
    // it: only those can name a record's detection. The newest `indexedLinesPerDayFile` only, so
    // that a day of detections costs no more memory than its first hour: older ones are
    // forgotten, oldest first (`order`), and `forgottenThrough` keeps the latest detection time
    // among them. A detection not in the index may still have a line when it was detected at or
    // before that time; only then does the file have to be read whole to find out.
    std::map<Uuid, Line> lines;
    std::deque<Uuid> order;
    std::optional<Clock::Date> forgottenThrough;

    // Whether a detection at `detectedAt` that is not in `lines` may still have a line up there.
    // A line keeps its time to the whole second, and a record brings it exact: they compare as
    // the file keeps them, or an update of the newest forgotten detection, read back from the
    // file, would seem to come after it.
    bool mayHaveForgotten(Clock::Date detectedAt) const {
        return forgottenThrough && std::chrono::floor<std::chrono::seconds>(detectedAt) <=
                                       std::chrono::floor<std::chrono::seconds>(*forgottenThrough);
    }

    void put(const Uuid& detection, const Line& line) {
        auto [found, added] = lines.insert_or_assign(detection, line);
        if (!added) return;
        order.push_back(detection);
        while (lines.size() > indexedLinesPerDayFile && !order.empty()) {
            const auto oldest = lines.find(order.front());
            order.pop_front();
            if (oldest == lines.end()) continue;
            forgottenThrough = forgottenThrough ? std::max(*forgottenThrough, oldest->second.detectedAt) : oldest->second.detectedAt;
            lines.erase(oldest);
        }
    }

    void add(const json::Value& object, std::uint64_t offset, std::uint64_t length) {
        lastLine = offset;
        const auto id = object.find("detectionID");
        if (id == object.end() || !id->is_string()) return;
        const auto& text = id->get_ref<const std::string&>();
        const auto uuid = Uuid::parse(text);
        if (!uuid || uuid->uuidString() != text) return;
        const auto version = object.find("journalVersion");
        // A line without a readable time counts as the latest once forgotten: every detection
        // missing from the index then makes the file be read whole, as before there was one.
        const auto detectedAt = readDate(object, "detectedAt", Record::DateForm::iso8601);
        const Line line{version != object.end() && version->is_number() ? version->get<double>() : 0.0, offset, length, false,
                        detectedAt.value_or(Clock::Date::max())};
        if (auto found = lines.find(*uuid); found != lines.end()) {
            found->second.repeated = true;
            return;
        }
        if (!mayHaveForgotten(line.detectedAt)) {
            put(*uuid, line);
            return;
        }
        // Its detection may also have a line among the forgotten ones.
        Line repeated = line;
        repeated.repeated = true;
        put(*uuid, repeated);
    }
};

// The files of the last few days: records almost always go to today's, now and then to
// yesterday's.
constexpr std::size_t indexedDayFiles = 4;

struct DayFileIndexes {
    std::mutex lock;  // a leaf: nothing is called while it is held
    std::map<std::string, DayFileIndex> files;
};

DayFileIndexes& dayFileIndexes() {
    static DayFileIndexes* shared = new DayFileIndexes;
    return *shared;
}

bool sameDayFileStatus(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The file's index, taken out while it is used, when the file is still as this process left it.
// Taking it out means that an apply that fails half-way leaves no index behind: the next one
// reads the file whole again.
std::optional<DayFileIndex> takeDayFileIndex(const fs::path& file) {
    DayFileIndexes& days = dayFileIndexes();
    std::optional<DayFileIndex> index;
    {
        std::lock_guard guard(days.lock);
        auto node = days.files.extract(file.native());
        if (node.empty()) return std::nullopt;
        index = std::move(node.mapped());
    }
    struct stat status {};
    if (systemCalls().lstat(file.c_str(), &status) != 0 || !sameDayFileStatus(status, index->status)) return std::nullopt;
    return index;
}

void keepDayFileIndex(const fs::path& file, DayFileIndex index) {
    DayFileIndexes& days = dayFileIndexes();
    std::lock_guard guard(days.lock);
    if (days.files.size() >= indexedDayFiles && !days.files.contains(file.native())) days.files.erase(days.files.begin());
    days.files.insert_or_assign(file.native(), std::move(index));
}

}  // namespace

std::size_t indexedLines(const fs::path& dayFile) {
    DayFileIndexes& days = dayFileIndexes();
    std::lock_guard guard(days.lock);
    const auto found = days.files.find(dayFile.native());
    return found != days.files.end() ? found->second.lines.size() : 0;
}

namespace {

// Whether `existing`, a line of the file, already says what `line` (parsed: `object`) says.
bool sameLine(std::string_view existing, std::string_view line, const json::Value& object) {
    if (existing == line) return true;
    auto parsed = json::parse(existing);
    return parsed && *parsed == object;
}

// The record's line written into the file that `index` describes, without reading the file: a
// new detection's line is appended; the detection's line is replaced when it is the file's last
// (cut off, then appended), left as it is when it says the same. Each change is synced before the
// intent counts as applied. A crash in between leaves the file's lines whole but for a torn last
// one, and the journal applies the intent again: the next process reads the file whole and sets
// the torn line aside. Nothing when the line must be replaced further up (the caller rewrites the
// file) or the file is not as the index says; false when a step failed.
std::optional<bool> writeIndexedLine(const fs::path& file, DayFileIndex& index, const std::optional<Uuid>& detection,
                                     Clock::Date detectedAt, double version, std::string_view line,
                                     const json::Value& object) {
    auto fd = PrivatePersistenceDirectory::openFile(file, O_RDWR | O_APPEND);
    struct stat status {};
    if (!fd || systemCalls().fstat(fd->get(), &status) != 0 || !sameDayFileStatus(status, index.status)) return std::nullopt;
    auto found = detection ? index.lines.find(*detection) : index.lines.end();
    if (detection && found == index.lines.end() && index.mayHaveForgotten(detectedAt)) return std::nullopt;
    std::uint64_t end = static_cast<std::uint64_t>(status.st_size);
    if (found != index.lines.end()) {
        const DayFileIndex::Line& existing = found->second;
        if (existing.repeated) return std::nullopt;
        std::string text(existing.length, '\0');
        if (::pread(fd->get(), text.data(), text.size(), static_cast<off_t>(existing.offset)) !=
            static_cast<ssize_t>(text.size())) {
            return false;
        }
        if (sameLine(text, line, object)) return true;
        if (existing.offset != index.lastLine) return std::nullopt;
        if (systemCalls().ftruncate(fd->get(), static_cast<off_t>(existing.offset)) != 0) return false;
        end = existing.offset;
    }
    std::string appended(line);
    appended.push_back('\n');
    if (!DurableIO::writeAll(appended, fd->get()) || !DurableIO::syncData(fd->get())) return false;
    if (systemCalls().fstat(fd->get(), &index.status) != 0) return false;
    if (detection) index.put(*detection, DayFileIndex::Line{version, end, line.size(), false, detectedAt});
    index.lastLine = end;
    return true;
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

    // 3-4. The day file, through its index while this process knows it as it is.
    const fs::path file = directory / (dayName(rebuilt.detectedAt) + ".ndjson");
    const std::optional<std::string> detectionText =
        rebuilt.detectionID ? std::optional(rebuilt.detectionID->uuidString()) : std::nullopt;
    std::optional<DayFileIndex> index = takeDayFileIndex(file);
    if (index && rebuilt.detectionID) {
        // A line already newer than this record ends the work; the file is durable as it is.
        const auto found = index->lines.find(*rebuilt.detectionID);
        if (found != index->lines.end() && found->second.version > payload.version) {
            keepDayFileIndex(file, std::move(*index));
            return true;
        }
    }

    // 5-6. The file's lines, read when there is no index or it cannot place the line; a line
    // already newer than this record ends the work.
    struct Line {
        std::string_view text;
        json::Value object;
    };
    std::string bytes;
    std::vector<Line> lines;
    std::vector<std::string> badLines;
    // True when the file is read, false when that failed, none when a line is newer.
    const auto readLines = [&]() -> std::optional<bool> {
        auto existing = DurableIO::readIfPresent(file);
        if (!existing) return false;
        bytes = existing->value_or(std::string());
        std::size_t start = 0;
        while (start <= bytes.size()) {
            std::size_t end = bytes.find('\n', start);
            if (end == std::string::npos) end = bytes.size();
            const std::string_view piece(bytes.data() + start, end - start);
            start = end + 1;
            if (piece.empty()) continue;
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
                    if (storedVersion > payload.version) return std::nullopt;
                }
            }
            lines.push_back(Line{piece, std::move(*object)});
        }
        return true;
    };
    if (!index) {
        const auto read = readLines();
        if (!read) return DurableIO::flush(file).has_value();
        if (!*read) return false;
    }

    // 7. The clip, by its reference or else by the detection's identity (for a detection a ticket
    // of this process made, first among the clips this process saved lately).
    std::optional<fs::path> clipURL;
    if (payload.clip) clipURL = payload.clip->resolution().url;
    if (!clipURL && rebuilt.detectionID) {
        const fs::path root = JournalClipReference::clipsRoot();
        clipURL = CaptureTicket::clipOfDetection(
            *rebuilt.detectionID, root, [&](const std::optional<std::vector<fs::path>>& among) -> std::optional<fs::path> {
                FalsePositiveLog::ClipQuery query;
                query.sound = rebuilt.sound;
                query.detectedAt = rebuilt.detectedAt;
                query.clips = root;
                query.detectionID = rebuilt.detectionID;
                query.among = among;
                if (auto found = FalsePositiveLog::findClip(query)) return found;
                // A record journaled before a kill whose capture the next start saved from the
                // spool under the capture's own sound and folder.
                if (!payload.awaitingCapture) return std::nullopt;
                return ClipLookup::clipCarrying(*rebuilt.detectionID, rebuilt.detectedAt, root, among);
            });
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

    // 10-11. Append or replace the last line through the index; else merge and rewrite the file.
    std::optional<bool> written;
    if (index) written = writeIndexedLine(file, *index, rebuilt.detectionID, rebuilt.detectedAt, payload.version, *lineText,
                                         *reparsed);
    if (written) {
        if (!*written) return false;
        keepDayFileIndex(file, std::move(*index));
    } else {
        if (index) {
            // The detection's line lies further up: the file is read whole after all.
            index.reset();
            const auto read = readLines();
            if (!read) return DurableIO::flush(file).has_value();
            if (!*read) return false;
        }
        bool matched = false;
        std::string merged;
        merged.reserve(bytes.size() + lineText->size() + 1);
        DayFileIndex rebuiltIndex;
        const auto put = [&](std::string_view text, const json::Value& object) {
            rebuiltIndex.add(object, merged.size(), text.size());
            merged += text;
            merged.push_back('\n');
        };
        for (const Line& existingLine : lines) {
            bool same = false;
            if (detectionText) {
                auto found = existingLine.object.find("detectionID");
                same = found != existingLine.object.end() && found->is_string() &&
                       found->get<std::string>() == *detectionText;
            }
            if (same) {
                if (matched) continue;
                matched = true;
                if (existingLine.object != *reparsed) {
                    put(*lineText, *reparsed);
                    continue;
                }
            }
            put(existingLine.text, existingLine.object);
        }
        if (!matched) put(*lineText, *reparsed);

        // Blank lines, a last line without its line feed and lines set aside make a rewrite
        // too: an index describes the file's bytes as they are.
        const bool changed = merged != bytes;
        if (!badLines.empty() && !HistoryPersistence::setBadLinesAside(file, badLines, "detection-history-damaged-lines")) return false;
        if (changed) {
            if (!DurableIO::write(merged, file)) return false;
        } else if (!DurableIO::flush(file)) {
            return false;
        }
        // Taken right after the write or the check: a change by another program in between (a
        // moment) would only keep a damaged line of its own from being set aside until the file
        // changes again.
        if (systemCalls().lstat(file.c_str(), &rebuiltIndex.status) == 0 && S_ISREG(rebuiltIndex.status.st_mode)) {
            keepDayFileIndex(file, std::move(rebuiltIndex));
        }
    }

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
