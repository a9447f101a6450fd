#include "Burlix/clips/SpeechDropoutJournal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/clips/CaptureReplay.h"
#include "Burlix/clips/ClipFileLock.h"
#include "Burlix/clips/ModelUsageRecords.h"
#include "Burlix/persistence/DurableIO.h"
#include "Burlix/persistence/HistoryPersistence.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/persistence/SidecarStore.h"
#include "Burlix/clips/ClipLookup.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "BurlixCore/support/FieldDecoder.h"
#include "Platform/Text.h"

namespace burlix {

namespace fs = std::filesystem;
using Reason = PersistenceJournal::ApplyFailureReason;

namespace SpeechDropoutJournal {
namespace {

bool allowedKind(const json::Value& kind) {
    return kind.is_string() && (kind.get<std::string>() == "fired" || kind.get<std::string>() == "blocked");
}

bool allowedSound(const json::Value& sound) {
    return sound.is_string() && ClipMetadataPrivacy::isSound(sound.get<std::string>());
}

std::optional<JournalClipReference> referenceOfSidecar(const fs::path& sidecar) {
    auto clip = CaptureLayout::clipURL(sidecar);
    if (!clip) return std::nullopt;
    return JournalClipReference::identified(*clip);
}

fs::path resolutionFile(const fs::path& state, const Uuid& eventID) {
    return state / "SpeechDropoutCaptures" / (eventID.uuidString() + ".json");
}

// Holds the day files' exclusive flock for one history apply; other processes sharing the
// folder take the same lock, so two read-modify-writes of a day file never interleave.
class DayFileLock {
public:
    explicit DayFileLock(const fs::path& directory) {
        descriptor_ = ::open((directory / ".journal-lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (descriptor_ < 0) return;
        int result;
        do {
            result = ::flock(descriptor_, LOCK_EX);
        } while (result != 0 && errno == EINTR);
        locked_ = result == 0;
    }
    ~DayFileLock() {
        if (descriptor_ >= 0) ::close(descriptor_);  // closing releases the flock
    }
    DayFileLock(const DayFileLock&) = delete;
    DayFileLock& operator=(const DayFileLock&) = delete;
    bool locked() const { return locked_; }

private:
    int descriptor_ = -1;
    bool locked_ = false;
};

// Writes `mark` into the sidecar of `clip` for intent `id`, unless the sidecar keeps a mark
// observed later, or one observed at the same time further into its gap.
bool writeMark(const SpeechDropoutMarks::Mark& mark, const Uuid& id, const fs::path& clip) {
    return SidecarStore::update(CaptureLayout::metadataURL(clip), true, [&](json::Value& object) {
        const double observed = mark.observedAt ? unixSeconds(*mark.observedAt) : 0.0;
        const auto number = [&object](const char* key) {
            auto found = object.find(key);
            return found != object.end() && found->is_number() ? found->get<double>() : -1.0;
        };
        const double oldAt = number("journalSpeechDropoutAt");
        const double oldOffset = number("journalSpeechDropoutOffset");
        if (!(observed > oldAt || (observed == oldAt && mark.offsetSeconds >= oldOffset))) return;
        object["speechDropout"] = mark.sidecar();
        object["journalSpeechDropoutAt"] = observed;
        object["journalSpeechDropoutID"] = id.uuidString();
        object["journalSpeechDropoutOffset"] = mark.offsetSeconds;
    });
}

// The same at the clip's current place, following its moves.
bool writeMarkFollowingMoves(const SpeechDropoutMarks::Mark& mark, const Uuid& id, const fs::path& clip) {
    auto written = ClipFileLock::withCurrent(clip, [&](const fs::path& current) { return writeMark(mark, id, current); });
    return written.value_or(false);
}

// The day file's line for a logged line: dates as ISO 8601 text in UTC without a fraction.
json::Value dayFileLine(const SpeechDropoutMarks::LogLine& line, const Uuid& id) {
    json::Value object = line.toJSON();
    object["at"] = text::iso8601(line.at);
    auto& events = object["events"];
    for (std::size_t index = 0; index < line.events.size(); ++index) {
        if (line.events[index].detectedAt) events[index]["detectedAt"] = text::iso8601(*line.events[index].detectedAt);
    }
    object["journalIntentID"] = id.uuidString();
    return object;
}

// Appends the line of intent `id` to its day file unless it is there already. Lines that are not
// JSON objects are copied aside and dropped, so that one damaged line does not block the day.
bool appendToDayFile(const SpeechDropoutMarks::LogLine& line, const Uuid& id, const fs::path& directory) {
    const fs::path file = directory / (ModelUsageDay::dayString(line.at) + ".ndjson");
    auto existing = DurableIO::readIfPresent(file);
    if (!existing) return false;
    const std::string bytes = existing->value_or(std::string());
    const std::string idText = id.uuidString();

    std::string kept;
    kept.reserve(bytes.size());
    std::vector<std::string> badLines;
    bool logged = false;
    std::size_t start = 0;
    while (start < bytes.size()) {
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
        auto found = object->find("journalIntentID");
        if (found != object->end() && found->is_string() && found->get<std::string>() == idText) logged = true;
        kept.append(piece);
        kept.push_back('\n');
    }
    if (logged && badLines.empty()) return true;
    if (!logged) {
        auto text = json::compact(dayFileLine(line, id));
        if (!text) return false;
        kept += *text;
        kept.push_back('\n');
    }
    if (!badLines.empty() && !HistoryPersistence::setBadLinesAside(file, badLines, "speech-dropout-damaged-lines")) {
        return false;
    }
    return DurableIO::write(kept, file).has_value();
}

// Whether a stored line still passes the checks of submission; one that does not never applies.
bool passesAllowList(const SpeechDropoutMarks::LogLine& line) {
    if (line.info.topSound && !ClipMetadataPrivacy::isSound(*line.info.topSound)) return false;
    for (const auto& event : line.events) {
        if (!ClipMetadataPrivacy::isSound(event.sound)) return false;
    }
    return true;
}

}  // namespace

// --- payloads ---------------------------------------------------------------------------------

json::Value MarkPayload::toJSON() const { return json::Value{{"clip", clip.toJSON()}, {"mark", mark.toJSON()}}; }

std::expected<MarkPayload, json::DecodeError> MarkPayload::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    auto clip = json::requireObjectMember(value, "clip");
    if (!clip) return std::unexpected(clip.error());
    auto reference = JournalClipReference::fromJSON(**clip);
    if (!reference) return std::unexpected(reference.error().under("clip"));
    auto markValue = json::requireObjectMember(value, "mark");
    if (!markValue) return std::unexpected(markValue.error());
    auto mark = SpeechDropoutMarks::Mark::fromJSON(**markValue);
    if (!mark) return std::unexpected(mark.error().under("mark"));
    return MarkPayload{std::move(*reference), *mark};
}

json::Value Resolution::toJSON() const {
    json::Value object = json::Value::object();
    object["eventID"] = eventID.uuidString();
    object["version"] = version;
    if (clip) object["clip"] = clip->toJSON();
    return object;
}

std::expected<Resolution, json::DecodeError> Resolution::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    auto idText = json::requireString(value, "eventID");
    if (!idText) return std::unexpected(idText.error());
    auto id = Uuid::parse(*idText);
    if (!id) return std::unexpected(json::DecodeError{"eventID", "expected a UUID"});
    auto version = json::requireDouble(value, "version");
    if (!version) return std::unexpected(version.error());
    Resolution resolution{*id, *version, std::nullopt};
    auto clip = json::optionalObjectMember(value, "clip");
    if (!clip) return std::unexpected(clip.error());
    if (*clip) {
        auto reference = JournalClipReference::fromJSON(**clip);
        if (!reference) return std::unexpected(reference.error().under("clip"));
        resolution.clip = std::move(*reference);
    }
    return resolution;
}

// --- submitting -------------------------------------------------------------------------------

void record(const SpeechDropoutMarks::LogLine& line, PersistenceJournal& journal) {
    json::Value object = line.toJSON();
    auto info = object.find("info");
    if (info == object.end() || !info->is_object()) return;
    if (auto top = info->find("topSound"); top != info->end() && top->is_string() && !allowedSound(*top)) {
        info->erase(top);
    }
    json::Value events = json::Value::array();
    if (auto found = object.find("events"); found != object.end() && found->is_array()) {
        for (const auto& event : *found) {
            if (!event.is_object()) continue;
            auto sound = event.find("sound");
            auto kind = event.find("kind");
            if (sound == event.end() || kind == event.end() || !allowedSound(*sound) || !allowedKind(*kind)) continue;
            events.push_back(event);
        }
    }
    object["events"] = std::move(events);
    auto payload = json::compact(object);  // keys sorted at every level
    if (!payload) return;
    journal.submit(historyKind, std::move(*payload));
}

void recordMark(const fs::path& sidecar, const SpeechDropoutMarks::Mark& mark, PersistenceJournal& journal) {
    auto reference = referenceOfSidecar(sidecar);
    if (!reference) return;
    auto payload = json::compact(MarkPayload{*reference, mark}.toJSON());
    if (!payload) return;
    journal.submit(markKind, std::move(*payload));
}

void recordResolution(const Uuid& eventID, const std::optional<fs::path>& sidecar, PersistenceJournal& journal,
                      const Clock& clock) {
    std::optional<JournalClipReference> reference;
    if (sidecar) {
        reference = referenceOfSidecar(*sidecar);
        if (!reference) return;
    }
    auto payload = json::compact(Resolution{eventID, unixSeconds(clock.now()), reference}.toJSON());
    if (!payload) return;
    journal.submit(captureKind, std::move(*payload), {}, [&journal](bool admitted) {
        // History intents waiting for this event run again now, not at their next retry.
        if (admitted) journal.replay();
    });
}

// --- applying ---------------------------------------------------------------------------------

std::expected<std::optional<Resolution>, PosixError> resolution(const Uuid& eventID, PersistenceJournal& journal,
                                                                const fs::path& state) {
    std::optional<Resolution> answer;
    const fs::path file = resolutionFile(state, eventID);
    struct stat info{};
    if (::lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > maximumResolutionBytes) {
        (void)HistoryPersistence::setDamagedFileAside(file, "speech dropout resolution too large");
    } else {
        auto bytes = DurableIO::readIfPresent(file);
        if (!bytes) return std::unexpected(bytes.error());
        if (*bytes) {
            auto parsed = json::parse(**bytes);
            std::expected<HistoryPersistence::Receipt<Resolution>, json::DecodeError> receipt =
                parsed ? HistoryPersistence::Receipt<Resolution>::fromJSON(*parsed)
                       : std::unexpected(json::DecodeError{"", parsed.error().message});
            if (receipt && receipt->value.eventID == eventID) {
                answer = receipt->value;
            } else {
                // The journal's payloads or a later resolution can still answer; a file that
                // never decodes would otherwise keep the event's line pending for good.
                (void)HistoryPersistence::setDamagedFileAside(file, "speech dropout resolution");
            }
        }
    }
    for (const auto& [intent, payload] : journal.durablePayloads(captureKind)) {
        auto parsed = json::parse(payload);
        if (!parsed) continue;
        auto decoded = Resolution::fromJSON(*parsed);
        if (!decoded || decoded->eventID != eventID) continue;
        if (decoded->version >= (answer ? answer->version : 0.0)) answer = std::move(*decoded);
    }
    return answer;
}

std::optional<fs::path> findClip(const SpeechDropoutMarks::LogLine::Event& event) {
    if (!event.detectionID || !event.detectedAt) return std::nullopt;
    const fs::path dayFolder = JournalClipReference::clipsRoot() / ModelUsageDay::dayString(*event.detectedAt);
    std::error_code error;
    const fs::path resolvedDay = fs::canonical(dayFolder, error);
    if (error) return std::nullopt;
    const std::string prefix = resolvedDay.string() + "/";

    std::optional<fs::path> found;
    int candidates = 0;
    // Directory links are not followed by the walk.
    fs::recursive_directory_iterator walk(dayFolder, fs::directory_options::skip_permission_denied, error);
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        const fs::path& item = walk->path();
        const std::string name = item.filename().string();
        if (name == "Siblings" || name == "Shadow Sounds") {
            walk.disable_recursion_pending();
            continue;
        }
        if (item.extension() != ".json" || item.parent_path().filename() != ".metadata") continue;
        auto sidecar = ClipLookup::readSidecarObject(item);  // no final link, at most 8 MiB
        if (!sidecar) continue;
        if (auto shadow = sidecar->find("shadowOnly"); shadow != sidecar->end() && shadow->is_boolean() && shadow->get<bool>()) {
            continue;
        }
        if (!CaptureLayout::captureIDs(*sidecar).contains(*event.detectionID)) continue;
        auto clip = CaptureLayout::clipURL(item);
        if (!clip) continue;
        std::error_code statError;
        if (!fs::is_regular_file(fs::symlink_status(*clip, statError))) continue;
        const fs::path resolvedClip = fs::canonical(*clip, statError);
        if (statError || !resolvedClip.string().starts_with(prefix)) continue;
        if (++candidates > 1) return std::nullopt;
        found = *clip;
    }
    return found;
}

bool applyHistory(const Uuid& id, std::string_view data, PersistenceJournal& journal, const fs::path& directory,
                  const fs::path& state) {
    // 1-2. A payload that does not decode, or holds a refused name, never will apply.
    auto parsed = json::parse(data);
    auto decoded = parsed ? SpeechDropoutMarks::LogLine::fromJSON(*parsed)
                          : std::unexpected(json::DecodeError{"", "not JSON"});
    if (!decoded || !passesAllowList(*decoded)) {
        journal.recordPermanentFailure(id, Reason::invalidReference);
        return false;
    }
    const SpeechDropoutMarks::LogLine& line = *decoded;

    // 3-7. The day file, under the folder's lock.
    std::error_code error;
    fs::create_directories(directory, error);
    if (error) return false;
    DayFileLock lock(directory);
    if (!lock.locked()) return false;
    if (!appendToDayFile(line, id, directory)) return false;

    // 8. The marks.
    bool result = true;
    bool captureGone = false;
    for (const auto& event : line.events) {
        std::optional<Resolution> settled;
        if (event.eventID) {
            auto looked = resolution(*event.eventID, journal, state);
            if (!looked) return false;
            settled = std::move(*looked);
        }
        std::optional<fs::path> clip;
        if (settled && settled->clip) clip = settled->clip->resolution().url;
        if (!clip && event.clip) clip = event.clip->resolution().url;
        if (!clip) clip = findClip(event);

        bool outcome;
        if (clip) {
            SpeechDropoutMarks::Mark mark{event.gapSeconds.value_or(line.info.gapSeconds), event.offsetSeconds,
                                          line.info.speechProbability.value_or(0.0f), line.at};
            outcome = writeMarkFollowingMoves(mark, id, *clip);
        } else if (settled) {
            outcome = !settled->clip.has_value();
        } else if (event.captureComplete.value_or(false)) {
            outcome = !event.hasClip.value_or(false);
        } else {
            outcome = !event.detectionID.has_value();
            // A capture that ended without ever settling (the program stopped first) can never
            // bring its clip; waiting for it would keep the intent for ever.
            if (!outcome && event.detectedAt && CaptureReplay::captureLost(*event.detectionID, *event.detectedAt)) {
                captureGone = true;
            }
        }
        result = result && outcome;
    }
    if (!result && captureGone) journal.recordPermanentFailure(id, Reason::referenceUnresolved);
    return result;
}

bool applyMark(const Uuid& id, std::string_view data, PersistenceJournal& journal) {
    auto parsed = json::parse(data);
    auto decoded = parsed ? MarkPayload::fromJSON(*parsed) : std::unexpected(json::DecodeError{"", "not JSON"});
    if (!decoded) {
        journal.recordPermanentFailure(id, Reason::invalidReference);
        return false;
    }
    auto resolved = decoded->clip.resolution();
    if (!resolved.url) {
        if (resolved.failure) journal.recordFailureReason(id, *resolved.failure);
        return false;
    }
    return writeMarkFollowingMoves(decoded->mark, id, *resolved.url);
}

bool applyResolution(const Uuid& id, std::string_view data, PersistenceJournal& journal, const fs::path& state) {
    auto parsed = json::parse(data);
    auto decoded = parsed ? Resolution::fromJSON(*parsed) : std::unexpected(json::DecodeError{"", "not JSON"});
    if (!decoded || !std::isfinite(decoded->version)) {
        journal.recordPermanentFailure(id, Reason::invalidReference);
        return false;
    }
    const HistoryPersistence::Snapshot<Resolution> snapshot{decoded->version, *decoded};
    return HistoryPersistence::applySnapshot(snapshot, id, resolutionFile(state, decoded->eventID));
}

// --- registration -----------------------------------------------------------------------------

void registerJournalHandlers(PersistenceJournal& journal, const fs::path& directory, const fs::path& state) {
    journal.registerHandler(historyKind, [&journal, directory, state](const Uuid& id, std::string_view data) {
        return applyHistory(id, data, journal, directory, state);
    });
    journal.registerHandler(markKind, [&journal](const Uuid& id, std::string_view data) {
        return applyMark(id, data, journal);
    });
    journal.registerHandler(captureKind, [&journal, state](const Uuid& id, std::string_view data) {
        return applyResolution(id, data, journal, state);
    });
}

void installJournalServices() {
    HistoryPersistence::services().registerSpeechDropoutHandlers =
        [](PersistenceJournal& journal, const fs::path& directory, const fs::path& state) {
            registerJournalHandlers(journal, directory, state);
        };
}

}  // namespace SpeechDropoutJournal

// --- the journalled marks ---------------------------------------------------------------------

std::shared_ptr<SpeechDropoutMarks> SpeechDropoutMarks::journalled(PersistenceJournal& journal, const Clock& clock) {
    return std::make_shared<SpeechDropoutMarks>(
        [&journal](const fs::path& sidecar, const Mark& mark) { SpeechDropoutJournal::recordMark(sidecar, mark, journal); },
        [&journal](const LogLine& line) { SpeechDropoutJournal::record(line, journal); },
        [&journal, &clock](const Uuid& eventID, const std::optional<fs::path>& sidecar) {
            SpeechDropoutJournal::recordResolution(eventID, sidecar, journal, clock);
        },
        clock);
}

}  // namespace burlix
