#pragma once
// ShadowDayLog: the object through which the controller logs every comparison result of a shadow
// model in that model's day log and ties saved clips to the logged events. It keeps the day logs
// of the current days in memory, hands every change to the persistence journal (whose handlers
// write the day files) and marks the changed logs, so that 5 s after the first change a save asks
// the journal to re-project them, and every 600 s the day files of today and yesterday are
// re-projected so that colour tags set later reach them. A log without a journal (another root)
// writes its day files itself on its `writes` queue.
//
// Threads: everything but the static journal helpers runs on the main actor; `days_`, `dirty_`,
// `saveScheduled_`, `primaryClips_` and `timer_` are touched only there. The direct writer runs
// on `writes_` on value copies.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Burlix/models/ShadowDayJournal.h"
#include "Burlix/models/ShadowDayRecords.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Platform/Dispatch.h"

namespace burlix {

class ShadowDayLog {
public:
    using Day = ShadowDay::Day;
    using Date = ShadowDay::Date;

    static constexpr double saveDelaySeconds = 5;
    static constexpr double refreshIntervalSeconds = 600;
    static constexpr std::size_t maximumPrimaryClips = 64;
    static constexpr double nearbyUptimeSeconds = 0.15;

    // `journalOverride` replaces the journal; without one the log uses the shared journal when
    // `root` is `defaultRoot()`, and none otherwise.
    explicit ShadowDayLog(std::filesystem::path root, PersistenceJournal* journalOverride = nullptr);
    ~ShadowDayLog();
    ShadowDayLog(const ShadowDayLog&) = delete;
    ShadowDayLog& operator=(const ShadowDayLog&) = delete;

    static ShadowDayLog& shared();
    // The Shadows folder.
    static std::filesystem::path defaultRoot();

    PersistenceJournal* journal() const;

    // Logs one result of `model` against `live`, wall time `when`. Refused names, sounds or
    // numbers change nothing and journal nothing.
    void record(const std::string& model, bool primary, const std::string& live, const ShadowPairing::Result& result,
                Date when);
    // Ties the clip saved at `clip` to the event of `model`, `sound`, `uptime` and `outcome` in
    // the day log of `day`: journaled, and in memory when that log is loaded.
    void attach(const std::string& model, const std::string& sound, double uptime, ShadowPairing::Outcome outcome,
                const std::string& day, const std::filesystem::path& clip);

    // Saves the changed day logs: refresh requests to the journal, or direct writes.
    void save();
    // Reads the day files of `day` into memory and requests a refresh of each of its logs.
    void refreshPersisted(const std::string& day, PersistenceJournal& journal);
    // Starts the 600 s refresh of today's and yesterday's logs unless it already runs. Main actor.
    void startTimer();
    bool hasTimer() const { return timer_ != nullptr; }
    // Blocks until the direct writes queued so far are done (quit). Not on `writes`.
    void waitForWrites();

    // The day log `fallback` with the journal's cached state (when `useSharedCache`) and the
    // pending events of `day` and `model` folded in; none when its identities are unsafe.
    static std::optional<Day> dayIncludingPending(const std::string& day, const std::string& model, const Day& fallback,
                                                  PersistenceJournal& journal, bool useSharedCache);

    // The day log in memory, for the controller's views and tests.
    std::optional<Day> loaded(const std::string& day, const std::string& model) const;

private:
    struct PrimaryClip {
        std::string sound;
        double uptime = 0;
        JournalClipReference clip;
    };

    std::optional<Day> load(const std::string& day, const std::string& model, bool primary);
    void journalEvent(const std::string& model, bool primary, const std::string& live,
                      const ShadowPairing::Result& result, Date when);
    void markDirty(const std::string& day, const std::string& model);
    void loadPersisted(const std::string& day);

    const std::filesystem::path root_;
    PersistenceJournal* const journalOverride_;
    SerialQueue writes_;
    std::map<std::string, std::map<std::string, Day>> days_;
    std::set<std::pair<std::string, std::string>> dirty_;
    bool saveScheduled_ = false;
    std::vector<PrimaryClip> primaryClips_;  // oldest first
    std::unique_ptr<Timer> timer_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // the scheduled save holds it weakly
};

}  // namespace burlix
