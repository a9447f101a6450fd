#include "Burlix/review/VerdictLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Burlix/persistence/DurableIO.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/review/MainActorObservers.h"
#include "Burlix/review/ReviewRecordReader.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Bundle.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "Platform/Text.h"

namespace burlix {

namespace fs = std::filesystem;
using Rule = ClipMetadataPrivacy::Rule;

// --- the record ------------------------------------------------------------------------------

std::string decimalText(double value) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

json::Value VerdictRecord::toJSON(Times times) const {
    auto date = [times](Clock::Date value) -> json::Value {
        if (times == Times::iso) return text::iso8601(value);
        return referenceDateSeconds(value);
    };
    json::Value object = json::Value::object();
    object["sound"] = sound;
    object["detectedAt"] = date(detectedAt);
    if (model) object["model"] = *model;
    if (confidence) object["confidence"] = json::floatValue(*confidence);
    if (given) object["given"] = std::string(rawValue(*given));
    object["at"] = date(at);
    if (clipPath) object["clipPath"] = *clipPath;
    if (modelName) object["modelName"] = *modelName;
    if (detectionID) object["detectionID"] = detectionID->uuidString();
    if (detectedAtSeconds) object["detectedAtSeconds"] = *detectedAtSeconds;
    if (journalID) object["journalID"] = journalID->uuidString();
    if (clipReference) object["clipReference"] = clipReference->toJSON();
    return object;
}

std::expected<VerdictRecord, json::DecodeError> VerdictRecord::fromJSON(const json::Value& value, Times times) {
    ReviewRecordReader reader(value);
    auto date = [&](std::string_view key) {
        return times == Times::iso ? reader.isoDate(key) : reader.referenceDate(key);
    };
    VerdictRecord record;
    record.sound = reader.string("sound");
    record.detectedAt = date("detectedAt");
    record.model = reader.optionalString("model");
    record.confidence = reader.optionalFloat("confidence");
    if (auto given = reader.optionalString("given")) {
        record.given = fromRawValue<DetectionVerdict>(*given);
        if (!record.given) reader.fail(json::DecodeError{"given", "not a verdict"});
    }
    record.at = date("at");
    record.clipPath = reader.optionalString("clipPath");
    record.modelName = reader.optionalString("modelName");
    record.detectionID = reader.optionalUuid("detectionID");
    record.detectedAtSeconds = reader.optionalDouble("detectedAtSeconds");
    record.journalID = reader.optionalUuid("journalID");
    if (const json::Value* clip = reader.object("clipReference", false)) {
        if (auto reference = JournalClipReference::fromJSON(*clip)) {
            record.clipReference = *reference;
        } else {
            reader.fail(reference.error().under("clipReference"));
        }
    }
    if (!reader.ok()) return std::unexpected(*reader.error());
    return record;
}

std::string VerdictRecord::id() const {
    std::string base = detectionID ? detectionID->uuidString()
                                   : sound + "@" + decimalText(detectedAtSeconds.value_or(unixSeconds(detectedAt)));
    std::string clip;
    if (clipReference) {
        clip = clipReference->day + "/" + clipReference->pathID;
    } else if (clipPath) {
        auto reference = JournalClipReference::make(*clipPath);
        clip = reference ? reference->day + "/" + reference->pathID : *clipPath;
    }
    return base + "#" + clip;
}

std::string VerdictRecord::intentKey() const {
    return id() + "#" + (given ? std::string(rawValue(*given)) : std::string("skip"));
}

namespace VerdictLog {

std::string Error::describe() const {
    if (kind == Kind::posix) return posix.describe();
    return message;
}

json::Value JournalRecord::toJSON() const {
    VerdictRecord stripped = record;
    stripped.clipPath.reset();
    stripped.journalID.reset();
    stripped.clipReference.reset();
    json::Value object = json::Value::object();
    object["record"] = stripped.toJSON(VerdictRecord::Times::reference);
    if (clip) object["clip"] = clip->toJSON();
    return object;
}

std::expected<JournalRecord, json::DecodeError> JournalRecord::fromJSON(const json::Value& value) {
    ReviewRecordReader reader(value);
    const json::Value* record = reader.object("record", true);
    const json::Value* clip = reader.object("clip", false);
    if (!reader.ok()) return std::unexpected(*reader.error());
    auto decoded = VerdictRecord::fromJSON(*record, VerdictRecord::Times::reference);
    if (!decoded) return std::unexpected(decoded.error().under("record"));
    JournalRecord result{std::move(*decoded), std::nullopt};
    if (clip) {
        auto reference = JournalClipReference::fromJSON(*clip);
        if (!reference) return std::unexpected(reference.error().under("clip"));
        result.clip = *reference;
    }
    return result;
}

namespace {

struct Shared {
    std::mutex overrideLock;
    std::optional<fs::path> urlOverride;  // guarded by overrideLock
    SerialQueue queue{std::string(Bundle::identifier) + ".verdict-log"};
    std::mutex admissionLock;
    std::map<std::string, std::pair<Uuid, std::string>> awaitingAdmission;  // guarded by admissionLock
    MainActorObservers<> changed;
};

Shared& shared() {
    static Shared* const instance = new Shared();  // lives for the process: queue work may outlive statics
    return *instance;
}

Error posixError(PosixError error) { return Error{Error::Kind::posix, error, {}}; }

// The complete lines of `bytes` (ending in a line feed), without empty ones, and the torn tail.
struct Lines {
    std::vector<std::string_view> complete;
    std::string_view tail;
};

Lines splitLines(std::string_view bytes) {
    Lines lines;
    std::size_t start = 0;
    for (std::size_t end; (end = bytes.find('\n', start)) != std::string_view::npos; start = end + 1) {
        if (end > start) lines.complete.push_back(bytes.substr(start, end - start));
    }
    lines.tail = bytes.substr(start);
    return lines;
}

std::expected<VerdictRecord, Error> decodeLine(std::string_view line) {
    auto parsed = json::parse(line);
    if (!parsed) return std::unexpected(Error{Error::Kind::decoding, {}, parsed.error().message});
    auto record = VerdictRecord::fromJSON(*parsed, VerdictRecord::Times::iso);
    if (!record) return std::unexpected(Error{Error::Kind::decoding, {}, record.error().describe()});
    return std::move(*record);
}

// The log as the writer and the strict reader see it, on the queue: the file read, a torn tail
// split off, and damaged complete lines set aside (the file copied beside itself first, then
// rewritten without them and without the tail, logged once). `records` are the sound lines.
struct Checked {
    std::vector<VerdictRecord> records;
    std::string kept;       // the complete sound lines, each with its line feed
    std::string tail;       // the torn last line (without a line feed), when there is one
    bool rewritten = false; // the file already holds exactly `kept`
};

std::expected<Checked, Error> readChecked(const fs::path& file) {
    auto bytes = DurableIO::readIfPresent(file);
    if (!bytes) return std::unexpected(posixError(bytes.error()));
    Checked checked;
    if (!*bytes) return checked;
    const Lines lines = splitLines(**bytes);
    checked.tail = std::string(lines.tail);
    std::size_t damaged = 0;
    for (std::string_view line : lines.complete) {
        auto record = decodeLine(line);
        if (!record) {
            ++damaged;
            continue;
        }
        checked.records.push_back(std::move(*record));
        checked.kept.append(line).push_back('\n');
    }
    if (damaged == 0) return checked;
    // Nothing is lost: the whole file goes aside before the rewrite drops anything.
    const fs::path copy = file.string() + ".damaged-" + Uuid::random().uuidString();
    if (auto saved = DurableIO::write(**bytes, copy); !saved) return std::unexpected(posixError(saved.error()));
    if (auto rewritten = DurableIO::write(checked.kept, file); !rewritten) {
        return std::unexpected(posixError(rewritten.error()));
    }
    checked.rewritten = true;
    Log::line("verdict-log-damaged", {{"lines", damaged}, {"copy", copy.filename().string()}});
    return checked;
}

std::expected<void, Error> appendLine(const fs::path& file, std::string_view line) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(posixError(PosixError::last()));
    std::expected<void, Error> result;
    if (::lseek(fd, 0, SEEK_END) < 0) {
        result = std::unexpected(posixError(PosixError::last()));
    } else if (auto written = DurableIO::writeAll(line, fd); !written) {
        result = std::unexpected(posixError(written.error()));
    } else if (auto synced = DurableIO::sync(fd); !synced) {
        result = std::unexpected(posixError(synced.error()));
    }
    ::close(fd);
    return result;
}

bool namesClip(const VerdictRecord& record) { return record.clipPath || record.clipReference; }

// The one write routine; on the queue.
std::expected<void, Error> write(const VerdictRecord& record) {
    const VerdictRecord publicRecord = publicModels(record);
    const std::optional<JournalClipReference> clip = opaqueClip(publicRecord);
    if (namesClip(publicRecord) && !clip) return std::unexpected(posixError(PosixError{EINVAL}));
    VerdictRecord stored = publicRecord;
    stored.clipPath.reset();
    stored.clipReference = clip;

    const fs::path file = url();
    auto checked = readChecked(file);
    if (!checked) return std::unexpected(checked.error());
    if (!checked->tail.empty() && !checked->rewritten) {
        if (auto cut = DurableIO::write(checked->kept, file); !cut) return std::unexpected(posixError(cut.error()));
    }
    if (stored.journalID && !checked->records.empty()) {
        const bool present = std::any_of(checked->records.begin(), checked->records.end(),
                                         [&](const VerdictRecord& line) { return line.journalID == stored.journalID; });
        if (present) {
            const int fd = ::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) return std::unexpected(posixError(PosixError::last()));
            auto synced = DurableIO::sync(fd);
            ::close(fd);
            if (!synced) return std::unexpected(posixError(synced.error()));
            return {};
        }
    }
    auto encoded = json::compact(stored.toJSON(VerdictRecord::Times::iso));
    if (!encoded) return std::unexpected(Error{Error::Kind::encoding, {}, encoded.error().message});
    std::string line = std::move(*encoded) + "\n";
    std::error_code error;
    fs::create_directories(file.parent_path(), error);
    if (error) return std::unexpected(posixError(PosixError::fromErrno(error.value())));
    std::error_code existsError;
    if (fs::exists(fs::symlink_status(file, existsError))) {
        if (auto appended = appendLine(file, line); !appended) return appended;
    } else if (auto created = DurableIO::write(line, file); !created) {
        return std::unexpected(posixError(created.error()));
    }
    shared().changed.post();
    return {};
}

}  // namespace

