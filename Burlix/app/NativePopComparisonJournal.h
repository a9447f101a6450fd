#pragma once
// NativePopComparisonJournal: asks, for every template-recogniser pop whose clip is being
// captured, whether the noise model reported the same pop, and writes the answer into the clip.
//
// A comparison is two durable intents of the write-ahead journal. The request
// ("native-pop-comparison") is submitted on the main actor when the capture starts: which
// detection, when, and the live recogniser's state. The result ("native-pop-result") follows
// 2.4 s later, once the evidence window has passed: whether the timing tracker paired the pop,
// and the noise model's evidence within 0.5 s of it. Applying either (whichever comes first, once)
// writes the receipt "journalPopComparisons" into the clip's sidecar, the "roviroMiss"
// explanation when the pop was not paired, the "Disagree" tag when the model was recognising
// pops and still missed, and refreshes the clip's file comment. A request left by an earlier
// instance without its result applies as an interrupted comparison.
//
// Payloads that can never apply (undecodable, refused model names, non-finite numbers, more than
// 256 evidence entries) and comparisons whose capture is known to be gone are set aside with a
// permanent failure instead of being retried for ever; a request whose result this instance
// will still submit stays a plain retry.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "Burlix/controller/RoviroMiss.h"
#include "BurlixCore/recognizer/PopEvidenceLog.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/Json.h"
#include "Platform/Uuid.h"

namespace burlix {

class PersistenceJournal;
class PopComparisons;
class RecognizerTimingTracker;

namespace NativePopComparisonJournal {

inline constexpr std::string_view requestKind = "native-pop-comparison";
inline constexpr std::string_view resultKind = "native-pop-result";
// How long after the pop its result is taken: the evidence window and the pairing have settled.
inline constexpr double resultDelaySeconds = 2.4;
// How far from the pop the noise model's evidence is taken, in seconds.
inline constexpr double evidenceWindowSeconds = 0.5;
// The most evidence entries a result may carry.
inline constexpr std::size_t maximumEvidenceEntries = 256;
inline constexpr std::string_view disagreeTag = "Disagree";
inline constexpr std::int64_t disagreeColor = 3;

// The payload of "native-pop-comparison". JSON keys "id", "process", "detectionID" (UUID texts,
// upper case), "when" (seconds since 2001), "uptime" and "state"; all required.
struct Request {
    Uuid id{{}};
    Uuid process{{}};
    Uuid detectionID{{}};
    Clock::Date when{};
    double uptime = 0;
    RoviroMiss::State state;
    bool operator==(const Request&) const = default;

    json::Value toJSON() const;
    static std::expected<Request, json::DecodeError> fromJSON(const json::Value& value);
};

// The payload of "native-pop-result": "request", "matched" and "evidence"; all required.
struct Result {
    Request request;
    bool matched = false;
    std::vector<PopEvidenceLog::Entry> evidence;
    bool operator==(const Result&) const = default;

    json::Value toJSON() const;
    static std::expected<Result, json::DecodeError> fromJSON(const json::Value& value);
};

// This application instance's id, made on first use: it tells this instance's requests from
// those an earlier instance left behind.
const Uuid& process();

// The recording side: admissions, the request and the delayed result step. Not copyable.
class Recorder {
public:
    // Submits to `journal`; the result step runs on a serial queue labelled "<bundle id>.native-
    // pop-comparison" over `target` (a thread of its own when null; tests pass a ManualExecutor,
    // whose clock then measures the 2.4 s). `instance` is the "process" of its requests.
    explicit Recorder(PersistenceJournal& journal, std::shared_ptr<Executor> target = nullptr,
                      Uuid instance = process());
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // The process's recorder, over the shared journal; never destroyed.
    static Recorder& shared();

    // Bracket one comparison from the thread that delivered the pop to the end of its main-actor
    // step; `endAdmission` runs in every case, also when nothing was recorded.
    void beginAdmission();
    void endAdmission();

    // Main actor: journals the request (nothing when `valid` refuses it) and schedules its result
    // 2.4 s later over `evidence` and `timing`.
    void record(const Uuid& detectionID, Clock::Date when, double uptime, const RoviroMiss::State& state,
                std::shared_ptr<const PopEvidenceLog> evidence, std::shared_ptr<RecognizerTimingTracker> timing);

    // Comparisons admitted and not yet handed to the journal.
    std::int64_t admitting() const;
    // {"unjournaled": admitting}.
    json::Value status() const;
    // Calls `done` on the queue once no admission is open, with `admitting` then (normally 0).
    void checkpoint(std::function<void(std::int64_t)> done);
    // The same, blocking; not on the queue.
    std::int64_t checkpointSynchronously();

private:
    void resultStep(const Request& request, const std::shared_ptr<const PopEvidenceLog>& evidence,
                    const std::shared_ptr<RecognizerTimingTracker>& timing);

    PersistenceJournal& journal_;
    const Uuid process_;
    DispatchGroup admissions_;
    mutable std::mutex admissionLock_;
    std::int64_t admitting_ = 0;  // guarded by admissionLock_
    // Last: destroyed first, so no result step outlives the rest.
    std::unique_ptr<SerialQueue> queue_;
};

// The intake's port over `recorder`, the live worker's evidence log and the intake's tracker.
std::shared_ptr<PopComparisons> comparisons(Recorder& recorder, std::shared_ptr<const PopEvidenceLog> evidence,
                                            std::shared_ptr<RecognizerTimingTracker> timing);

// --- applying (the journal's apply queues) -----------------------------------------------------

// Finite times, thresholds and windows, and a model name the clip metadata admits.
bool valid(const Request& request);
// The request's clip: a native "pop" of its detection at its date under the clips root.
std::optional<std::filesystem::path> clip(const Request& request);
// Whether the clip's sidecar already lists the request's id under "journalPopComparisons".
bool receipted(const Request& request, const std::filesystem::path& clip);
// Whether the detection's newest card (journal payloads, then the card file under `state`) says
// its capture ended without a clip.
bool captureKnownAbsent(const Request& request, PersistenceJournal& journal, const std::filesystem::path& state);
// Writes the comparison into its clip; `evidence` absent means interrupted. `intent` is the
// running intent, set aside when the clip can never appear.
bool apply(const Uuid& intent, const Request& request, bool matched,
           const std::optional<std::vector<PopEvidenceLog::Entry>>& evidence, PersistenceJournal& journal,
           const std::filesystem::path& state);

bool applyRequest(const Uuid& id, std::string_view payload, PersistenceJournal& journal,
                  const std::filesystem::path& state, const Uuid& instance = process());
bool applyResult(const Uuid& id, std::string_view payload, PersistenceJournal& journal,
                 const std::filesystem::path& state);

// Registers "native-pop-comparison", then "native-pop-result", on `journal`; the card files are
// looked up under the standard journal state folder, or under `state` when given.
void registerJournalHandlers(PersistenceJournal& journal, std::optional<std::filesystem::path> state = std::nullopt,
                             const Uuid& instance = process());

}  // namespace NativePopComparisonJournal
}  // namespace burlix
