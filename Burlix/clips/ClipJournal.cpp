// The clip journal kinds: sidecar patches, metadata rewrites, tag observations and tag history.
#include "Burlix/clips/ClipJournal.h"

#include <sys/stat.h>

#include <cerrno>

#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "Burlix/clips/ClipFileLock.h"
#include "Burlix/clips/ClipMoveRecovery.h"
#include "Burlix/persistence/JournalClipReference.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/persistence/SidecarStore.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "Platform/Base64.h"
#include "Platform/Clock.h"
#include "Platform/Files.h"
#include "Platform/Json.h"
#include "Platform/LogOnce.h"
#include "Platform/Text.h"
#include "Platform/UserDefaults.h"

namespace burlix::ClipJournal {

namespace {

namespace fs = std::filesystem;
using Reason = PersistenceJournal::ApplyFailureReason;

struct Patch {
    JournalClipReference clip;
    std::string field;
    json::Value value;  // the new value of the field
    double version = 0;
};

struct Request {
    JournalClipReference clip;
    std::string source;
};

struct Observation {
    JournalClipReference clip;
    std::vector<std::string> tags;
    std::string source;
    double at = 0;  // seconds since 2001-01-01 UTC
};

std::optional<json::Value> object(std::string_view payload) {
    auto parsed = json::parse(payload);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

std::optional<JournalClipReference> clipOf(const json::Value& payload) {
    auto member = json::requireObjectMember(payload, "clip");
    if (!member) return std::nullopt;
    auto clip = JournalClipReference::fromJSON(**member);
    if (!clip) return std::nullopt;
    return *clip;
}

// A patch that can ever apply: every key present with its type, a field of the allow-list, a
// finite version, and a value that is the Base64 of a JSON object holding "value".
std::optional<Patch> decodePatch(std::string_view payload) {
    auto document = object(payload);
    if (!document) return std::nullopt;
    auto clip = clipOf(*document);
    auto field = json::requireString(*document, "field");
    auto encoded = json::requireString(*document, "value");
    auto version = document->contains("version") && (*document)["version"].is_number() ? std::optional((*document)["version"].get<double>())
                                                                                          : std::nullopt;
    if (!clip || !field || !encoded || !version || !std::isfinite(*version)) return std::nullopt;
    if (!ClipMetadataPrivacy::fields().contains(*field)) return std::nullopt;
    auto bytes = base64::decode(*encoded);
    if (!bytes) return std::nullopt;
    auto wrapped = json::parse(*bytes);
    if (!wrapped || !wrapped->is_object() || !wrapped->contains("value")) return std::nullopt;
    return Patch{*clip, *field, (*wrapped)["value"], *version};
}

std::optional<Request> decodeRequest(std::string_view payload) {
    auto document = object(payload);
    if (!document) return std::nullopt;
    auto clip = clipOf(*document);
    auto source = json::requireString(*document, "source");
    if (!clip || !source) return std::nullopt;
    return Request{*clip, *source};
}

std::optional<Observation> decodeObservation(std::string_view payload) {
    auto document = object(payload);
    if (!document) return std::nullopt;
    auto clip = clipOf(*document);
    auto tags = document->contains("tags") ? json::asStringArray((*document)["tags"]) : std::unexpected(json::DecodeError{"tags", "missing"});
    auto source = json::requireString(*document, "source");
    auto at = json::requireDouble(*document, "at");
    if (!clip || !tags || !source || !at || !isTagSource(*source) || !dateFromReferenceSeconds(*at)) return std::nullopt;
    return Observation{*clip, std::move(*tags), *source, *at};
}

std::string encodedObservation(const Observation& observation) {
    json::Value document = {{"clip", observation.clip.toJSON()},
                            {"tags", observation.tags},
                            {"source", observation.source},
                            {"at", observation.at}};
    return json::compact(document).value_or(std::string());
}

// Runs `body` on the clip's current URL under its folder's tag lock; false when the lock cannot
// be had or the clip keeps moving.
bool underCurrentLock(const fs::path& clip, const std::function<bool(const fs::path&)>& body) {
    auto result = ClipFileLock::withCurrent(clip, body);
    return result && *result;
}

// Whether the history's last entry holds exactly `tags`.
bool endsWith(const json::Value& history, const std::vector<std::string>& tags) {
    if (!history.is_array() || history.empty() || !history.back().is_object()) return false;
    auto last = history.back().find("tags");
    return last != history.back().end() && *last == json::Value(tags);
}

// Appends the observation to the clip's tag history unless intent `id` is there already, or, for
// a fresh observation (`unlessLastMatches`), unless the history already ends with its tags: two
// observers of one outside change (the folder watch and a sync) both find the history without it
// before either writes, so only the sidecar's lock can tell which came second.
bool applyLocked(const Observation& observation, const Uuid& id, const fs::path& clip, bool unlessLastMatches) {
    const std::string idText = id.uuidString();
    return SidecarStore::update(CaptureLayout::metadataURL(clip), false, [&](json::Value& sidecar) {
        if (!sidecar.is_object()) return;
        json::Value history = json::Value::array();
        if (auto found = sidecar.find("tagHistory"); found != sidecar.end() && found->is_array()) history = *found;
        if (unlessLastMatches && endsWith(history, observation.tags)) return;
        for (const json::Value& entry : history) {
            if (!entry.is_object()) continue;
            auto recorded = entry.find("intentID");
            if (recorded != entry.end() && recorded->is_string() && recorded->get<std::string>() == idText) return;
        }
        const Clock::Date at = dateFromReferenceSeconds(observation.at).value_or(Clock::system().now());
        history.push_back({{"at", text::iso8601(at)}, {"tags", observation.tags}, {"source", observation.source}, {"intentID", idText}});
        sidecar["tagHistory"] = std::move(history);
    });
}

// Where a clip's sidecar stands, looked at without following links.
enum class SidecarPlace {
    present,   // there, or not known to be missing: the write that failed may be tried again
    arriving,  // on its way: a move of the clip renamed the audio and has yet to bring the sidecar
    gone,      // nowhere, and nothing will bring it: no tag history can be recorded
};

// The clip's day folder, where the moves that can reach it start and end.
std::optional<fs::path> dayFolderOf(const fs::path& clip) {
    auto reference = JournalClipReference::make(clip);
    if (!reference) return std::nullopt;
    return JournalClipReference::clipsRoot() / reference->day;
}

// One audio file, as a clip's place holds it: a file put there later (a new capture, a moved
// clip) is another one, even where the file system gave it the inode of a removed one.
struct AudioIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    std::optional<FileTime> born;
    friend bool operator==(const AudioIdentity&, const AudioIdentity&) = default;
};

AudioIdentity audioIdentity(const fs::path& clip, const struct stat& status) {
    return {status.st_dev, status.st_ino, birthTime(clip).value_or(std::nullopt)};
}

// The clips found in this run to have lost their sidecar for good, with the audio each held then.
// Finding that out walks the whole day folder for a move cut short, and every observation of
// such a clip and every retry would walk it again under the clip's tag lock; the answer holds
// while the same audio stays there without a sidecar, as nothing brings a sidecar to a clip
// but a move (which needs the place free first) or a save (which makes a new file). A sidecar
// that appears is seen first by every look and ends the entry; a new file at the clip's place
// does not match it. At most `maximumGoneClips`; the whole table is forgotten when full.
struct GoneSidecars {
    std::mutex lock;
    std::unordered_map<std::string, AudioIdentity> clips;  // by the clip's path
};
constexpr std::size_t maximumGoneClips = 4096;

GoneSidecars& goneSidecars() {
    static auto* const shared = new GoneSidecars();  // for the process: handlers may run at exit
    return *shared;
}

bool knownGone(const fs::path& clip, const AudioIdentity& audio) {
    GoneSidecars& gone = goneSidecars();
    std::lock_guard guard(gone.lock);
    const auto found = gone.clips.find(clip.native());
    return found != gone.clips.end() && found->second == audio;
}

void noteGone(const fs::path& clip, const AudioIdentity& audio) {
    GoneSidecars& gone = goneSidecars();
    std::lock_guard guard(gone.lock);
    if (gone.clips.size() >= maximumGoneClips && !gone.clips.contains(clip.native())) gone.clips.clear();
    gone.clips.insert_or_assign(clip.native(), audio);
}

void forgetGone(const fs::path& clip) {
    GoneSidecars& gone = goneSidecars();
    std::lock_guard guard(gone.lock);
    gone.clips.erase(clip.native());
}

// A clip that is there without its sidecar (under the clip's tag lock, which the clip save holds
// while it writes both) either has a move under way or cut short, which renamed the audio first
// and brings the sidecar after, or has lost it for good: a sidecar removed while the program did
// not run is made again by nothing here, and beside a ".metadata" that is no folder none can be
// made at all. A sidecar lost for good is said once per clip and process, and its day is walked
// once per clip and run (`GoneSidecars`).
SidecarPlace sidecarPlace(const fs::path& clip) {
    const fs::path sidecar = CaptureLayout::metadataURL(clip);
    struct stat status {};
    if (systemCalls().lstat(sidecar.c_str(), &status) == 0) {
        forgetGone(clip);
        return SidecarPlace::present;
    }
    const int missing = errno;
    if (missing != ENOENT && missing != ENOTDIR) return SidecarPlace::present;
    if (systemCalls().lstat(clip.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return SidecarPlace::present;
    const AudioIdentity audio = audioIdentity(clip, status);
    // No move brings a sidecar into a ".metadata" that is a file: neither the mover nor recovery
    // can make that folder.
    if (missing == ENOENT && !knownGone(clip, audio)) {
        const auto day = dayFolderOf(clip);
        if (day && ClipMoveRecovery::hasPendingArrival(clip, *day)) return SidecarPlace::arriving;
        // The mover may have brought it while the day was looked at.
        if (systemCalls().lstat(sidecar.c_str(), &status) == 0) return SidecarPlace::present;
    }
    noteGone(clip, audio);
    logLineOnce("tag-history-sidecar-missing", clip.native(), {{"file", clip.native()}, {"sidecar", sidecar.native()}});
    return SidecarPlace::gone;
}

bool applySidecarPatch(const Uuid& id, std::string_view payload, PersistenceJournal& journal) {
    auto patch = decodePatch(payload);
    if (!patch) {
        journal.recordPermanentFailure(id, Reason::invalidReference);
        return false;
    }
    const JournalClipReference::Resolution resolved = patch->clip.resolution();
    if (!resolved.url) return false;
    return underCurrentLock(*resolved.url, [&](const fs::path& current) {
        return SidecarStore::update(CaptureLayout::metadataURL(current), true, [&](json::Value& sidecar) {
            if (!sidecar.is_object()) return;
            json::Value versions = json::Value::object();
            if (auto found = sidecar.find("journalPatchVersions"); found != sidecar.end() && found->is_object()) {
                for (const auto& [field, version] : found->items()) {
                    if (version.is_number()) versions[field] = version;
                }
            }
            const double stored = versions.contains(patch->field) ? versions[patch->field].get<double>()
                                                                  : -std::numeric_limits<double>::infinity();
            // An equal version applies again: a replay of the same patch sets the same value.
            if (patch->version < stored) return;
            sidecar[patch->field] = patch->value;
            versions[patch->field] = patch->version;
            sidecar["journalPatchVersions"] = std::move(versions);
        });
    });
}

bool applyMetadataRewrite(const Uuid& id, std::string_view payload, PersistenceJournal& journal) {
    auto request = decodeRequest(payload);
    if (!request) {
        journal.recordPermanentFailure(id, Reason::invalidReference);
        return false;
    }
    const JournalClipReference::Resolution resolved = request->clip.resolution();
    if (!resolved.url) return false;
    const bool enabled = metadataSyncEnabled ? metadataSyncEnabled()
                                             : UserDefaults::standard().boolean("flacMetadataSync").value_or(false);
    if (!enabled) return true;
    if (!syncDetailed) return false;
    const SyncOutcome outcome = syncDetailed(*resolved.url, "journal");
    switch (outcome.kind) {
        case SyncOutcome::Kind::failed: return false;
        // Room among the recovery copies comes back: the one skip worth waiting for.
        case SyncOutcome::Kind::skipped: return outcome.reason != "recovery-capacity";
        case SyncOutcome::Kind::done: return true;
    }
    return false;
}

bool applyTagObserve(const Uuid& id, std::string_view payload, PersistenceJournal& journal) {
    auto request = decodeRequest(payload);
    if (!request || !isTagSource(request->source)) {
        journal.recordPermanentFailure(id, Reason::invalidReference);
        return false;
    }
    const JournalClipReference::Resolution resolved = request->clip.resolution();
    if (!resolved.url) {
        journal.recordFailureReason(id, resolved.failure.value_or(Reason::referenceUnresolved));
        return false;
    }
    if (!observeDurably) return false;
    return observeDurably(*resolved.url, request->source);
}

bool applyTagHistory(const Uuid& id, std::string_view payload, PersistenceJournal& journal) {
    auto observation = decodeObservation(payload);
    if (!observation) {
        journal.recordPermanentFailure(id, Reason::invalidReference);
        return false;
    }
    const JournalClipReference::Resolution resolved = observation->clip.resolution();
    if (!resolved.url) return false;
    std::optional<fs::path> arriving;
    auto attempt = [&](const fs::path& current) {
        if (applyLocked(*observation, id, current, false)) return true;
        switch (sidecarPlace(current)) {
            case SidecarPlace::present: break;
            case SidecarPlace::arriving: arriving = current; break;
            // Nowhere to record the entry, now or later: set aside instead of tried for ever.
            case SidecarPlace::gone: journal.recordPermanentFailure(id, Reason::destinationFailed); break;
        }
        return false;
    };
    auto locked = ClipFileLock::withCurrent(*resolved.url, attempt);
    if (locked) {
        if (*locked || !arriving) return *locked;
        // The entry waits for the moved sidecar. Recovery (outside the tag lock: it takes the
        // locks of both folders) finishes a move cut short, which otherwise waits for the day's
        // next look.
        if (const auto day = dayFolderOf(*arriving)) ClipMoveRecovery::recoverIfNeeded(*day);
        arriving.reset();
        return underCurrentLock(*resolved.url, attempt);
    }
    // The folder's tag lock lives in its ".metadata": a file in that place keeps the lock, like
    // the sidecar, out of reach for good.
    if (locked.error().kind == ClipFileLock::Error::Kind::lock && locked.error().posix.code == ENOTDIR &&
        sidecarPlace(*resolved.url) == SidecarPlace::gone) {
        journal.recordPermanentFailure(id, Reason::destinationFailed);
    }
    return false;
}

}  // namespace

bool isTagSource(std::string_view source) {
    return source == "burlix" || source == "finder" || source == "scan" || source == "backfill";
}

void registerJournalHandlers(PersistenceJournal& journal) {
    journal.registerHandler(sidecarPatchKind, [&journal](const Uuid& id, std::string_view payload) {
        return applySidecarPatch(id, payload, journal);
    });
    journal.registerHandler(metadataRewriteKind, [&journal](const Uuid& id, std::string_view payload) {
        return applyMetadataRewrite(id, payload, journal);
    });
    journal.registerHandler(tagObserveKind, [&journal](const Uuid& id, std::string_view payload) {
        return applyTagObserve(id, payload, journal);
    });
    journal.registerHandler(tagHistoryKind, [&journal](const Uuid& id, std::string_view payload) {
        return applyTagHistory(id, payload, journal);
    });
}

bool request(const fs::path& clip, std::string_view kind, std::string_view source, PersistenceJournal& journal) {
    auto address = JournalClipReference::identified(clip);
    if (!address) return false;
    auto payload = json::compact(json::Value{{"clip", address->toJSON()}, {"source", std::string(source)}});
    if (!payload) return false;
    journal.submit(kind, std::move(*payload));
    return true;
}

std::optional<bool> record(const std::vector<std::string>& tags, const fs::path& clip, std::string_view source,
                           PersistenceJournal& journal) {
    auto address = JournalClipReference::identified(clip);
    if (!address) return std::nullopt;
    const std::vector<std::string> approved = ClipMetadataPrivacy::approved(tags);
    // A clip that lost its sidecar for good has no history to record in: the observation is
    // settled, not journalled as an intent that could never apply (and asked again by every
    // retry). A sidecar on its way with a move is waited for through the intent.
    if (sidecarPlace(clip) == SidecarPlace::gone) return true;

    // A history that already ends with these tags needs no entry; an unreadable sidecar does not
    // stop the recording (the locked update decides).
    // (A first look spares the journal an intent; the locked update looks again.)
    {
        const auto sidecar = SidecarStore::current(CaptureLayout::metadataURL(clip));
        if (sidecar) {
            auto history = sidecar->find("tagHistory");
            if (history != sidecar->end() && endsWith(*history, approved)) return true;
        }
    }

    const Observation observation{*address, approved, std::string(source), referenceDateSeconds(Clock::system().now())};
    const std::string payload = encodedObservation(observation);
    if (payload.empty()) return false;
    const Uuid id = Uuid::random();
    if (!journal.appendSynchronously(tagHistoryKind, payload, id)) return false;
    if (testPoint) testPoint("appended");
    if (!applyLocked(observation, id, clip, true)) return false;
    if (testPoint) testPoint("applied");
    // The entry carries the intent's id: should the completion be lost, the replay finds it there.
    (void)journal.completeSynchronously(id);
    return true;
}

}  // namespace burlix::ClipJournal
