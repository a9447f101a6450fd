#pragma once
// FalsePositiveLog: the digests that journalled sidecar fields keep, the journals that carry
// verdicts and deferred detection facts to their clips, and the sequence tag backfill (the
// verdict tables live in DetectionVerdict.h, the clip lookup by detection in ClipLookup.h, whose
// names it carries too).
//
// Threads: any; no lock of its own (the clip index and the address index guard themselves).
#include <filesystem>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Burlix/clips/ClipLookup.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/persistence/JournalClipReference.h"
#include "Burlix/review/PendingVerdictsStore.h"
#include "Burlix/review/VerdictLog.h"
#include "Burlix/clips/DetectionVerdict.h"
#include "Platform/Clock.h"
#include "Platform/Json.h"
#include "Platform/Uuid.h"

namespace burlix {
class DeferredPersistenceQueue;
class PendingVerdictsReplay;
class PersistenceJournal;
class SerialQueue;
}

namespace burlix::FalsePositiveLog {

using ClipLookup::ClipQuery;
using ClipLookup::ClipVerdict;
using ClipLookup::dayName;
using ClipLookup::findClip;
using ClipLookup::indexLookup;
using ClipLookup::maximumSidecarBytes;
using ClipLookup::readSidecarObject;
using ClipLookup::verdictOf;

// The digest of a sidecar field's value (an object loses "journalVersion" and "journalIntentID"
// first): SHA-256 of the compact, key-sorted {"value": v}, or {"absent": true} for a missing
// field, as 64 lower-case hexadecimal digits; none when the value cannot be written.
std::optional<std::string> metadataFieldDigest(const json::Value* value);
// Sets "journalSequenceDigests"[field] of `sidecar` to the digest of its present `field`, or
// removes that entry when the digest fails; a missing or malformed digest map starts empty.
void recordMetadataDigest(std::string_view field, json::Value& sidecar);

// --- verdicts reaching their clips ---

// The clips root of journalled verdicts: `journalClipsOverride` when set (tests), else
// "Documents/Roviro Clips" in the home folder.
inline std::optional<std::filesystem::path> journalClipsOverride;
std::filesystem::path journalClips();

// Tells the trigger log a clip's tags after a verdict; unset: nobody is told. Its failure is
// not the verdict's.
inline std::function<void(const std::filesystem::path& clip, const std::vector<std::string>& tags)> triggerLogVerdict;

// The "verdict" handler: finds the operation's clip, retags it and its sibling-microphone clips
// (or records a conflict when the clip shows neither the expected verdict nor the new one), marks
// the intent in "journalVerdictIntents" and logs the verdict once. True when done; false to try
// again (no clip yet, a lock, a sibling, a write). An operation that can never apply (it does not
// decode, fails the privacy gate, or names a clip reference that is not the clip's) is reported
// to `journal` as a permanent failure. Background threads.
bool applyJournalVerdict(const Uuid& id, std::string_view payload, PersistenceJournal* journal);

// The verdict log line of an operation applied to `clip`, with the facts of the judged call of a
// sequence clip. EINVAL when the operation's clip reference is not this clip's, present or former.
std::expected<VerdictRecord, PosixError> verdictRecord(const PendingVerdictsStore::Operation& operation,
                                                       const std::filesystem::path& clip);

// Whether a model may travel in a verdict: the model rule allows it, or it is a raw model name.
bool allowedModel(const std::string& model);

// --- admission: one verdict operation per detection on its way into the journal ---

// The detection's admission key: its identifier's upper-case text when it has one, else sound
// ":" admitted model ":" seconds since 1970 in shortest form with at least one decimal. The
// catch-up stack and the verdict list form the same key, so their verdicts meet in one entry.
std::string admissionKey(std::string_view sound, std::string_view admittedModel, const std::optional<Uuid>& detectionID,
                         double detectedAtSeconds);
// Operations being submitted, by admission key: a second verdict that agrees reuses the entry, one
// that differs is refused; the entry goes once the journal took it. Touched only under
// `admissionLock`, never held across a wait.
inline std::mutex admissionLock;
inline std::map<std::string, PendingVerdictsStore::Operation, std::less<>> awaitingAdmission;

// How one verdict's way into the journal ended.
enum class Submission {
    durable,  // the journal holds it; the admission entry is gone
    refused,  // another verdict for the detection is still on its way; nothing was submitted
    failed,   // encoding or the journal failed: "pending verdict save failed" was logged once, and
              // the entry stays, so the same verdict again resubmits the very same operation
};
// The one admission step both verdict roads (the catch-up stack and the verdict list) share:
// admits `fresh` under `key` (an agreeing waiting entry is reused as it is), submits it durably as
// "verdict" on `journal` with `applyJournalVerdict`, and hands `done` the outcome and the operation
// that travelled, always on the main actor. Any thread; the lock is never held across the wait.
void submitVerdict(const std::string& key, PendingVerdictsStore::Operation fresh, PersistenceJournal& journal,
                   std::function<void(Submission, const PendingVerdictsStore::Operation&)> done);

// --- facts that reach a clip's sidecar later: the "sequence-metadata" journal ---
//
// A fact about a detection (its call sequence, whether its card was offered, that its action
// cancelled speech) is journalled at once and lands in the clip's sidecar and tags once the clip
// exists, in version order, and never over a value somebody else wrote meanwhile.

inline constexpr const char* metadataJournalKind = "sequence-metadata";

// The version clock: seconds since 1970, or the next double above the last version when the
// clock has not moved past it, so versions strictly increase within the process.
inline std::mutex metadataVersionLock;
inline double lastMetadataVersion = -std::numeric_limits<double>::infinity();
double nextMetadataVersion();

// One deferred fact. JSON keys are the field names; optional fields are left out when absent.
struct DeferredClipMutation {
    std::string sound;
    Clock::Date detectedAt{};  // "detectedAt": seconds since 2001
    double mutationVersion = nextMetadataVersion();
    std::optional<std::string> sequence;  // JSON object text; Base64 in the payload
    std::optional<bool> offered;
    std::optional<FinderTags::JournalTag> tag;
    std::optional<std::string> action;  // written as the sidecar's "sequenceAction"
    std::optional<JournalClipReference> clipReference;
    std::optional<std::map<std::string, std::string>> beforeImageHashes;
    std::optional<std::map<std::string, double>> beforeImageVersions;

