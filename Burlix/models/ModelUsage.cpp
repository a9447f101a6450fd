#include "Burlix/models/ModelUsage.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "BurlixCore/telemetry/CPULedgerPublications.h"
#include "Burlix/models/ModelUsageJournal.h"
#include "Burlix/persistence/DurableIO.h"
#include "Burlix/persistence/PersistenceFlush.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"

namespace burlix {
namespace {

namespace fs = std::filesystem;
namespace Journal = ModelUsageJournal;

constexpr double minusInfinity = -std::numeric_limits<double>::infinity();

bool isStandardFolder(const fs::path& directory) {
    return directory.lexically_normal() == Journal::defaultDirectory().lexically_normal();
}

double versionOf(const std::map<std::string, double>& versions, const std::string& day) {
    auto found = versions.find(day);
    return found == versions.end() ? minusInfinity : found->second;
}

std::optional<Clock::Date> modificationDate(const fs::path& file) {
    std::error_code error;
    const auto written = fs::last_write_time(file, error);
    if (error) return std::nullopt;
    return std::chrono::time_point_cast<Clock::Date::duration>(std::chrono::file_clock::to_sys(written));
}

// Appends one line to the event file, creating it when missing; failures are ignored, as the
// ledger without a journal keeps the event in memory all the same.
void appendLine(const fs::path& file, std::string_view line) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)DurableIO::writeAll(line, fd);
    ::close(fd);
}

}  // namespace

ModelUsage::ModelUsage(fs::path directory, PersistenceJournal* journalOverride, PublicationCounters& counters)
    : events({}, "ModelUsage.events", counters),
      clipDays({}, "ModelUsage.clipDays", counters),
      countedAt(std::nullopt, "ModelUsage.countedAt", counters),
      directory_(std::move(directory)),
      journalOverride_(journalOverride) {}

std::shared_ptr<ModelUsage> ModelUsage::make(fs::path directory, PersistenceJournal* journalOverride,
                                             bool loadInBackground, PublicationCounters& counters) {
    std::shared_ptr<ModelUsage> usage(new ModelUsage(std::move(directory), journalOverride, counters));
    usage->startLoad(loadInBackground);
    return usage;
}

ModelUsage& ModelUsage::shared() {
    static const std::shared_ptr<ModelUsage> usage =
        make(Journal::defaultDirectory(), nullptr, true, CPULedgerPublications::shared());
    return *usage;
}

PersistenceJournal* ModelUsage::journal() const {
    if (journalOverride_ != nullptr) return journalOverride_;
    if (isStandardFolder(directory_)) return &PersistenceJournal::shared();
    return nullptr;
}

// --- recording a live model ---

void ModelUsage::noteLive(RoviroModelChoice choice, const std::optional<std::string>& trainedName,
                          std::string_view event, Clock::Date at) {
    if (isLoading_) {
        deferredLive_.push_back({choice, trainedName, std::string(event), at});
        return;
    }
    const Event* last = !eventAdmissions_.empty() ? &eventAdmissions_.back().event
                        : !events->empty()        ? &events->back()
                                                  : nullptr;
    // A launch note never lands behind a newer event.
    if (event == "launch" && last != nullptr && at < last->at) return;
    const auto identity = Identity::key(choice, trainedName);
    if (!identity) return;
    // The same model becoming live again is not a new event.
    if (last != nullptr && last->identity == *identity) return;

    Event made{std::nullopt, at, *identity, std::string(event)};
    if (PersistenceJournal* journal = this->journal()) {
        if (!identity->acceptedForEvent()) return;
        if (event != "switch" && event != "launch") return;
        const Uuid id = Uuid::random();
        made.journalEventID = id;
        auto encoded = Journal::Live{id, made}.toJSON();
        if (!encoded) return;
        auto payload = json::compact(*encoded);
        if (!payload) return;
        eventAdmissions_.push_back({id, made, false});
        std::weak_ptr<ModelUsage> weak = weak_from_this();
        journal->submit(Journal::liveKind, std::move(*payload), {}, [weak, id](bool admitted) {
            if (!admitted) return;
            MainActor::async([weak, id] {
                if (auto usage = weak.lock()) usage->admitEvent(id);
            });
        });
        return;
    }

    auto list = events.value();
    list.push_back(made);
    events.set(std::move(list));
    auto encoded = made.toJSON(EventDates::iso8601);
    if (!encoded) return;
    auto line = json::compact(*encoded);
    if (!line) return;
    std::error_code ignored;
    fs::create_directories(directory_, ignored);
    appendLine(directory_ / "history.ndjson", *line + "\n");
}

