#include "Burlix/review/CatchUpStackPersistence.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "Burlix/persistence/DurableIO.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/persistence/StrictJSON.h"
#include "Burlix/review/RecoveredReviewOffers.h"
#include "Burlix/review/VerdictLog.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/FileStamp.h"
#include "Platform/Log.h"

namespace burlix {

namespace fs = std::filesystem;
using CatchUpStackItem::Item;
using CatchUpStackItem::Snapshot;

ReviewStackPlaces ReviewStackPlaces::standard() {
    const fs::path folder = TestRun::applicationSupport() / "Burlix";
    return ReviewStackPlaces{nullptr, folder / "catch-up-stack.json", folder / "recovered-review-offers.json",
                             folder / "Journal State", nullptr};
}

PersistenceJournal& ReviewStackPlaces::journalOrShared() const {
    return journal != nullptr ? *journal : PersistenceJournal::shared();
}

const Clock& ReviewStackPlaces::clockOrSystem() const { return clock != nullptr ? *clock : Clock::system(); }

namespace CatchUpStackPersistence {

namespace {

ReadError malformed(std::string message) { return ReadError{ReadError::Kind::malformed, {}, std::move(message)}; }

std::optional<std::string> encodedSnapshot(const Snapshot& snapshot) {
    auto text = json::compact(snapshot.toJSON());
    if (!text) return std::nullopt;
    return std::move(*text);
}

void logDropped(std::size_t dropped, std::string_view where) {
    if (dropped > 0) Log::line("review-stack-items-dropped", {{"count", dropped}, {"from", where}});
}

}  // namespace

std::expected<DecodedStack, ReadError> decodedStack(std::string_view bytes) {
    std::string wrapped = "{\"state\":";
    wrapped.append(bytes).push_back('}');
    auto object = StrictJSON::object(wrapped);
    if (!object) return std::unexpected(malformed(object.error().message));
    const json::Value& state = (*object)["state"];
    DecodedStack decoded;
    if (state.is_object()) {
        auto snapshot = Snapshot::fromJSON(state);
        if (!snapshot) return std::unexpected(malformed(snapshot.error().describe()));
        snapshot->items = CatchUpStackItem::safeItems(snapshot->items, decoded.droppedItems);
        decoded.snapshot = std::move(*snapshot);
        return decoded;
    }
    if (!state.is_array()) return std::unexpected(malformed("neither a snapshot nor a list of items"));
    std::vector<Item> items;
    for (const json::Value& element : state) {
        auto item = Item::fromJSON(element);
        if (!item) return std::unexpected(malformed(item.error().describe()));
        items.push_back(std::move(*item));
    }
    decoded.legacyItems = CatchUpStackItem::safeItems(items, decoded.droppedItems);
    return decoded;
}

std::expected<std::optional<std::string>, PosixError> readCapped(const fs::path& file) {
    struct stat status {};
    if (::lstat(file.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        static_cast<std::int64_t>(status.st_size) > maximumFileBytes) {
        return std::unexpected(PosixError{EFBIG});
    }
    return DurableIO::readIfPresent(file);
}

void setAside(const fs::path& file, std::string_view what) {
    auto moved = moveDamagedFileAside(file);
    Log::line("review-file-set-aside", {{"file", what}, {"moved", moved.has_value()}});
}

bool applyStackSnapshot(std::string_view payload, const fs::path& file) {
    auto incoming = decodedStack(payload);
    if (!incoming || !incoming->snapshot) return false;
    auto stored = readCapped(file);
    if (!stored && stored.error() != PosixError{EFBIG}) return false;
    std::optional<DecodedStack> current;
    if (!stored) {
        setAside(file, "catch-up-stack.json");
    } else if (*stored) {
        auto decoded = decodedStack(**stored);
        if (decoded) {
            current = std::move(*decoded);
        } else {
            // A file that never decodes would block every later snapshot: it goes aside instead.
            setAside(file, "catch-up-stack.json");
        }
    }
    const Snapshot* winner = &*incoming->snapshot;
    if (current && current->snapshot && current->snapshot->at >= incoming->snapshot->at) winner = &*current->snapshot;
    auto bytes = encodedSnapshot(*winner);
    if (!bytes) return false;
    return DurableIO::write(*bytes, file).has_value();
}

bool applyJournalStack(const Uuid& id, std::string_view payload, const ReviewStackPlaces& places) {
    auto decoded = decodedStack(payload);
    if (!decoded || !decoded->snapshot) {
        places.journalOrShared().recordPermanentFailure(id, PersistenceJournal::ApplyFailureReason::invalidReference);
        return false;
    }
    return applyStackSnapshot(payload, places.stackFile);
}

std::expected<std::vector<VerdictRecord>, std::string> reviewRecords(PersistenceJournal& journal) {
    auto logged = VerdictLog::recentChecked(std::numeric_limits<std::size_t>::max());
    if (!logged) return std::unexpected("verdict log: " + logged.error().describe());
    std::vector<VerdictRecord> records = std::move(*logged);
    for (const auto& [id, payload] : journal.durablePayloads(VerdictLog::journalKind)) {
        auto parsed = json::parse(payload);
        if (!parsed) continue;
        if (auto record = VerdictLog::JournalRecord::fromJSON(*parsed)) records.push_back(std::move(record->record));
    }
    return records;
}

std::vector<PendingVerdictsStore::Operation> pendingVerdicts(PersistenceJournal& journal) {
    std::vector<PendingVerdictsStore::Operation> operations;
    for (const auto& [id, payload] : journal.durablePayloads(PendingVerdictsStore::journalKind)) {
        auto parsed = json::parse(payload);
        if (!parsed) continue;
        if (auto operation = PendingVerdictsStore::Operation::fromJSON(*parsed)) operations.push_back(std::move(*operation));
    }
    return operations;
}

namespace {

// The index `reviewedIndex` last made, and what it was made of.
struct ReviewedCache {
    std::mutex lock;
    const PersistenceJournal* journal = nullptr;  // guarded by lock, as all below
    fs::path log;
    FileStamp logStamp;
    std::vector<Uuid> records, verdicts;  // the durable intents read, in journal order
    std::shared_ptr<const CatchUpStackItem::ReviewedIndex> index;
};

ReviewedCache& reviewedCache() {
    static auto* const cache = new ReviewedCache();  // for the process: handlers may run at exit
    return *cache;
}

std::vector<Uuid> idsOf(const std::vector<std::pair<Uuid, std::string>>& payloads) {
    std::vector<Uuid> ids;
    ids.reserve(payloads.size());
    for (const auto& [id, payload] : payloads) ids.push_back(id);
    return ids;
}

}  // namespace

std::expected<std::shared_ptr<const CatchUpStackItem::ReviewedIndex>, std::string> reviewedIndex(
    PersistenceJournal& journal) {
    // The stamp is taken before the log is read: a change after it only makes the next call read
    // the log again.
    const fs::path log = VerdictLog::url();
    const std::optional<FileStamp> stamp = FileStamp::of(log);
    const std::vector<Uuid> records = idsOf(journal.durablePayloads(VerdictLog::journalKind));
    const std::vector<Uuid> verdicts = idsOf(journal.durablePayloads(PendingVerdictsStore::journalKind));
    ReviewedCache& cache = reviewedCache();
    {
        std::lock_guard guard(cache.lock);
        if (stamp && cache.index && cache.journal == &journal && cache.log == log && cache.logStamp == *stamp &&
            cache.records == records && cache.verdicts == verdicts) {
            return cache.index;
        }
    }
    auto read = reviewRecords(journal);
    if (!read) return std::unexpected(read.error());
    auto index = std::make_shared<const CatchUpStackItem::ReviewedIndex>(*read, pendingVerdicts(journal));
    if (stamp) {
        std::lock_guard guard(cache.lock);
        cache.journal = &journal;
        cache.log = log;
        cache.logStamp = *stamp;
        cache.records = records;
        cache.verdicts = verdicts;
        cache.index = index;
    }
    return index;
}

std::expected<std::vector<Item>, std::string> readRestoredItems(const ReviewStackPlaces& places, bool newestOnTop) {
    PersistenceJournal& journal = places.journalOrShared();
    journal.waitForInitialLoad();

    std::optional<DecodedStack> stored;
    auto bytes = readCapped(places.stackFile);
    if (!bytes && bytes.error() != PosixError{EFBIG}) return std::unexpected("stack file: " + bytes.error().describe());
    if (!bytes) {
        setAside(places.stackFile, "catch-up-stack.json");
    } else if (*bytes) {
        if (auto decoded = decodedStack(**bytes)) {
            logDropped(decoded->droppedItems, "catch-up-stack.json");
            stored = std::move(*decoded);
        } else {
            setAside(places.stackFile, "catch-up-stack.json");
        }
    }

    std::vector<const Snapshot*> candidates;
    if (stored && stored->snapshot) candidates.push_back(&*stored->snapshot);
    std::vector<Snapshot> pending;
    for (const auto& [id, payload] : journal.pendingPayloads(journalKind)) {
        // A pending payload that is no snapshot is set aside by the journal when applied.
        auto decoded = decodedStack(payload);
        if (!decoded || !decoded->snapshot) continue;
        logDropped(decoded->droppedItems, "journal");
        pending.push_back(std::move(*decoded->snapshot));
    }
    for (const Snapshot& snapshot : pending) candidates.push_back(&snapshot);

    std::vector<Item> items;
    if (!candidates.empty()) {
        const Snapshot* newest = candidates.front();
        for (const Snapshot* candidate : candidates) {
            if (candidate->at > newest->at) newest = candidate;
        }
        items = newest->items;
    } else if (stored && stored->legacyItems) {
        items = *stored->legacyItems;
    }

    auto offers = RecoveredReviewOffers::readOffers(places.offersFile);
    if (!offers) return std::unexpected(offers.error());
    std::vector<Item> later;  // in the order first stored, oldest first
    for (const CatchUpStackItem::RecoveredOffer& offer : *offers) {
        auto same = [&](const Item& item) { return CatchUpStackItem::sameOffer(item, offer.item); };
        if (std::none_of(items.begin(), items.end(), same) && std::none_of(later.begin(), later.end(), same)) {
            later.push_back(offer.item);
        }
    }
    if (newestOnTop) {
        items.insert(items.begin(), later.rbegin(), later.rend());
    } else {
        items.insert(items.end(), later.begin(), later.end());
    }

    auto records = reviewRecords(journal);
    if (!records) return std::unexpected(records.error());
    const CatchUpStackItem::ReviewedIndex judged(*records, pendingVerdicts(journal));
    std::erase_if(items, [&](const Item& item) { return judged.reviewed(item); });
    return items;
}

}  // namespace CatchUpStackPersistence

}  // namespace burlix
