#include "Burlix/review/VerdictLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Burlix/persistence/DurableIO.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/clips/MainActorObservers.h"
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
    record.clipReference = reader.optionalClipReference("clipReference");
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

std::expected<VerdictRecord, Error> decodeLine(std::string_view line) {
    auto parsed = json::parse(line);
    if (!parsed) return std::unexpected(Error{Error::Kind::decoding, {}, parsed.error().message});
    auto record = VerdictRecord::fromJSON(*parsed, VerdictRecord::Times::iso);
    if (!record) return std::unexpected(Error{Error::Kind::decoding, {}, record.error().describe()});
    return std::move(*record);
}

// The complete lines of a log (each ending in a line feed, empty ones dropped), decoded.
struct DecodedLines {
    std::vector<VerdictRecord> records;  // of the lines that decode, in file order
    std::string kept;                    // those lines, each with its line feed
    std::size_t damaged = 0;             // complete lines that do not decode
};

// Decoding every line is most of the cost of every read and write, and the log only grows: the
// last decoded text is kept, and a text that begins with it decodes only what follows. The text
// is compared, not trusted, so a log changed in any other way is decoded afresh.
struct DecodedCache {
    std::mutex lock;
    std::string complete;                        // guarded by lock
    std::shared_ptr<const DecodedLines> decoded;  // guarded by lock; of `complete`
};

DecodedCache& decodedCache() {
    static DecodedCache* const cache = new DecodedCache();
    return *cache;
}

std::shared_ptr<const DecodedLines> decodeCompleteLines(std::string_view complete) {
    DecodedCache& cache = decodedCache();
    std::lock_guard guard(cache.lock);
    const bool extends = cache.decoded && complete.size() >= cache.complete.size() &&
                         complete.substr(0, cache.complete.size()) == cache.complete;
    if (extends && complete.size() == cache.complete.size()) return cache.decoded;
    auto decoded = extends ? std::make_shared<DecodedLines>(*cache.decoded) : std::make_shared<DecodedLines>();
    std::size_t start = extends ? cache.complete.size() : 0;
    for (std::size_t end; (end = complete.find('\n', start)) != std::string_view::npos; start = end + 1) {
        if (end == start) continue;
        const std::string_view line = complete.substr(start, end - start);
        auto record = decodeLine(line);
        if (!record) {
            ++decoded->damaged;
            continue;
        }
        decoded->records.push_back(std::move(*record));
        decoded->kept.append(line).push_back('\n');
    }
    cache.complete = std::string(complete);
    cache.decoded = decoded;
    return decoded;
}

// `bytes` split after its last line feed: the complete lines and the torn tail.
std::pair<std::string_view, std::string_view> splitTail(std::string_view bytes) {
    const std::size_t last = bytes.rfind('\n');
    const std::size_t cut = last == std::string_view::npos ? 0 : last + 1;
    return {bytes.substr(0, cut), bytes.substr(cut)};
}

// The log as the writer and the strict reader see it, on the queue: the file read, a torn tail
// split off, and damaged complete lines set aside (the file copied beside itself first, then
// rewritten without them and without the tail, logged once).
struct Checked {
    std::shared_ptr<const DecodedLines> lines;  // of the complete lines as they are now in the file
    std::string tail;                           // the torn last line (without a line feed), if any
    bool rewritten = false;                     // the file holds exactly `lines->kept`
};

std::expected<Checked, Error> readChecked(const fs::path& file) {
    auto bytes = DurableIO::readIfPresent(file);
    if (!bytes) return std::unexpected(posixError(bytes.error()));
    Checked checked;
    if (!*bytes) {
        checked.lines = std::make_shared<DecodedLines>();
        return checked;
    }
    const auto [complete, tail] = splitTail(**bytes);
    checked.tail = std::string(tail);
    checked.lines = decodeCompleteLines(complete);
    const std::size_t damaged = checked.lines->damaged;
    if (damaged == 0) return checked;
    // Nothing is lost: the whole file goes aside before the rewrite drops anything.
    const fs::path copy = file.string() + ".damaged-" + Uuid::random().uuidString();
    if (auto saved = DurableIO::write(**bytes, copy); !saved) return std::unexpected(posixError(saved.error()));
    if (auto rewritten = DurableIO::write(checked.lines->kept, file); !rewritten) {
        return std::unexpected(posixError(rewritten.error()));
    }
    checked.lines = decodeCompleteLines(checked.lines->kept);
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
        if (auto cut = DurableIO::write(checked->lines->kept, file); !cut) return std::unexpected(posixError(cut.error()));
    }
    const std::vector<VerdictRecord>& records = checked->lines->records;
    if (stored.journalID && !records.empty()) {
        const bool present = std::any_of(records.begin(), records.end(),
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
    // Bytes that are not UTF-8 damage only the line that holds them: it does not decode and is
    // skipped like any damaged line, so one bad byte never empties the list. (A line feed is never
    // part of a multi-byte sequence, so splitting the raw bytes cuts no character.)
    const auto [complete, tail] = splitTail(bytes);
    const std::shared_ptr<const DecodedLines> decoded = decodeCompleteLines(complete);
    if (tail.empty()) return latest(decoded->records, limit);
    // A torn last line that decodes is read like any other.
    std::vector<VerdictRecord> records = decoded->records;
    if (auto record = decodeLine(tail)) records.push_back(std::move(*record));
    return latest(records, limit);
}

std::expected<std::vector<VerdictRecord>, Error> recentChecked(std::size_t limit) {
    return shared().queue.sync([limit]() -> std::expected<std::vector<VerdictRecord>, Error> {
        auto checked = readChecked(url());
        if (!checked) return std::unexpected(checked.error());
        if (checked->tail.empty()) return latest(checked->lines->records, limit);
        // A torn last line is not damage: an append may be under way, or the next write cuts it.
        auto record = decodeLine(checked->tail);
        if (!record) return std::unexpected(record.error());
        std::vector<VerdictRecord> records = checked->lines->records;
        records.push_back(std::move(*record));
        return latest(records, limit);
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
    if (record.clipPath) return JournalClipReference::identified(*record.clipPath);
    return std::nullopt;
}

std::vector<VerdictRecord> latest(const std::vector<VerdictRecord>& records, std::size_t limit) {
    std::map<std::string, std::size_t> slotOf;
    std::vector<VerdictRecord> kept;
    // The admission check of a name is costly and a log names few models: each is checked once.
    std::map<std::string, std::string, std::less<>> publicNames;
    auto publicName = [&publicNames](std::optional<std::string>& name) {
        if (!name) return;
        auto found = publicNames.find(*name);
        if (found == publicNames.end()) found = publicNames.emplace(*name, CaptureNameAdmission::modelOutput(*name)).first;
        name = found->second;
    };
    for (const VerdictRecord& record : records) {
        VerdictRecord publicRecord = record;
        publicName(publicRecord.model);
        publicName(publicRecord.modelName);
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