    json::Value toJSON() const;
    static std::expected<DeferredClipMutation, json::DecodeError> fromJSON(const json::Value& value);
};

// The sidecar fields a mutation writes, in order: "card", "sequenceAction", "sequence".
std::vector<std::string> metadataFields(const DeferredClipMutation& mutation);

// A call sequence's fields, cleaned by the metadata allow-list, as one mutation. Never fails to
// the caller: what cannot be written is dropped.
void recordSequence(const std::string& sound, Clock::Date detectedAt, const json::Value& fields);
void recordSequence(const std::string& sound, Clock::Date detectedAt, const json::Value& fields,
                    PersistenceJournal& journal);
// Journals one mutation on the shared journal (prepared first); an unadmitted sound or a mutation
// that cannot be encoded is dropped.
void enqueueMetadata(const DeferredClipMutation& mutation);
void enqueueMetadata(const DeferredClipMutation& mutation, PersistenceJournal& journal);

// The prepare step: when the clip exists, its address and a before image (digest and version of
// each target field). A clip whose sidecar is missing or unreadable is prepared without a before
// image; a payload that does not decode or fails the privacy gate passes through unchanged, for
// the apply step to set aside. Other failures (the folder lock) are errors, and preparing is
// tried again.
std::expected<std::string, PosixError> prepareMetadataPayload(std::string_view payload);

// The apply step: true when the fact has landed, or when the field is newer than the fact; false
// to try again (no clip yet, a lock, a write, a tag add, a conflict). `onConflict` hears a value
// somebody else wrote since preparing; the sidecar is then left as it is. A payload that can
// never apply (it does not decode, its version is not finite, its sound is refused) is reported
// to `journal` as a permanent failure. Background threads.
bool applyMetadataMutation(const Uuid& id, std::string_view payload, PersistenceJournal& journal,
                           const std::function<void()>& onConflict = {});
// The handler registered for "sequence-metadata": a conflict is recorded as "metadata-conflict".
std::function<bool(const Uuid& id, std::string_view payload)> journalMetadataApplier(PersistenceJournal& journal);

// Files a lone horse call's clip into its day's "Horse Singles" folder and gives its new URL;
// installed by the clip store. Unset: no URL, and the fact waits.
inline std::function<std::optional<std::filesystem::path>(const std::filesystem::path& clip, double sequenceVersion)>
    horseSinglesMove;
// Whether a clip that `horseSinglesMove` did not file never can be (a name taken where it or a
// sibling goes, a protected place): its fact is then set aside instead of retried for ever.
// Installed with the move; unset: every refusal waits.
inline std::function<bool(const std::filesystem::path& clip)> horseSinglesRefusedForGood;

// --- the maintenance job "sequenceTags" ---

// Tags the earlier call that a complete sequence's cancelled action points back to ("gap"
// seconds before its last call) with "Canceled speech" (colour 1) and sets that clip's
// "sequenceAction" to {"result": "speech_canceled"}. Reads the day folders and their "Routine"
// folders only; collects every target before changing any clip. A clip that already has the tag
// (any colour) is left alone and not counted. `progress` hears (index, total) before each target;
// `shouldStop` ends the run between targets. Returns the number of clips tagged. Failures are
// skipped. The maintenance runner's background thread.
std::int64_t backfillSequenceTags(const std::filesystem::path& clips,
                                  const std::function<void(std::int64_t index, std::int64_t total)>& progress,
                                  const std::function<bool()>& shouldStop);
std::int64_t backfillSequenceTags(const std::filesystem::path& clips,
                                  const std::function<void(std::int64_t index, std::int64_t total)>& progress,
                                  const std::function<bool()>& shouldStop, PersistenceJournal& journal);

// --- the false-positives queue and the pending verdicts ---

// "<bundle id>.false-positives" (utility): the pending-verdicts passes and the deferred
// sequence-metadata work. Lives for the process.
std::shared_ptr<SerialQueue> queue();
// Deferred sequence-metadata work on `queue()`, drained by the quit's flush.
std::shared_ptr<DeferredPersistenceQueue> deferredMetadata();
// The shared store's replay on `queue()`: `applyJournalVerdict` over the shared journal, whose
// own replay follows the start's pass.
PendingVerdictsReplay& pendingReplay();
// At start, just before the catch-up stack comes back: one pass, retries every 2.5 s while
// operations remain, then the journal's replay. Returns at once.
void replayPending();
// At quit: the deferred metadata work drains, then one last pass; `done` runs on the main actor.
void flushPendingAsync(std::function<void()> done);

}  // namespace burlix::FalsePositiveLog
