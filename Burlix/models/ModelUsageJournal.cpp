#include "Burlix/models/ModelUsageJournal.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "Burlix/persistence/DurableIO.h"
#include "Burlix/persistence/HistoryPersistence.h"
#include "BurlixCore/library/ModelLibrary.h"
#include "BurlixCore/support/FieldDecoder.h"

namespace burlix::ModelUsageJournal {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view historyFileName = "history.ndjson";
constexpr std::string_view countsFileName = "clip-usage.json";
constexpr std::string_view receiptsFolderName = ".usage-days";

std::map<std::string, Counts>& cache() {  // guarded by lock()
    static std::map<std::string, Counts> counts;
    return counts;
}

bool isDefault(const fs::path& directory) {
    return directory.lexically_normal() == defaultDirectory().lexically_normal();
}

template <typename Record>
std::expected<Record, json::DecodeError> decode(std::string_view bytes) {
    auto parsed = json::parse(bytes);
    if (!parsed) return std::unexpected(json::DecodeError{"", parsed.error().message});
    return Record::fromJSON(*parsed);
}

// Never retried: the journal sets the intent aside once this attempt ends.
bool refuse(PersistenceJournal* journal, const Uuid& id) {
    if (journal) journal->recordPermanentFailure(id, PersistenceJournal::ApplyFailureReason::invalidReference);
    return false;
}

std::vector<std::string_view> lines(std::string_view bytes) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= bytes.size()) {
        const std::size_t end = std::min(bytes.find('\n', start), bytes.size());
        if (end > start) pieces.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

std::optional<ModelUsageEvent> decodeEventLine(std::string_view line) {
    auto parsed = json::parse(line);
    if (!parsed) return std::nullopt;
    auto event = ModelUsageEvent::fromJSON(*parsed, EventDates::iso8601);
    if (!event) return std::nullopt;
    return std::move(*event);
}

bool countsAreValid(const Counts& counts) {
    if (!ModelUsageDay::isDay(counts.day) || !std::isfinite(counts.version)) return false;
    return std::ranges::all_of(counts.models, [](const auto& entry) {
        return entry.first.acceptedForCounts() && entry.second.detections >= 0 && entry.second.captures >= 0;
    });
}

// Keeps `counts` for its day unless the entry there has a greater version.
void raise(std::map<std::string, Counts>& days, const Counts& counts) {
    auto found = days.find(counts.day);
    if (found == days.end() || counts.version >= found->second.version) days[counts.day] = counts;
}

std::optional<ModelUsageDays> decodeLegacy(const json::Value& value) {
    if (!value.is_object()) return std::nullopt;
    ModelUsageDays days;
    for (const auto& [day, models] : value.items()) {
        if (!models.is_object()) return std::nullopt;
        auto& converted = days[day];
        for (const auto& [key, count] : models.items()) {
            auto decoded = ModelUsageDayCount::fromJSON(count);
            if (!decoded) return std::nullopt;
            auto& sum = converted[ModelUsageIdentity::legacy(key)];
            sum.detections += decoded->detections;
            sum.captures += decoded->captures;
        }
    }
    return days;
}

}  // namespace

std::expected<json::Value, json::DecodeError> Live::toJSON() const {
    auto encoded = event.toJSON(EventDates::referenceSeconds);
    if (!encoded) return std::unexpected(encoded.error());
    return json::Value{{"eventID", eventID.uuidString()}, {"event", std::move(*encoded)}};
}

std::expected<Live, json::DecodeError> Live::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    const std::string idText = take(json::requireString(value, "eventID"));
    const json::Value* eventValue = take(json::requireObjectMember(value, "event"));
    if (take.failed()) return std::unexpected(take.error());
    const auto id = Uuid::parse(idText);
    if (!id) return std::unexpected(json::DecodeError{"eventID", "expected a UUID"});
    auto event = ModelUsageEvent::fromJSON(*eventValue, EventDates::referenceSeconds);
    if (!event) return std::unexpected(event.error().under("event"));
    return Live{*id, std::move(*event)};
}

json::Value Counts::toJSON() const {
    return json::Value{{"day", day}, {"version", version}, {"models", modelsJSON(models)}};
}

std::expected<Counts, json::DecodeError> Counts::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    Counts counts;
    counts.day = take(json::requireString(value, "day"));
    counts.version = take(json::requireDouble(value, "version"));
    if (take.failed()) return std::unexpected(take.error());
    if (!value.contains("models")) return std::unexpected(json::DecodeError{"models", "missing"});
    auto models = modelsFromJSON(value.at("models"));
    if (!models) return std::unexpected(models.error().under("models"));
    counts.models = std::move(*models);
    return counts;
}

fs::path defaultDirectory() { return ModelLibrary::defaultRoot().parent_path(); }

