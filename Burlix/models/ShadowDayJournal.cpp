#include "Burlix/models/ShadowDayJournal.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <iterator>

#include <fmt/printf.h>
#include <nlohmann/json.hpp>

#include "Burlix/models/ShadowDayAttachments.h"
#include "Burlix/models/ShadowDayVerdicts.h"
#include "Burlix/persistence/DurableIO.h"
#include "Burlix/persistence/HistoryPersistence.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "BurlixCore/support/FieldDecoder.h"
#include "Platform/Log.h"
#include "Platform/Text.h"

namespace burlix::ShadowDay {
namespace {

namespace fs = std::filesystem;
using Outcome = ShadowPairing::Outcome;
namespace Privacy = ClipMetadataPrivacy;

std::atomic<const Clock*> testClock{nullptr};

std::mutex& eventCacheLock() {
    static std::mutex lock;
    return lock;
}
std::map<std::string, JournalEventState>& eventCache() {  // guarded by eventCacheLock
    static std::map<std::string, JournalEventState> cache;
    return cache;
}

// A cached state holds its day's every disagreement: the days before the newest `cachedDays`
// are dropped, as the day logs drop them (a miss only costs a read of the files).
void keepNewestDays(std::map<std::string, JournalEventState>& cache) {
    std::set<std::string, std::greater<>> days;
    for (const auto& [key, state] : cache) days.insert(state.day.day);
    if (days.size() <= cachedDays) return;
    const std::string oldestKept = *std::next(days.begin(), std::ptrdiff_t(cachedDays) - 1);
    std::erase_if(cache, [&](const auto& entry) { return entry.second.day.day < oldestKept; });
}

std::expected<Date, json::DecodeError> referenceDate(const json::Value& object, std::string_view key) {
    auto seconds = json::requireDouble(object, key);
    if (!seconds) return std::unexpected(seconds.error());
    auto date = dateFromReferenceSeconds(*seconds);
    if (!date) return std::unexpected(json::DecodeError{std::string(key), "expected a date"});
    return *date;
}

bool isStandard(const fs::path& receipts) {
    return receipts.lexically_normal() == HistoryPersistence::Folders::standard().journalState.lexically_normal();
}

template <typename Record>
std::expected<Record, json::DecodeError> decodePayload(std::string_view payload) {
    if (static_cast<std::int64_t>(payload.size()) > maximumFileBytes) {
        return std::unexpected(json::DecodeError{"", "too large"});
    }
    auto parsed = json::parse(payload);
    if (!parsed) return std::unexpected(json::DecodeError{"", parsed.error().message});
    return Record::fromJSON(*parsed);
}

void setAside(const fs::path& file, std::string_view problem) {
    (void)HistoryPersistence::setDamagedFileAside(file, problem);
}

// The state file of `day` and `model`: none when absent; a damaged one is moved aside and reads
// as absent, so the state restarts from the day file.
std::expected<std::optional<JournalEventState>, PosixError> readState(const fs::path& receipts, std::string_view day,
                                                                     std::string_view model) {
    const fs::path file = stateFileURL(receipts, day, model);
    auto bytes = DurableIO::readIfPresent(file);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return std::nullopt;
    auto state = decodePayload<JournalEventState>(**bytes);
    if (!state || state->day.day != day || state->day.model != model || !publicDay(state->day)) {
        setAside(file, "shadow day state");
        return std::nullopt;
    }
    return std::optional<JournalEventState>(std::move(*state));
}

void permanentFailure(PersistenceJournal* journal, const Uuid& id) {
    if (journal) journal->recordPermanentFailure(id, PersistenceJournal::ApplyFailureReason::invalidReference);
}

}  // namespace

// --- payloads and state ----------------------------------------------------------------------------

json::Value JournalEvent::toJSON() const {
    json::Value value = {
        {"day", day},       {"model", model},       {"primary", primary},
        {"live", live},     {"sound", sound},       {"outcome", std::string(rawValue(outcome))},
        {"when", referenceDateSeconds(when)}, {"uptime", uptime}, {"confidence", json::floatValue(confidence)},
    };
    if (component) value["component"] = *component;
    return value;
}

std::expected<JournalEvent, json::DecodeError> JournalEvent::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    JournalEvent event;
    event.day = take(json::requireString(value, "day"));
    event.model = take(json::requireString(value, "model"));
    event.primary = take(json::requireBool(value, "primary"));
    event.live = take(json::requireString(value, "live"));
    event.sound = take(json::requireString(value, "sound"));
    event.outcome = take(decodeOutcome(value));
    event.when = take(referenceDate(value, "when"));
    event.uptime = take(json::requireDouble(value, "uptime"));
    event.confidence = take(json::requireFloat(value, "confidence"));
    event.component = take(json::optionalBool(value, "component"));
    if (take.failed()) return std::unexpected(take.error());
    return event;
}

json::Value Refresh::toJSON() const { return {{"day", day}, {"model", model}}; }