fs::path url() {
    Shared& state = shared();
    std::lock_guard guard(state.overrideLock);
    if (state.urlOverride) return *state.urlOverride;
    return TestRun::applicationSupport() / "Burlix" / "verdicts.jsonl";
}

void setURLOverride(std::optional<fs::path> file) {
    Shared& state = shared();
    std::lock_guard guard(state.overrideLock);
    state.urlOverride = std::move(file);
}

std::expected<void, Error> appendSynchronously(const VerdictRecord& record) {
    return shared().queue.sync([&record] { return write(record); });
}

std::optional<std::string> payload(const VerdictRecord& record) {
    if (!CaptureNameAdmission::sound(record.sound)) return std::nullopt;
    if (record.model && !ClipMetadataPrivacy::allows(*record.model, Rule::model)) return std::nullopt;
    if (record.modelName && !ClipMetadataPrivacy::allows(*record.modelName, Rule::model)) return std::nullopt;
    const std::optional<JournalClipReference> clip = opaqueClip(record);
    if (namesClip(record) && !clip) return std::nullopt;
    auto encoded = json::compact(JournalRecord{record, clip}.toJSON());
    if (!encoded) return std::nullopt;
    return std::move(*encoded);
}

void appendDurably(const VerdictRecord& record, std::function<void(bool)> done, PersistenceJournal* journal) {
    std::optional<std::string> bytes = payload(record);
    if (!bytes) {
        done(false);
        return;
    }
    const std::string key = record.intentKey();
    Shared& state = shared();
    std::pair<Uuid, std::string> attempt{Uuid::random(), std::move(*bytes)};
    {
        std::lock_guard guard(state.admissionLock);
        auto [entry, inserted] = state.awaitingAdmission.try_emplace(key, attempt);
        if (!inserted) attempt = entry->second;
    }
    PersistenceJournal& target = journal ? *journal : PersistenceJournal::shared();
    target.submitDurably(journalKind, attempt.second, attempt.first,
                         [journal](const Uuid& id, std::string_view data) { return applyJournalRecord(id, data, journal); },
                         [key, done = std::move(done)](std::expected<Uuid, PersistenceJournal::Failure> result) {
                             if (result) {
                                 std::lock_guard guard(shared().admissionLock);
                                 shared().awaitingAdmission.erase(key);
                             }
                             done(result.has_value());
                         });
}