void ModelUsage::admitEvent(const Uuid& id) {
    auto found = std::ranges::find(eventAdmissions_, id, &Admission::id);
    if (found == eventAdmissions_.end()) return;
    found->durable = true;
    // Events reach the list in submission order: a later admission waits for the earlier ones.
    while (!eventAdmissions_.empty() && eventAdmissions_.front().durable) {
        Event event = std::move(eventAdmissions_.front().event);
        eventAdmissions_.erase(eventAdmissions_.begin());
        auto list = events.value();
        list.push_back(std::move(event));
        events.set(std::move(list));
    }
}

// --- storing day counts ---

void ModelUsage::storeDurably(Days days, std::function<void(bool)> done) {
    if (journal() == nullptr) {
        store(days);
        if (done) done(true);
        return;
    }
    auto ordered = std::make_shared<std::vector<std::pair<std::string, ModelUsageModels>>>(
        std::make_move_iterator(days.begin()), std::make_move_iterator(days.end()));
    storeNextDay(std::move(ordered), 0, true, std::move(done));
}

void ModelUsage::storeNextDay(std::shared_ptr<std::vector<std::pair<std::string, ModelUsageModels>>> days,
                              std::size_t index, bool result, std::function<void(bool)> done) {
    for (; index < days->size(); ++index) {
        const auto& [day, models] = (*days)[index];
        const bool acceptable = ModelUsageDay::isDay(day) && std::ranges::all_of(models, [](const auto& entry) {
                                    return entry.first.acceptedForCounts() && entry.second.detections >= 0 &&
                                           entry.second.captures >= 0;
                                });
        if (!acceptable) {
            result = false;
            continue;
        }
        const double version = unixSeconds(clock->now());
        auto payload = json::compact(Journal::Counts{day, version, models}.toJSON());
        if (!payload) {
            result = false;
            continue;
        }
        std::weak_ptr<ModelUsage> weak = weak_from_this();
        journal()->submitDurably(
            Journal::countsKind, std::move(*payload), Uuid::random(), {},
            [weak, days, index, version, result, done](std::expected<Uuid, PersistenceJournal::Failure> admitted) mutable {
                MainActor::async([weak, days, index, version, result, done, ok = admitted.has_value()]() mutable {
                    auto usage = weak.lock();
                    if (!usage) return;
                    if (ok) {
                        const auto& [storedDay, storedModels] = (*days)[index];
                        // Counts older than those already shown (the clock moved back) change nothing.
                        if (version >= versionOf(usage->admittedDays_, storedDay)) {
                            usage->admittedDays_[storedDay] = version;
                            auto shown = usage->clipDays.value();
                            shown[storedDay] = storedModels;
                            usage->clipDays.set(std::move(shown));
                            usage->countedAt.set(*dateFromUnixSeconds(version));
                        }
                    }
                    usage->storeNextDay(std::move(days), index + 1, result && ok, std::move(done));
                });
            });
        return;  // the next day starts once this one is answered
    }
    if (done) done(result);
}