std::expected<Refresh, json::DecodeError> Refresh::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    Refresh refresh;
    refresh.day = take(json::requireString(value, "day"));
    refresh.model = take(json::requireString(value, "model"));
    if (take.failed()) return std::unexpected(take.error());
    return refresh;
}

void JournalEventState::apply(const JournalEvent& event, const Uuid& id) {
    if (!applied.insert(id).second) return;
    ++revision;
    day.primary = event.primary;
    Tally& tally = day.vs[event.live][event.sound];
    switch (event.outcome) {
        case Outcome::both: ++tally.both; break;
        case Outcome::liveOnly: ++tally.liveOnly; break;
        case Outcome::shadowOnly: ++tally.shadowOnly; break;
        case Outcome::shadowSound: tally.shadowSound = tally.shadowSound.value_or(0) + 1; break;
    }
    if (event.outcome == Outcome::both) return;
    Event made{.at = event.when, .uptime = event.uptime, .sound = event.sound, .outcome = event.outcome,
               .live = event.live, .confidence = event.confidence};
    std::vector<Event>* list = &day.disagreements;
    if (event.outcome == Outcome::shadowSound) {
        if (event.component == true) made.shadowComponent = true;
        if (!day.shadowSounds) day.shadowSounds.emplace();
        list = &*day.shadowSounds;
    }
    list->push_back(std::move(made));
    std::ranges::stable_sort(*list, [](const Event& a, const Event& b) {
        return a.at != b.at ? a.at < b.at : a.uptime < b.uptime;
    });
}

json::Value JournalEventState::toJSON() const {
    json::Value ids = json::Value::array();
    for (const Uuid& id : applied) ids.push_back(id.uuidString());
    return {{"day", day.toJSON(DateCoding::referenceSeconds)}, {"revision", revision}, {"applied", std::move(ids)}};
}

std::expected<JournalEventState, json::DecodeError> JournalEventState::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    auto dayValue = json::requireObjectMember(value, "day");
    if (!dayValue) return std::unexpected(dayValue.error());
    auto day = Day::fromJSON(**dayValue, DateCoding::referenceSeconds);
    if (!day) return std::unexpected(day.error().under("day"));
    auto revision = json::requireInt(value, "revision");
    if (!revision) return std::unexpected(revision.error());
    auto ids = json::requireArray(value, "applied");
    if (!ids) return std::unexpected(ids.error());
    auto texts = json::asStringArray(**ids, "applied");
    if (!texts) return std::unexpected(texts.error());
    JournalEventState state{std::move(*day), *revision, {}};
    for (const std::string& text : *texts) {
        auto id = Uuid::parse(text);
        if (!id) return std::unexpected(json::DecodeError{"applied", "expected UUIDs"});
        state.applied.insert(*id);
    }
    return state;
}

std::optional<JournalEvent> publicEvent(const JournalEvent& event) {
    if (!Privacy::allows(event.day, Privacy::Rule::day)) return std::nullopt;
    if (!safeModel(event.model) || !safeModel(event.live)) return std::nullopt;
    if (!admitsSound(event.sound, event.outcome)) return std::nullopt;
    if (!std::isfinite(event.uptime) || !std::isfinite(event.confidence)) return std::nullopt;
    return event;
}

fs::path stateFileURL(const fs::path& receipts, std::string_view day, std::string_view model) {
    return receipts / "ShadowEvents" / std::string(day) / (JournalClipReference::hash(model) + ".json");
}

// --- process-wide state ----------------------------------------------------------------------------

std::mutex& journalLock() {
    static std::mutex lock;
    return lock;
}

std::optional<JournalEventState> cachedState(const std::string& key) {
    std::lock_guard guard(eventCacheLock());
    auto found = eventCache().find(key);
    if (found == eventCache().end()) return std::nullopt;
    return found->second;
}

void storeCachedState(const std::string& key, const JournalEventState& state) {
    std::lock_guard guard(eventCacheLock());
    eventCache()[key] = state;
    keepNewestDays(eventCache());
}

void mergeCachedStates(const std::map<std::string, JournalEventState>& loaded) {
    std::lock_guard guard(eventCacheLock());
    for (const auto& [key, state] : loaded) {
        auto found = eventCache().find(key);
        if (found != eventCache().end() && found->second.revision > state.revision) continue;
        eventCache()[key] = state;
    }
    keepNewestDays(eventCache());
}

void forgetCachedStates() {
    std::lock_guard guard(eventCacheLock());
    eventCache().clear();
}

void setClock(const Clock* clock) { testClock.store(clock); }

Date now() {
    const Clock* clock = testClock.load();
    return clock ? clock->now() : Clock::system().now();
}

// --- files -----------------------------------------------------------------------------------------

std::expected<std::optional<Day>, PosixError> readDayFile(const fs::path& shadows, std::string_view day,
                                                          std::string_view model) {
    const fs::path file = dayFileURL(shadows, day, model);
    auto bytes = DurableIO::readIfPresent(file);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return std::nullopt;
    auto decoded = decodeDayFile(**bytes);
    if (!decoded || decoded->day != day || decoded->model != model || !publicDay(*decoded)) {
        setAside(file, "shadow day file");
        return std::nullopt;
    }
    return std::optional<Day>(std::move(*decoded));
}