bool applyJournalRecord(const Uuid& id, std::string_view data, PersistenceJournal* journal) {
    auto parsed = json::parse(data);
    std::optional<JournalRecord> decoded;
    if (parsed) {
        if (auto record = JournalRecord::fromJSON(*parsed)) decoded = std::move(*record);
    }
    const bool clipAllowed = decoded && (!decoded->clip || (ClipMetadataPrivacy::allows(decoded->clip->day, Rule::day) &&
                                                            ClipMetadataPrivacy::allows(decoded->clip->pathID, Rule::sha256)));
    if (!decoded || !clipAllowed) {
        // Never decodes, never passes: set aside instead of retried for ever.
        (journal ? *journal : PersistenceJournal::shared())
            .recordPermanentFailure(id, PersistenceJournal::ApplyFailureReason::invalidReference);
        return false;
    }
    VerdictRecord record = publicModels(decoded->record);
    record.journalID = id;
    record.clipPath.reset();
    record.clipReference = decoded->clip ? decoded->clip : opaqueClip(record);
    return appendSynchronously(record).has_value();
}

std::vector<VerdictRecord> recent(std::size_t limit) {
    std::error_code error;
    const fs::path file = url();
    std::string bytes;
    {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return {};
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                ::close(fd);
                return {};
            }
            if (got == 0) break;
            bytes.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(fd);
    }
    if (!text::isValidUTF8(bytes)) return {};
    std::vector<VerdictRecord> records;
    std::size_t start = 0;
    while (start <= bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        if (end == std::string::npos) end = bytes.size();
        if (end > start) {
            if (auto record = decodeLine(std::string_view(bytes).substr(start, end - start))) records.push_back(std::move(*record));
        }
        start = end + 1;
    }
    return latest(records, limit);
}

