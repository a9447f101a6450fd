// The capture tickets' state journals: the payloads of "action-state" and "card-state", the
// state files that keep the newest state of each detection, and the two apply handlers that copy
// that state into the clip once it exists.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "Burlix/clips/CaptureReplay.h"
#include "Burlix/clips/ClipFileLock.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/persistence/DurableIO.h"
#include "Burlix/persistence/HistoryPersistence.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/persistence/SidecarStore.h"
#include "Burlix/review/CaptureTicket.h"
#include "Burlix/review/FalsePositiveLog.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "Platform/Digest.h"
#include "Platform/Dispatch.h"
#include "Platform/FileStamp.h"

namespace burlix::DetectionHistory {

namespace fs = std::filesystem;
using Reason = PersistenceJournal::ApplyFailureReason;

namespace {

template <typename T>
std::expected<T, json::DecodeError> failed(json::DecodeError error) {
    return std::unexpected(std::move(error));
}

// The members the two payloads share, read in one place.
struct Common {
    Uuid detectionID{{}};
    Clock::Date detectedAt{};
    std::optional<std::string> sound;
    double version = 0;
    std::optional<JournalClipReference> clip;
    bool captureComplete = false;
};

std::expected<Common, json::DecodeError> decodeCommon(const json::Value& value) {
    if (auto ok = json::requireObject(value); !ok) return failed<Common>(ok.error());
    Common common;
    auto id = json::requireString(value, "detectionID");
    if (!id) return failed<Common>(id.error());
    auto parsed = Uuid::parse(*id);
    if (!parsed) return failed<Common>(json::DecodeError{"detectionID", "expected a UUID"});
    common.detectionID = *parsed;
    auto at = json::requireDouble(value, "detectedAt");
    if (!at) return failed<Common>(at.error());
    auto date = dateFromReferenceSeconds(*at);
    if (!date) return failed<Common>(json::DecodeError{"detectedAt", "date out of range"});
    common.detectedAt = *date;
    auto sound = json::optionalString(value, "sound");
    if (!sound) return failed<Common>(sound.error());
    common.sound = *sound;
    // A version that is not finite can never be ordered: the reader refuses it.
    auto version = json::requireDouble(value, "version");
    if (!version) return failed<Common>(version.error());
    common.version = *version;
    auto clip = json::optionalObjectMember(value, "clip");
    if (!clip) return failed<Common>(clip.error());
    if (*clip) {
        auto reference = JournalClipReference::fromJSON(**clip);
        if (!reference) return failed<Common>(reference.error().under("clip"));
        common.clip = *reference;
    }
    auto complete = json::requireBool(value, "captureComplete");
    if (!complete) return failed<Common>(complete.error());
    common.captureComplete = *complete;
    return common;
}

void encodeCommon(json::Value& object, const Uuid& detectionID, Clock::Date detectedAt,
                  const std::optional<std::string>& sound) {
    object["detectionID"] = detectionID.uuidString();
    object["detectedAt"] = referenceDateSeconds(detectedAt);
    if (sound) object["sound"] = *sound;
}

PersistenceJournal& journalOr(PersistenceJournal* journal) {
    return journal ? *journal : PersistenceJournal::shared();
}

// The card handler also runs from the recovered offers' own thread.
std::mutex& cardJournalLock() {
    static std::mutex lock;
    return lock;
}

// The newest card state of each detection that the card handler placed in its clip's sidecar,
// with the stamp its state file had just after. The states a detection journals before its clip
// is saved are woken when the state with the clip applies, and each would then sync the state
// file and the sidecar again only to find the newer state in both: while the state file keeps
// that stamp it still holds the newer state, which is durable there and in the sidecar, so an
// older state has nothing left to do. Guarded by `cardJournalLock`.
struct PlacedCard {
    std::string file;  // the state file's path as text: a path object would keep each of its components too
    FileStamp stamp;
    double version = 0;
};
constexpr std::size_t maximumPlacedCards = 1024;

std::map<Uuid, PlacedCard>& placedCards() {
    static auto* const placed = new std::map<Uuid, PlacedCard>();  // for the process: handlers may run at exit
    return *placed;
}

// Where the stored state's clip is: its reference, or else a lookup by sound and detection, or
// else, while the capture has not ended, the one clip that carries the detection (a state made
// before a kill, whose capture the next start saved from the spool under the capture's own sound
// and folder). For a detection a ticket of this process made, the clips this process saved lately
// are looked through first, so that no state made before its clip is saved lists the whole day.
std::optional<fs::path> clipOf(const std::optional<JournalClipReference>& reference,
                               const std::optional<std::string>& sound, Clock::Date detectedAt,
                               const Uuid& detectionID, bool captureComplete, const fs::path& root) {
    if (reference) return reference->resolution().url;
    return CaptureTicket::clipOfDetection(
        detectionID, root, [&](const std::optional<std::vector<fs::path>>& among) -> std::optional<fs::path> {
            if (sound) {
                FalsePositiveLog::ClipQuery query;
                query.sound = *sound;
                query.detectedAt = detectedAt;
                query.clips = root;
                query.detectionID = detectionID;
                query.among = among;
                if (auto found = FalsePositiveLog::findClip(query)) return found;
            }
            if (captureComplete) return std::nullopt;
            return ClipLookup::clipCarrying(detectionID, detectedAt, root, among);
        });
}

template <typename State>
std::optional<HistoryPersistence::Receipt<State>> readReceipt(const fs::path& file) {
    auto bytes = DurableIO::readIfPresent(file);
    if (!bytes || !*bytes) return std::nullopt;
    auto parsed = json::parse(**bytes);
    if (!parsed) return std::nullopt;
    auto receipt = HistoryPersistence::Receipt<State>::fromJSON(*parsed);
    if (!receipt) return std::nullopt;
    return std::move(*receipt);
}

// How this run of a handler prunes its folder first: not at all, from its notes, or listing it.
enum class Prune { none, fromNotes, listing };
Prune pruneDue(std::atomic<std::size_t>& runs) {
    const std::size_t run = runs.fetch_add(1, std::memory_order_relaxed);
    if (run % CaptureTicket::statesBetweenPrunes != 0) return Prune::none;
    return run / CaptureTicket::statesBetweenPrunes % CaptureTicket::prunesBetweenListings == 0 ? Prune::listing
                                                                                               : Prune::fromNotes;
}

// Prunes `folder` as `due` says.
void prune(Prune due, const fs::path& folder, std::string_view kind, PersistenceJournal& journal) {
    const double now = unixSeconds(DetectionHistory::clock().now());
    if (due == Prune::listing) (void)CaptureTicket::pruneStates(folder, kind, journal, now);
    if (due == Prune::fromNotes) (void)CaptureTicket::pruneNotedStates(folder, kind, journal, now);
}

// The detections that pending intents of `kind` name: their state files are still needed.
std::set<std::string> namedByPendingIntents(PersistenceJournal& journal, std::string_view kind) {
    std::set<std::string> named;
    for (const auto& [id, payload] : journal.pendingPayloads(kind)) {
        auto parsed = json::parse(payload);
        if (!parsed || !parsed->is_object()) continue;
        auto detection = json::requireString(*parsed, "detectionID");
        if (!detection) continue;
        if (auto uuid = Uuid::parse(*detection)) named.insert(uuid->uuidString());
    }
    return named;
}

// Runs a tag add, and once more after freeing room when the recovery copies are full. On the main
// thread the maintenance is not waited for: it starts in the background and the failure stands.
std::expected<bool, CaptureTicket::TagAddError> withCapacityRetry(
    const std::function<std::expected<bool, CaptureTicket::TagAddError>()>& add) {
    auto result = add();
    if (result || !result.error().capacity) return result;
    if (MainActor::isCurrent()) {
        if (CaptureTicket::maintainRecoveryCopies) {
            CaptureTicket::maintenanceThreads().run([maintain = CaptureTicket::maintainRecoveryCopies] { maintain(); });
        }
        return result;
    }
    if (CaptureTicket::maintainRecoveryCopies) CaptureTicket::maintainRecoveryCopies();
    return add();
}

}  // namespace

BackgroundThreads& CaptureTicket::maintenanceThreads() {
    static BackgroundThreads* const threads = new BackgroundThreads();
    return *threads;
}

// --- payloads ----------------------------------------------------------------------------------

json::Value CaptureTicket::JournalAction::toJSON() const {
    json::Value object = json::Value::object();
    encodeCommon(object, detectionID, detectedAt, sound);
    object["version"] = version;
    object["result"] = result;
    if (utteranceID) object["utteranceID"] = utteranceID->uuidString();
    if (clip) object["clip"] = clip->toJSON();
    object["captureComplete"] = captureComplete;
    if (tag) object["tag"] = *tag;
    if (color) object["color"] = *color;
    return object;
}

std::expected<CaptureTicket::JournalAction, json::DecodeError> CaptureTicket::JournalAction::fromJSON(
    const json::Value& value) {
    auto common = decodeCommon(value);
    if (!common) return failed<JournalAction>(common.error());
    JournalAction action;
    action.detectionID = common->detectionID;
    action.detectedAt = common->detectedAt;
    action.sound = common->sound;
    action.version = common->version;
    action.clip = common->clip;
    action.captureComplete = common->captureComplete;
    auto result = json::requireString(value, "result");
    if (!result) return failed<JournalAction>(result.error());
    action.result = *result;
    auto utterance = json::optionalString(value, "utteranceID");
    if (!utterance) return failed<JournalAction>(utterance.error());
    if (*utterance) {
        action.utteranceID = Uuid::parse(**utterance);
        if (!action.utteranceID) return failed<JournalAction>(json::DecodeError{"utteranceID", "expected a UUID"});
    }
    auto tag = json::optionalString(value, "tag");
    if (!tag) return failed<JournalAction>(tag.error());
    action.tag = *tag;
    auto color = json::optionalInt(value, "color");
    if (!color) return failed<JournalAction>(color.error());
    action.color = *color;
    return action;
}

json::Value CaptureTicket::JournalCard::toJSON() const {
    json::Value object = json::Value::object();
    encodeCommon(object, detectionID, detectedAt, sound);
    object["offered"] = offered;
    object["version"] = version;
    if (clip) object["clip"] = clip->toJSON();
    object["captureComplete"] = captureComplete;
    if (sequencePosition) object["sequencePosition"] = *sequencePosition;
    return object;
}

std::expected<CaptureTicket::JournalCard, json::DecodeError> CaptureTicket::JournalCard::fromJSON(
    const json::Value& value) {
    auto common = decodeCommon(value);
    if (!common) return failed<JournalCard>(common.error());
    JournalCard card;
    card.detectionID = common->detectionID;
    card.detectedAt = common->detectedAt;
    card.sound = common->sound;
    card.version = common->version;
    card.clip = common->clip;
    card.captureComplete = common->captureComplete;
    auto offered = json::requireBool(value, "offered");
    if (!offered) return failed<JournalCard>(offered.error());
    card.offered = *offered;
    auto position = json::optionalInt(value, "sequencePosition");
    if (!position) return failed<JournalCard>(position.error());
    card.sequencePosition = *position;
    return card;
}

const std::set<std::string, std::less<>>& CaptureTicket::journalActionResults() {
    static const std::set<std::string, std::less<>> results{
        "unknown",          "speech_canceled",  "speech_input_cleared", "speech_no_current_utterance",
        "speech_noCurrentUtterance", "speech_unavailable", "speech_expired", "speech_failed",
        "speech_unavailable_codex_untouched", "codex_interrupted", "codex_idle", "codex_unavailable",
        "expired",          "window_completed", "window_expired",       "window_unavailable",
        "performed",        "codex_sent",       "speech_vetoed",        "speech_repeated",
        "acted",            "none"};
    return results;
}

// --- pruning -----------------------------------------------------------------------------------

namespace {

// What this process knows of each state folder: the state files its last listing found and those
// its handlers wrote since, each with the stamp of the file as it was read or written and its
// state's version (none while not needed: a state a pending intent named when listed). A listing
// reads again only the files changed since, and a prune between listings works from this alone.
struct KnownState {
    FileStamp stamp;
    std::optional<double> version;
};

struct KnownFolder {
    bool listed = false;
    std::size_t others = 0;  // files of the last listing that are no state (undecodable or not JSON)
    std::map<std::string, KnownState> states;  // by file name
};

struct KnownFolders {
    std::mutex lock;  // the two kinds prune on their own queues
    std::map<fs::path, KnownFolder> folders;
};

KnownFolders& knownFolders() {
    static auto* const known = new KnownFolders();  // for the process: handlers may run at exit
    return *known;
}

// The version of the receipt in `file`, none when it cannot be read or does not decode.
std::optional<double> storedVersion(const fs::path& file) {
    auto bytes = DurableIO::readIfPresent(file);
    if (!bytes || !*bytes) return std::nullopt;
    auto parsed = json::parse(**bytes);
    if (!parsed) return std::nullopt;
    auto receipt = HistoryPersistence::detail::receiptParts(*parsed);
    if (!receipt) return std::nullopt;
    return receipt->version;
}

// Notes the state a handler just wrote (or found newer) at `file`, for a folder listed before.
void noteState(const fs::path& file, double version) {
    const std::optional<FileStamp> stamp = FileStamp::of(file);
    KnownFolders& known = knownFolders();
    std::lock_guard guard(known.lock);
    auto folder = known.folders.find(file.parent_path());
    if (folder == known.folders.end() || !folder->second.listed) return;
    if (!stamp || !stamp->exists) {
        folder->second.states.erase(file.filename().native());
        return;
    }
    folder->second.states.insert_or_assign(file.filename().native(), KnownState{*stamp, version});
}

struct Candidate {
    double version;
    std::string name;
};

// Which of `candidates` (sorted, oldest first) give way, with `kept` other files in the folder:
// those older than the retention, then the oldest while more than the most files remain.
std::size_t givingWay(const std::vector<Candidate>& candidates, std::size_t kept, double now) {
    std::size_t index = 0;
    for (; index < candidates.size(); ++index) {
        const bool old = now - candidates[index].version > CaptureTicket::stateRetentionSeconds;
        const bool over = kept + (candidates.size() - index) > CaptureTicket::maximumStateFiles;
        if (!old && !over) break;
    }
    return index;
}

}  // namespace

std::size_t CaptureTicket::pruneStates(const fs::path& folder, std::string_view kind, PersistenceJournal& journal,
                                       double now) {
    auto entries = DurableIO::contentsIfPresent(folder);
    if (!entries) return 0;
    const std::set<std::string> named = namedByPendingIntents(journal, kind);
    std::vector<Candidate> candidates;
    KnownFolders& known = knownFolders();
    std::lock_guard guard(known.lock);
    KnownFolder& before = known.folders[folder];
    KnownFolder listed{true, 0, {}};
    for (const fs::path& entry : *entries) {
        std::string name = entry.filename().native();
        const std::optional<FileStamp> stamp = entry.extension() == ".json" ? FileStamp::of(entry) : std::nullopt;
        if (!stamp || !stamp->exists) {
            if (!stamp) ++listed.others;
            continue;
        }
        std::optional<double> version;
        if (auto seen = before.states.find(name); seen != before.states.end() && seen->second.stamp == *stamp) {
            version = seen->second.version;
        }
        const bool awaited = named.contains(entry.stem().native());
        if (!version && !awaited) version = storedVersion(entry);
        if (!version && !awaited) {
            ++listed.others;
            continue;
        }
        listed.states.insert_or_assign(name, KnownState{*stamp, version});
        if (!awaited) candidates.push_back({*version, std::move(name)});
    }
    std::ranges::sort(candidates, {}, &Candidate::version);
    const std::size_t leaving = givingWay(candidates, entries->size() - candidates.size(), now);
    std::size_t removed = 0;
    for (std::size_t index = 0; index < leaving; ++index) {
        if (systemCalls().unlink((folder / candidates[index].name).c_str()) == 0) ++removed;
        listed.states.erase(candidates[index].name);
    }
    before = std::move(listed);
    if (removed > 0) (void)DurableIO::syncDirectory(folder);
    return removed;
}

std::size_t CaptureTicket::pruneNotedStates(const fs::path& folder, std::string_view kind, PersistenceJournal& journal,
                                            double now) {
    KnownFolders& known = knownFolders();
    const bool listed = [&] {
        std::lock_guard guard(known.lock);
        auto found = known.folders.find(folder);
        return found != known.folders.end() && found->second.listed;
    }();
    if (!listed) return pruneStates(folder, kind, journal, now);
    const std::set<std::string> named = namedByPendingIntents(journal, kind);
    std::lock_guard guard(known.lock);
    KnownFolder& notes = known.folders[folder];
    std::vector<Candidate> candidates;
    for (auto& [name, state] : notes.states) {
        if (named.contains(fs::path(name).stem().native())) continue;
        if (!state.version) state.version = storedVersion(folder / name);  // named when listed
        if (state.version) candidates.push_back({*state.version, name});
    }
    std::ranges::sort(candidates, {}, &Candidate::version);
    const std::size_t files = notes.others + notes.states.size();
    const std::size_t leaving = givingWay(candidates, files - candidates.size(), now);
    std::size_t removed = 0;
    for (std::size_t index = 0; index < leaving; ++index) {
        const fs::path file = folder / candidates[index].name;
        auto noted = notes.states.find(candidates[index].name);
        const std::optional<FileStamp> stamp = FileStamp::of(file);
        if (!stamp || !stamp->exists) {
            if (stamp) notes.states.erase(noted);  // gone already
            continue;
        }
        if (!(*stamp == noted->second.stamp)) {
            // Written by another process since: what it holds now decides, at a later prune.
            noted->second = KnownState{*stamp, storedVersion(file)};
            continue;
        }
        if (systemCalls().unlink(file.c_str()) == 0) {
            ++removed;
            notes.states.erase(noted);
        }
    }
    if (removed > 0) (void)DurableIO::syncDirectory(folder);
    return removed;
}

// --- handlers ----------------------------------------------------------------------------------

namespace {

// Gives `into` what the capture left, as `from` knows it, when only `from` knows the capture ended.
void keepCaptureEnd(CaptureTicket::JournalCard& into, const CaptureTicket::JournalCard& from) {
    if (into.captureComplete || !from.captureComplete) return;
    into.captureComplete = true;
    into.clip = from.clip;
    into.sequencePosition = from.sequencePosition;
}

// Makes `incoming`, a state of the stored state's instant, the one of the two ranked above with
// the offer of the one below. An offer's mark made in the second of the ticket's own state knows
// nothing of the capture and ranks below it; as the ranks alone pick the state that wins, the
// card would otherwise lose its offer.
void keepOfferOfOneInstant(CaptureTicket::JournalCard& incoming, CaptureTicket::JournalCard stored) {
    const bool incomingAbove = incoming.tieRank() > stored.tieRank();
    const bool offeredBelowOnly = incomingAbove ? stored.offered && !incoming.offered : incoming.offered && !stored.offered;
    if (!offeredBelowOnly) return;
    if (!incomingAbove) incoming = std::move(stored);  // of the same version: ranked above both once offered
    incoming.offered = true;
}

}  // namespace

bool CaptureTicket::applyJournalCard(const Uuid& id, std::string_view data, const fs::path& directory,
                                     PersistenceJournal* journal) {
    auto parsed = json::parse(data);
    std::expected<JournalCard, json::DecodeError> decoded =
        parsed ? JournalCard::fromJSON(*parsed) : failed<JournalCard>(json::DecodeError{"", "not JSON"});
    // A payload that does not decode, with a sound that may not be stored or a version that is not
    // finite, can never apply: set it aside rather than retry it for ever.
    if (!decoded || (decoded->sound && !ClipMetadataPrivacy::allows(*decoded->sound, ClipMetadataPrivacy::Rule::sound))) {
        journalOr(journal).recordPermanentFailure(id, Reason::invalidReference);
        return false;
    }
    std::lock_guard guard(cardJournalLock());
    static std::atomic<std::size_t> runs{0};
    prune(pruneDue(runs), directory / "Cards", cardKind, journalOr(journal));
    const fs::path file = directory / "Cards" / (decoded->detectionID.uuidString() + ".json");
    if (auto placed = placedCards().find(decoded->detectionID);
        placed != placedCards().end() && placed->second.file == file.native() && placed->second.version > decoded->version) {
        if (FileStamp::of(file) == placed->second.stamp) return true;
        placedCards().erase(placed);
    }
    // What a capture left (its end, its clip, its place in a sequence) never changes once it
    // ended, so a state that does not know it yet never takes it away, whichever is the newer: an
    // offer's mark made while the disk refused the ticket's own state knows nothing of the
    // capture, and as the newer state it would otherwise wait for ever for a capture it cannot see.
    // Of two states of one instant the ranks decide, and the one that knows the capture ended
    // ranks above; it keeps the other's offer.
    if (auto before = readReceipt<JournalCard>(file); before && before->version == decoded->version) {
        keepOfferOfOneInstant(*decoded, std::move(before->value));
    } else if (before && before->value.captureComplete != decoded->captureComplete) {
        if (decoded->version > before->version) {
            keepCaptureEnd(*decoded, before->value);
        } else {
            JournalCard merged = std::move(before->value);
            keepCaptureEnd(merged, *decoded);
            merged.version = before->version;
            *decoded = std::move(merged);  // of the stored state's instant, and ranked above it
        }
    }
    if (!HistoryPersistence::applySnapshot(HistoryPersistence::Snapshot<JournalCard>{decoded->version, *decoded}, id, file)) {
        return false;
    }
    // Taken before the read: a file replaced in between then never matches it.
    const std::optional<FileStamp> storedStamp = FileStamp::of(file);
    auto stored = readReceipt<JournalCard>(file);
    if (!stored) return false;
    noteState(file, stored->version);
    const JournalCard& card = stored->value;
    const Uuid intent = stored->intent;

    auto clip = clipOf(card.clip, card.sound, card.detectedAt, card.detectionID, card.captureComplete,
                       JournalClipReference::clipsRoot());
    if (!clip) {
        // A capture that can never become a clip would keep the state waiting for ever.
        if (!card.captureComplete && CaptureReplay::captureLost(card.detectionID, card.detectedAt)) {
            journalOr(journal).recordPermanentFailure(id, Reason::referenceUnresolved);
        }
        return card.captureComplete && !card.clip;
    }
    auto placed = ClipFileLock::withCurrent(*clip, [&](const fs::path& current) {
        bool wasPlaced = false;
        const bool updated = SidecarStore::update(CaptureLayout::metadataURL(current), true, [&](json::Value& sidecar) {
            wasPlaced = cardPatch(sidecar, card, intent);
        });
        return updated && wasPlaced;
    });
    if (!placed.value_or(false)) return false;
    if (storedStamp && storedStamp->exists) {
        auto& known = placedCards();
        if (known.size() >= maximumPlacedCards && !known.contains(card.detectionID)) known.clear();
        known.insert_or_assign(card.detectionID, PlacedCard{file.native(), *storedStamp, stored->version});
    }
    return true;
}

bool CaptureTicket::applyJournalAction(const Uuid& id, std::string_view data, const fs::path& directory,
                                       PersistenceJournal* journal) {
    auto parsed = json::parse(data);
    std::expected<JournalAction, json::DecodeError> decoded =
        parsed ? JournalAction::fromJSON(*parsed) : failed<JournalAction>(json::DecodeError{"", "not JSON"});
    // An unknown result, or an approved tag whose colour is no Finder colour, never applies.
    const bool badColor = decoded && decoded->tag && ClipMetadataPrivacy::approvedTags().contains(*decoded->tag) &&
                          (decoded->color.value_or(0) < 0 || decoded->color.value_or(0) > 7);
    if (!decoded || !journalActionResults().contains(decoded->result) || badColor) {
        journalOr(journal).recordPermanentFailure(id, Reason::invalidReference);
        return false;
    }
    static std::atomic<std::size_t> runs{0};
    prune(pruneDue(runs), directory / "Actions", actionKind, journalOr(journal));
    const fs::path file = directory / "Actions" / (decoded->detectionID.uuidString() + ".json");
    if (!HistoryPersistence::applySnapshot(HistoryPersistence::Snapshot<JournalAction>{decoded->version, *decoded}, id,
                                           file)) {
        return false;
    }
    auto stored = readReceipt<JournalAction>(file);
    if (!stored) return false;
    noteState(file, stored->version);
    const JournalAction& action = stored->value;
    const Uuid intent = stored->intent;

    auto clip = clipOf(action.clip, action.sound, action.detectedAt, action.detectionID, action.captureComplete,
                       CaptureLayout::defaultClipsRoot());
    if (!clip) {
        if (!action.captureComplete && CaptureReplay::captureLost(action.detectionID, action.detectedAt)) {
            journalOr(journal).recordPermanentFailure(id, Reason::referenceUnresolved);
        }
        return action.captureComplete && !action.clip;
    }

    // Already applied? The sidecar names the intent whose action it holds.
    auto already = ClipFileLock::withCurrent(*clip, [&](const fs::path& current) -> std::optional<bool> {
        const fs::path sidecarFile = CaptureLayout::metadataURL(current);
        const json::Value sidecar = FalsePositiveLog::readSidecarObject(sidecarFile).value_or(json::Value::object());
        auto named = sidecar.find("actionIntentID");
        if (named == sidecar.end() || !named->is_string() || named->get<std::string>() != intent.uuidString()) {
            return std::nullopt;
        }
        return SidecarStore::flush(sidecarFile);
    });
    if (!already) return false;
    if (*already) return **already;

    if (action.tag && ClipMetadataPrivacy::approvedTags().contains(*action.tag)) {
        const std::int64_t color = action.color.value_or(0);
        if (color < 0 || color > 7) return false;
        if (!replayAdd) return false;  // the tag store is not installed: the state waits
        const Uuid tagIntent = FinderTags::addIntentID(intent, *action.tag);
        auto added = withCapacityRetry([&] { return replayAdd(tagIntent, *action.tag, color, *clip); });
        if (!added || !*added) return false;
    }

    auto updated = ClipFileLock::withCurrent(*clip, [&](const fs::path& current) {
        return SidecarStore::update(CaptureLayout::metadataURL(current), true,
                                    [&](json::Value& sidecar) { actionPatch(sidecar, action, intent); });
    });
    return updated.value_or(false);
}

}  // namespace burlix::DetectionHistory