void ModelUsage::store(const Days& days) {
    if (days.empty()) return;
    auto shown = clipDays.value();
    for (const auto& [day, models] : days) shown[day] = models;
    clipDays.set(std::move(shown));
    reportQuarantine();
    std::error_code ignored;
    fs::create_directories(directory_, ignored);
    if (auto text = json::compact(ModelUsageStoredCounts{2, clipDays.value()}.toJSON())) {
        (void)DurableIO::write(*text, directory_ / "clip-usage.json");
    }
    countedAt.set(clock->now());
}

// --- loading ---

ModelUsage::Loaded ModelUsage::loadUsage(const fs::path& directory, PersistenceJournal* journal) {
    Loaded loaded;
    loaded.events = Journal::readEvents(directory / "history.ndjson");
    if (auto bytes = DurableIO::readIfPresent(directory / "clip-usage.json"); bytes && *bytes) {
        if (auto days = Journal::decodeCounts(**bytes)) loaded.days = std::move(*days);
    }
    loaded.countedAt = modificationDate(directory / "clip-usage.json");

    if (journal == nullptr && isStandardFolder(directory)) journal = &PersistenceJournal::shared();
    if (journal == nullptr) return loaded;
    if (!MainActor::isCurrent()) journal->waitForInitialLoad();

    for (ModelUsageEvent& pending : Journal::pendingEvents(*journal)) {
        const bool known = std::ranges::any_of(loaded.events, [&](const Event& event) {
            return event.journalEventID && event.journalEventID == pending.journalEventID;
        });
        if (!known) loaded.events.push_back(std::move(pending));
    }
    std::ranges::stable_sort(loaded.events, {}, &Event::at);
    for (auto& [day, counts] : Journal::currentCounts(*journal)) {
        loaded.days[day] = std::move(counts.models);
        loaded.admittedDays[day] = counts.version;
    }
    return loaded;
}

void ModelUsage::startLoad(bool inBackground) {
    if (!inBackground) {
        applyLoaded(loadUsage(directory_, journalOverride_));
        return;
    }
    isLoading_ = true;
    std::weak_ptr<ModelUsage> weak = weak_from_this();
    PersistenceFlush::background<Loaded>(
        [directory = directory_, journal = journalOverride_] { return loadUsage(directory, journal); },
        [weak](Loaded loaded) {
            auto usage = weak.lock();
            if (!usage) return;
            usage->applyLoaded(std::move(loaded));
            usage->isLoading_ = false;
            // Each deferred note runs the full rule: a launch older than the loaded history, or
            // the model the history already ends with, records nothing.
            auto deferred = std::exchange(usage->deferredLive_, {});
            for (const DeferredNote& note : deferred) usage->noteLive(note.choice, note.trainedName, note.event, note.at);
        });
}

void ModelUsage::applyLoaded(Loaded loaded) {
    events.set(std::move(loaded.events));
    auto shown = clipDays.value();
    for (const auto& [day, models] : loaded.days) shown.try_emplace(day, models);  // days stored meanwhile stay
    for (const auto& [day, version] : loaded.admittedDays) {
        if (version < versionOf(admittedDays_, day)) continue;
        if (auto found = loaded.days.find(day); found != loaded.days.end()) {
            shown[day] = found->second;
        } else {
            shown.erase(day);
        }
        admittedDays_[day] = version;
    }
    clipDays.set(std::move(shown));
    std::optional<Clock::Date> latest = countedAt.value();
    if (loaded.countedAt && (!latest || *loaded.countedAt > *latest)) latest = loaded.countedAt;
    countedAt.set(latest);
    reportQuarantine();
}

void ModelUsage::reportQuarantine() const {
    using Kind = Identity::Kind;
    std::int64_t total = std::ranges::count_if(*events, [](const Event& event) {
        return event.identity.kind == Kind::quarantined;
    });
    for (const auto& [day, models] : *clipDays) {
        total += std::ranges::count_if(models, [](const auto& entry) { return entry.first.kind == Kind::quarantined; });
    }
    if (total >= 1) Log::line(fmt::format("Quarantined {} ambiguous model usage entries", total));
}

}  // namespace burlix
