#pragma once
// ModelUsage: the machine's memory of how the noise models were used. It keeps the moments at
// which a model became live ("launch": live when the runtime services started; "switch": changed
// while running) and, per day and model, how many clips the model produced. Every lasting change
// goes through the persistence journal ("model-usage-event", "model-usage-counts"; the handlers
// are ModelUsageJournal's), and the ledger publishes an event or a day's counts only once the
// journal has admitted it durably. A ledger over a folder other than the standard one (and
// without a journal given) has no journal and writes history.ndjson and clip-usage.json itself.
//
// Threads: main actor for everything but the background load, which touches only the files and
// the journal. Journal callbacks reach the ledger through main-actor work holding it weakly.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Burlix/clips/ModelUsageRecords.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Platform/Clock.h"
#include "Platform/Published.h"
#include "Platform/Uuid.h"

namespace burlix {

class ModelUsage : public std::enable_shared_from_this<ModelUsage> {
public:
    using Identity = ModelUsageIdentity;
    using Event = ModelUsageEvent;
    using DayCount = ModelUsageDayCount;
    using Days = ModelUsageDays;

    // What a load found: the events oldest first, the days, when the counts were established and
    // the version per day of the counts taken from the journal.
    struct Loaded {
        std::vector<Event> events;
        Days days;
        std::optional<Clock::Date> countedAt;
        std::map<std::string, double> admittedDays;
    };

    // A ledger over `directory`. `journalOverride` is used when given; otherwise the shared
    // journal when `directory` is the standard usage folder, else none. With `loadInBackground`
    // the load runs off the main actor and notes that arrive meanwhile wait for it; otherwise it
    // is applied before `make` returns. `counters` must outlive the ledger. Main actor.
    static std::shared_ptr<ModelUsage> make(std::filesystem::path directory, PersistenceJournal* journalOverride,
                                            bool loadInBackground, PublicationCounters& counters);

    // The application's ledger over the standard usage folder, made (and its load started) on
    // first use; lives for the process. Main actor.
    static ModelUsage& shared();

    // Records that a model became live (see the .cpp for the rules); `event` is "launch" or
    // "switch". Main actor.
    void noteLive(RoviroModelChoice choice, const std::optional<std::string>& trainedName, std::string_view event,
                  Clock::Date at);

    // Stores recounted days through the journal, one day after another; `done` hears, on the
    // main actor, true when every day was stored. A day that is malformed, names an identity the
    // journal refuses or holds a negative count is skipped. Without a journal: `store`. Main actor.
    void storeDurably(Days days, std::function<void(bool)> done);
    // Writes counts without a journal: the days replace those in `clipDays`, clip-usage.json is
    // rewritten (failures ignored) and `countedAt` becomes now. Main actor.
    void store(const Days& days);

    // The clip-count scan of the maintenance job "modelUsage": per day folder of `clips`
    // ("yyyy-MM-dd", ascending) the roviro clips of each model, counted from the sidecars in the
    // day folder and its "Routine" (detections and captures), "Rejected", "Blocked", "Speech
    // Dropouts" and "Background" (captures only). `progress(i, n)` and `shouldStop` before each
    // day. A day reached is present even when empty. Never fails; any thread.
    static Days scan(const std::filesystem::path& clips, const std::function<void(std::int64_t, std::int64_t)>& progress,
                     const std::function<bool()>& shouldStop);
    // The model that heard a clip, read from the written layout of its sidecar without parsing
    // it (the last 8 KiB, or the whole file when its "source" line is not among them); none when
    // the clip is not counted.
    static std::optional<Identity> modelInSidecar(const std::filesystem::path& sidecar);

    // Reads the files and the journal's admitted intents. Any thread; off the main thread it
    // first waits for the journal's initial load.
    static Loaded loadUsage(const std::filesystem::path& directory, PersistenceJournal* journal);

    // One model's use, condensed for the model browser.
    struct Span {
        Clock::Date start;
        std::optional<Clock::Date> end;  // the next event's time, whatever model it names
        bool operator==(const Span&) const = default;
    };
    struct Summary {
        std::vector<Span> spans;                 // one per event naming the model, oldest first
        std::int64_t clipDays = 0;               // days with captures above 0
        std::int64_t detections = 0;             // over every day
        std::optional<std::string> firstClipDay;  // "yyyy-MM-dd"
        std::optional<std::string> lastClipDay;
        bool operator==(const Summary&) const = default;
    };
    // The summary of the model named by `key` ("builtin:<choice>" or a model's name); empty for
    // a key that names no admissible model. Main actor.
    Summary summary(std::string_view key) const;
    // At most two sentences: the live spans ("Live since Mar 5, 3:05 PM (1 day)"), then the clip
    // days ("Ran on 2 days, Mar 1 – Mar 5 · 1,234 detections"). Dates in the current time zone,
    // the number grouped for the user's locale.
    static std::vector<std::string> lines(const Summary& summary, Clock::Date now);

    bool isLoading() const { return isLoading_; }
    const std::filesystem::path& directory() const { return directory_; }

    // The durable live-model events, oldest first.
    Published<std::vector<Event>> events;
    // Per day ("yyyy-MM-dd"), each model's counts.
    Published<Days> clipDays;
    // When the counts shown were established; none while no counts are known.
    Published<std::optional<Clock::Date>> countedAt;

    // The clock of versions and of `store`'s count time; the system clock by default.
    const Clock* clock = &Clock::system();

    ModelUsage(const ModelUsage&) = delete;
    ModelUsage& operator=(const ModelUsage&) = delete;

private:
    struct Admission {
        Uuid id;
        Event event;
        bool durable = false;
    };
    struct DeferredNote {
        RoviroModelChoice choice;
        std::optional<std::string> trainedName;
        std::string event;
        Clock::Date at;
    };

    ModelUsage(std::filesystem::path directory, PersistenceJournal* journalOverride, PublicationCounters& counters);

    PersistenceJournal* journal() const;
    void startLoad(bool inBackground);
    void admitEvent(const Uuid& id);
    void applyLoaded(Loaded loaded);
    void storeNextDay(std::shared_ptr<std::vector<std::pair<std::string, ModelUsageModels>>> days, std::size_t index,
                      bool result, std::function<void(bool)> done);
    void reportQuarantine() const;

    std::filesystem::path directory_;
    PersistenceJournal* journalOverride_ = nullptr;
    std::vector<Admission> eventAdmissions_;        // submitted, not yet in `events`, in order
    std::map<std::string, double> admittedDays_;    // per day, the version taken into clipDays
    bool isLoading_ = false;
    std::vector<DeferredNote> deferredLive_;        // notes that arrived while loading
};

}  // namespace burlix