bool projectEventState(const JournalEventState& state, const fs::path& shadows, const fs::path& receipts) {
    auto accepted = publicDay(state.day);
    if (!accepted) return false;
    Day day = std::move(*accepted);
    if (!readDayFile(shadows, day.day, day.model)) return false;
    if (!applyAttachments(day, receipts)) return false;
    day = resolve(day, now());
    auto text = encodeDayFile(day);
    if (!text) return false;
    return DurableIO::write(*text, dayFileURL(shadows, day.day, day.model)).has_value();
}

// --- handlers --------------------------------------------------------------------------------------

bool applyJournalEvent(const Uuid& id, std::string_view payload, const fs::path& shadows, const fs::path& receipts,
                       PersistenceJournal* journal) {
    auto decoded = decodePayload<JournalEvent>(payload);
    if (!decoded || !publicEvent(*decoded)) {
        permanentFailure(journal, id);
        return false;
    }
    const JournalEvent& event = *decoded;
    std::lock_guard guard(journalLock());

    auto dayFile = readDayFile(shadows, event.day, event.model);
    if (!dayFile) return false;
    auto stored = readState(receipts, event.day, event.model);
    if (!stored) return false;
    JournalEventState state = stored->value_or(
        JournalEventState{dayFile->value_or(Day::fresh(event.day, event.model, event.primary)), 0, {}});

    state.apply(event, id);
    if (state.applied.size() > maximumAppliedIDs && isStandard(receipts) && journal) {
        std::set<Uuid> pending;
        for (const auto& [pendingID, unused] : journal->pendingPayloads("shadow-day-event")) {
            if (state.applied.contains(pendingID)) pending.insert(pendingID);
        }
        pending.insert(id);
        state.applied = std::move(pending);
    }
    auto text = json::compact(state.toJSON());
    if (!text || !DurableIO::write(*text, stateFileURL(receipts, event.day, event.model))) return false;
    if (isStandard(receipts)) storeCachedState(event.day + "/" + event.model, state);
    return projectEventState(state, shadows, receipts);
}

bool refreshJournalDay(std::string_view day, std::string_view model, const fs::path& shadows,
                       const fs::path& receipts) {
    if (!Privacy::allows(day, Privacy::Rule::day) || !safeModel(model)) return false;
    std::lock_guard guard(journalLock());
    auto state = readState(receipts, day, model);
    if (!state) return false;
    if (!*state) return true;
    return projectEventState(**state, shadows, receipts);
}

bool requestRefresh(std::string_view day, std::string_view model, PersistenceJournal& journal) {
    if (!Privacy::allows(day, Privacy::Rule::day) || !safeModel(model)) return false;
    auto text = json::compact(Refresh{std::string(day), std::string(model)}.toJSON());
    if (!text) return false;
    journal.submit("shadow-day-refresh", std::move(*text));
    return true;
}

void reloadJournalDays(const fs::path& receipts) {
    const Date present = now();
    std::map<std::string, JournalEventState> loaded;
    for (const Date date : {present, present - std::chrono::seconds(86400)}) {
        auto entries = DurableIO::contentsIfPresent(receipts / "ShadowEvents" / text::dayString(date));
        if (!entries) continue;
        for (const fs::path& entry : *entries) {
            if (entry.extension() != ".json") continue;
            auto bytes = DurableIO::readIfPresent(entry);
            if (!bytes || !*bytes) continue;
            auto state = decodePayload<JournalEventState>(**bytes);
            if (!state) continue;
            if (!publicDay(state->day)) {
                Log::line(fmt::sprintf(unsafeIdentitiesFormat, 1));
                continue;
            }
            loaded[state->day.day + "/" + state->day.model] = std::move(*state);
        }
    }
    mergeCachedStates(loaded);
}

void installJournalServices(PersistenceJournal& journal) {
    auto& services = HistoryPersistence::services();
    PersistenceJournal* handlerJournal = &journal;
    services.reloadShadowDays = [] { reloadJournalDays(HistoryPersistence::Folders::standard().journalState); };
    services.applyShadowDayEvent = [handlerJournal](const Uuid& id, std::string_view payload, const fs::path& shadows,
                                                    const fs::path& receipts) {
        return applyJournalEvent(id, payload, shadows, receipts, handlerJournal);
    };
    services.applyShadowDayAttachment = [handlerJournal](const Uuid& id, std::string_view payload,
                                                         const fs::path& shadows, const fs::path& receipts) {
        return applyJournalAttachment(id, payload, shadows, receipts, handlerJournal);
    };
    services.applyShadowDayRefresh = [handlerJournal](const Uuid& id, std::string_view payload,
                                                      const fs::path& shadows, const fs::path& receipts) {
        auto refresh = decodePayload<Refresh>(payload);
        if (!refresh) {
            permanentFailure(handlerJournal, id);
            return false;
        }
        return refreshJournalDay(refresh->day, refresh->model, shadows, receipts);
    };
}

}  // namespace burlix::ShadowDay
