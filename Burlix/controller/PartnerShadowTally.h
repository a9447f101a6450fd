#pragma once
// PartnerShadowTally: how often, per day, the two rules of horse-call doubles agreed. The
// baseline rule counts heard calls only; the lookback rule lets a partner frame stand in for a
// missing call. One is live, the other the shadow; the controller compares them for every heard
// call and records the outcome here, together with one probe line of partner evidence.
//
// For the default folder ("Burlix" in Application Support) every record goes through the journal
// (kind "partner-history"): in-memory counts grow when the journal admits an event, the files
// when it applies it. The handler counts an intent once even when it is applied again after a
// crash: the ids counted but not yet in the probe log are kept in "partner-state.json"
// ("unprojected"); an id found in the log is never counted again.
//
// Files, all in the folder: "partner-state.json" (days, per-rule days and the unprojected ids),
// "partner-shadow.json" (days), "partner-shadow-rules.json" (per-rule days) and
// "partner-probes.ndjson" (one probe record per line, never trimmed).
//
// Locks: `lock_` (inside the shared counts) guards the counts and `loaded`; `journalStateLock()`
// serialises every reader and writer of the default folder's files. When both are held, the
// counts lock is taken first; the handler takes only the state lock.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "BurlixCore/recognizer/PartnerLookback.h"
#include "BurlixCore/support/RawValue.h"
#include "Platform/Clock.h"
#include "Platform/Uuid.h"

namespace burlix {

class PersistenceJournal;
class SerialQueue;

class PartnerShadowTally final {
public:
    // How the two rules compared for one heard horse call.
    enum class Outcome { both, neither, candidateOnly, baselineOnly, unsettled };

    using Counts = std::map<std::string, std::int64_t>;                  // outcome name → count
    using Days = std::map<std::string, Counts>;                           // day → counts
    using RuleDays = std::map<std::string, std::map<std::string, Counts>>;  // day → rule → counts

    static constexpr std::string_view journalKind = "partner-history";
    static constexpr std::string_view stateFile = "partner-state.json";
    static constexpr std::string_view daysFile = "partner-shadow.json";
    static constexpr std::string_view rulesFile = "partner-shadow-rules.json";
    static constexpr std::string_view probesFile = "partner-probes.ndjson";

    // The payload of "partner-history": {"day", "outcome", "rule", "probe" (Base64 of the probe
    // record's compact JSON)}, all four required.
    struct JournalEvent {
        std::string day;
        std::string outcome;
        std::string rule;
        std::string probe;  // bytes; empty when the probe could not be serialised

        std::string encoded() const;
        static std::optional<JournalEvent> decode(std::string_view payload);
    };

    // The application's tally, over the default folder and the shared journal.
    static PartnerShadowTally& shared();
    // "Burlix" in Application Support.
    static std::filesystem::path defaultFolder();
    // Serialises the readers and writers of the default folder's files across all instances.
    static std::mutex& journalStateLock();

    // A tally over `folder` (none: the default folder). `journal` is the one a default-folder
    // tally records to and loads pending events from (none: the shared journal).
    explicit PartnerShadowTally(std::optional<std::filesystem::path> folder = std::nullopt,
                                PersistenceJournal* journal = nullptr);
    // Waits for the direct writes already queued.
    ~PartnerShadowTally();
    PartnerShadowTally(const PartnerShadowTally&) = delete;
    PartnerShadowTally& operator=(const PartnerShadowTally&) = delete;

    // The outcome counts of the local day that holds `day`; empty when none. Loads first.
    Counts counts(Clock::Date day);
    // The same split by the live rule.
    std::map<std::string, Counts> countsByLiveRule(Clock::Date day);

    // Records one comparison of the call at `at`. A live rule other than "baseline" or
    // "lookback" is ignored. Journals when `journal` is given or the folder is the default one;
    // otherwise counts at once and writes the files directly on the tally's queue. Any thread
    // (the controller calls it on the main actor).
    void record(Outcome outcome, const PartnerLookback::Report& report, Clock::Date at, const std::string& liveRule,
                const PartnerLookbackSettings& settings, PersistenceJournal* journal = nullptr);

    // Runs `done` on the tally's queue once the direct writes queued before it have ended.
    void barrier(std::function<void()> done);

    // The probe record of one comparison (without "intentID").
    static json::Value probe(Outcome outcome, const PartnerLookback::Report& report, Clock::Date at,
                             const std::string& liveRule, const PartnerLookbackSettings& settings);

    // Registers the handler of "partner-history" with `journal`, applying to the default folder.
    static void registerJournalHandlers(PersistenceJournal& journal);

    // Applies one intent to the files under `root`; true once the event is counted and logged
    // (or was already). A payload that does not decode or fails the day, outcome or rule check
    // is reported to `journal` as a permanent failure so that it is set aside. The probe log is
    // read and checked once and the event's line appended to it (one data sync); only a damaged
    // log is rewritten: moved aside and its good lines kept. Holds `journalStateLock()` throughout.
    static bool applyJournalEvent(const Uuid& id, std::string_view data, const std::filesystem::path& root,
                                  PersistenceJournal* journal = nullptr);

private:
    struct Shared;

    bool isDefaultFolder() const;
    PersistenceJournal& journalOr(PersistenceJournal* journal) const;
    // With the counts lock held.
    void loadIfNeeded();

    const std::filesystem::path folder_;
    const bool defaultFolder_;
    PersistenceJournal* const journal_;
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<SerialQueue> queue_;  // the direct writes, one after another
};

std::string_view rawValue(PartnerShadowTally::Outcome outcome);
template <>
std::span<const PartnerShadowTally::Outcome> allCases<PartnerShadowTally::Outcome>();
template <>
std::optional<PartnerShadowTally::Outcome> fromRawValue<PartnerShadowTally::Outcome>(std::string_view text);

}  // namespace burlix