std::expected<std::vector<VerdictRecord>, Error> recentChecked(std::size_t limit) {
    return shared().queue.sync([limit]() -> std::expected<std::vector<VerdictRecord>, Error> {
        auto checked = readChecked(url());
        if (!checked) return std::unexpected(checked.error());
        if (!checked->tail.empty()) {
            // A torn last line is not damage: an append may be under way, or the next write cuts it.
            auto record = decodeLine(checked->tail);
            if (!record) return std::unexpected(record.error());
            checked->records.push_back(std::move(*record));
        }
        return latest(checked->records, limit);
    });
}

VerdictRecord publicModels(VerdictRecord record) {
    if (record.model) record.model = CaptureNameAdmission::modelOutput(*record.model);
    if (record.modelName) record.modelName = CaptureNameAdmission::modelOutput(*record.modelName);
    return record;
}

std::optional<JournalClipReference> opaqueClip(const VerdictRecord& record) {
    if (record.clipReference) {
        if (ClipMetadataPrivacy::allows(record.clipReference->day, Rule::day) &&
            ClipMetadataPrivacy::allows(record.clipReference->pathID, Rule::sha256)) {
            return record.clipReference;
        }
        return std::nullopt;
    }
    if (record.clipPath) return JournalClipReference::make(*record.clipPath);
    return std::nullopt;
}

std::vector<VerdictRecord> latest(const std::vector<VerdictRecord>& records, std::size_t limit) {
    std::map<std::string, std::size_t> slotOf;
    std::vector<VerdictRecord> kept;
    for (const VerdictRecord& record : records) {
        VerdictRecord publicRecord = publicModels(record);
        const std::string id = publicRecord.id();
        auto found = slotOf.find(id);
        if (found == slotOf.end()) {
            slotOf.emplace(id, kept.size());
            kept.push_back(std::move(publicRecord));
        } else if (!(kept[found->second].at > publicRecord.at)) {
            kept[found->second] = std::move(publicRecord);
        }
    }
    auto detectionSeconds = [](const VerdictRecord& record) {
        return record.detectedAtSeconds.value_or(unixSeconds(record.detectedAt));
    };
    std::stable_sort(kept.begin(), kept.end(), [&](const VerdictRecord& a, const VerdictRecord& b) {
        return detectionSeconds(a) > detectionSeconds(b);
    });
    if (kept.size() > limit) kept.resize(limit);
    return kept;
}

std::uint64_t observeChanged(std::function<void()> observer) { return shared().changed.add(std::move(observer)); }
void removeObserver(std::uint64_t token) { shared().changed.remove(token); }

}  // namespace VerdictLog

}  // namespace burlix