bool applyLive(const Uuid& id, std::string_view payload, const fs::path& directory, PersistenceJournal* journal) {
    auto live = decode<Live>(payload);
    if (!live || !live->event.identity.acceptedForEvent()) return refuse(journal, id);
    if (live->event.event != "launch" && live->event.event != "switch") return refuse(journal, id);

    const fs::path file = directory / historyFileName;
    auto bytes = DurableIO::readIfPresent(file);
    if (!bytes) return false;
    std::vector<ModelUsageEvent> events;
    bool damaged = false;
    if (*bytes) {
        for (const std::string_view line : lines(**bytes)) {
            if (auto event = decodeEventLine(line)) {
                events.push_back(std::move(*event));
            } else {
                damaged = true;
            }
        }
    }
    const bool applied = std::ranges::any_of(events, [&](const ModelUsageEvent& event) {
        return event.journalEventID == live->eventID;
    });
    if (applied) return true;
    // The lines that still decode are kept; the damaged file stays beside it for inspection.
    if (damaged && !HistoryPersistence::setDamagedFileAside(file, "model usage history")) return false;

    ModelUsageEvent added = std::move(live->event);
    added.journalEventID = live->eventID;
    events.push_back(std::move(added));
    std::ranges::stable_sort(events, {}, &ModelUsageEvent::at);

    std::string text;
    for (const ModelUsageEvent& event : events) {
        auto encoded = event.toJSON(EventDates::iso8601);
        if (!encoded) return false;
        auto line = json::compact(*encoded);
        if (!line) return false;
        text += *line;
        text += '\n';
    }
    return DurableIO::write(text, file).has_value();
}

bool applyCounts(const Uuid& id, std::string_view payload, const fs::path& directory, PersistenceJournal* journal) {
    auto counts = decode<Counts>(payload);
    if (!counts || !countsAreValid(*counts)) return refuse(journal, id);

    // The receipt first: after a crash before clip-usage.json is written, the replay finds its
    // own receipt and only brings the count file in line.
    const fs::path receiptFile = directory / receiptsFolderName / (counts->day + ".json");
    if (!HistoryPersistence::applySnapshot(HistoryPersistence::Snapshot<Counts>{counts->version, *counts}, id,
                                           receiptFile)) {
        return false;
    }
    auto receiptBytes = DurableIO::readIfPresent(receiptFile);
    if (!receiptBytes || !*receiptBytes) return false;
    auto receipt = decode<HistoryPersistence::Receipt<Counts>>(**receiptBytes);
    if (!receipt) return false;
    // Newer counts already in the receipt win over this intent's.
    const Counts& stored = receipt->value;

    const fs::path countsFile = directory / countsFileName;
    auto countBytes = DurableIO::readIfPresent(countsFile);
    if (!countBytes) return false;
    ModelUsageDays days;
    if (*countBytes) {
        if (auto decoded = decodeCounts(**countBytes)) {
            days = std::move(*decoded);
        } else if (!HistoryPersistence::setDamagedFileAside(countsFile, "model usage counts")) {
            return false;
        }
    }
    days[stored.day] = stored.models;
    auto text = json::compact(ModelUsageStoredCounts{2, std::move(days)}.toJSON());
    if (!text || !DurableIO::write(*text, countsFile)) return false;

    if (isDefault(directory)) {
        std::lock_guard guard(lock());
        raise(cache(), stored);
    }
    return true;
}

void preload() {
    std::map<std::string, Counts> collected;
    auto entries = DurableIO::contentsIfPresent(defaultDirectory() / receiptsFolderName);
    if (entries) {
        for (const fs::path& entry : *entries) {
            if (entry.extension() != ".json") continue;
            auto bytes = DurableIO::readIfPresent(entry);
            if (!bytes || !*bytes) continue;
            auto receipt = decode<HistoryPersistence::Receipt<Counts>>(**bytes);
            if (!receipt) continue;
            // The day is the one the receipt holds, whatever the file is called.
            collected[receipt->value.day] = std::move(receipt->value);
        }
    }
    std::lock_guard guard(lock());
    for (const auto& [day, counts] : collected) raise(cache(), counts);
}

std::vector<ModelUsageEvent> pendingEvents(const PersistenceJournal& journal) {
    std::vector<ModelUsageEvent> events;
    for (const auto& [intent, payload] : journal.durablePayloads(liveKind)) {
        auto live = decode<Live>(payload);
        if (!live) continue;
        live->event.journalEventID = live->eventID;
        events.push_back(std::move(live->event));
    }
    return events;
}

std::map<std::string, Counts> currentCounts(const PersistenceJournal& journal) {
    std::map<std::string, Counts> days = cachedCounts();
    for (const auto& [intent, payload] : journal.durablePayloads(countsKind)) {
        if (auto counts = decode<Counts>(payload)) raise(days, *counts);
    }
    return days;
}

std::vector<ModelUsageEvent> readEvents(const fs::path& file) {
    auto bytes = DurableIO::readIfPresent(file);
    if (!bytes || !*bytes) return {};
    std::vector<ModelUsageEvent> events;
    for (const std::string_view line : lines(**bytes)) {
        if (auto event = decodeEventLine(line)) events.push_back(std::move(*event));
    }
    return events;
}

std::optional<ModelUsageDays> decodeCounts(std::string_view bytes) {
    auto parsed = json::parse(bytes);
    if (!parsed) return std::nullopt;
    if (auto stored = ModelUsageStoredCounts::fromJSON(*parsed); stored && stored->version == 2) {
        return std::move(stored->days);
    }
    return decodeLegacy(*parsed);
}

std::mutex& lock() {
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, Counts> cachedCounts() {
    std::lock_guard guard(lock());
    return cache();
}

void resetCache() {
    std::lock_guard guard(lock());
    cache().clear();
}

void installJournalServices(PersistenceJournal& journal) {
    auto& services = HistoryPersistence::services();
    services.preloadModelUsage = [] { preload(); };
    services.applyModelUsageLive = [&journal](const Uuid& id, std::string_view payload, const fs::path& directory) {
        return applyLive(id, payload, directory, &journal);
    };
    services.applyModelUsageCounts = [&journal](const Uuid& id, std::string_view payload, const fs::path& directory) {
        return applyCounts(id, payload, directory, &journal);
    };
}

}  // namespace burlix::ModelUsageJournal
