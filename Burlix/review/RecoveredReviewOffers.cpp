#include "Burlix/review/RecoveredReviewOffers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

#include "Burlix/persistence/DurableIO.h"
#include "Burlix/persistence/HistoryPersistence.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/persistence/PrivatePersistenceDirectory.h"
#include "Burlix/persistence/StrictJSON.h"
#include "Burlix/review/CaptureTicket.h"
#include "Burlix/clips/MainActorObservers.h"
#include "Burlix/review/VerdictLog.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "Platform/FileStamp.h"
#include "Platform/Log.h"
#include "Platform/LogOnce.h"

namespace burlix::RecoveredReviewOffers {

namespace fs = std::filesystem;
using CatchUpStackItem::Item;
using CatchUpStackItem::RecoveredOffer;
using CatchUpStackPersistence::ReadError;
using DetectionHistory::CaptureTicket;

namespace {

MainActorObservers<Item>& observers() {
    static auto* const list = new MainActorObservers<Item>();  // for the process: posts may outlive statics
    return *list;
}

// Marks each identified detection of the item as offered in its card state; false on failure.
bool markOffered(const Item& item, const ReviewStackPlaces& places) {
    std::set<Uuid> handled;
    PersistenceJournal& journal = places.journalOrShared();
    for (Clock::Date time : CatchUpStackItem::detections(item)) {
        const CatchUpStackItem::MemberIdentity member = CatchUpStackItem::identity(item, time);
        if (!member.detectionID || !handled.insert(*member.detectionID).second) continue;
        if (!ClipMetadataPrivacy::allows(item.sound, ClipMetadataPrivacy::Rule::sound)) return false;
        const fs::path file = places.journalState / "Cards" / (member.detectionID->uuidString() + ".json");
        CaptureTicket::JournalCard card;
        auto stored = DurableIO::readIfPresent(file);
        if (!stored) return false;
        if (*stored) {
            auto parsed = json::parse(**stored);
            if (!parsed) return false;
            auto receipt = HistoryPersistence::Receipt<CaptureTicket::JournalCard>::fromJSON(*parsed);
            if (!receipt) return false;
            if (receipt->value.offered) continue;
            // The state keeps what the ticket stored (its clip, its capture's end): only the
            // offer is new.
            card = std::move(receipt->value);
        }
        card.detectionID = *member.detectionID;
        card.detectedAt = member.detectedAt;
        card.sound = item.sound;
        card.offered = true;
        card.version = unixSeconds(places.clockOrSystem().now());
        auto payload = json::compact(card.toJSON());
        if (!payload) return false;
        // One intent per detection's mark: an offer retried while the disk refuses the card finds
        // its earlier mark still pending, and the journal writes nothing new for it.
        const Uuid intent = Uuid::named(*member.detectionID, "offered");
        if (!journal.appendSynchronously(CaptureTicket::cardKind, *payload, intent)) return false;
        // When the state cannot be applied now the journal's own "card-state" handler does it later.
        if (CaptureTicket::applyJournalCard(intent, *payload, places.journalState, &journal)) {
            (void)journal.completeSynchronously(intent);
        }
    }
    return true;
}

}  // namespace

std::mutex& recoveryLock() {
    static std::mutex lock;
    return lock;
}

std::expected<std::vector<RecoveredOffer>, ReadError> decodedRecoveredOffers(std::string_view bytes, std::size_t& dropped) {
    std::string wrapped = "{\"offers\":";
    wrapped.append(bytes).push_back('}');
    auto object = StrictJSON::object(wrapped);
    if (!object) return std::unexpected(ReadError{ReadError::Kind::malformed, {}, object.error().message});
    const json::Value& list = (*object)["offers"];
    if (!list.is_array()) return std::unexpected(ReadError{ReadError::Kind::malformed, {}, "not a list"});
    std::vector<RecoveredOffer> offers;
    CatchUpStackItem::NameChecks checks;
    for (const json::Value& element : list) {
        auto offer = RecoveredOffer::fromJSON(element);
        if (!offer) return std::unexpected(ReadError{ReadError::Kind::malformed, {}, offer.error().describe()});
        if (auto made = CatchUpStackItem::safe(offer->item, checks)) {
            offer->item = std::move(*made);
            offers.push_back(std::move(*offer));
        } else {
            ++dropped;
        }
    }
    return offers;
}

fs::path changesFile(const fs::path& offersFile) {
    return offersFile.parent_path() / (offersFile.stem().native() + ".changes.ndjson");
}

namespace {

// The offers of the file and its change log, with what the next save needs to know of both.
struct StoredOffers {
    std::vector<RecoveredOffer> offers;
    std::size_t fileBytes = 0;
    std::size_t changeBytes = 0;
    bool changesEndInLine = true;  // a torn last line gets a line break before the next one
    // The index of reviewed detections every offer here was last checked against, if any: with
    // the same index again the check would remove nothing.
    std::shared_ptr<const CatchUpStackItem::ReviewedIndex> checkedAgainst;
};

// The log of the offers that gave way to newer ones: the file keeps the newest.
DropTally& givenWay() {
    static DropTally tally("review-offers-given-way");
    return tally;
}

std::optional<RecoveredOffer> decodedPut(const json::Value& line, CatchUpStackItem::NameChecks& checks, std::size_t& dropped) {
    auto offer = RecoveredOffer::fromJSON(line);
    if (!offer) return std::nullopt;
    auto made = CatchUpStackItem::safe(offer->item, checks);
    if (!made) {
        ++dropped;
        return std::nullopt;
    }
    offer->item = std::move(*made);
    return std::move(*offer);
}

// Applies the change log's lines to `offers`, in order.
void applyChanges(std::vector<RecoveredOffer>& offers, std::string_view log, std::size_t& dropped) {
    CatchUpStackItem::NameChecks checks;
    std::size_t skipped = 0;
    while (!log.empty()) {
        const std::size_t end = log.find('\n');
        const std::string_view line = log.substr(0, end);
        log = end == std::string_view::npos ? std::string_view() : log.substr(end + 1);
        if (line.empty()) continue;
        auto object = StrictJSON::object(line);
        bool used = false;
        if (object && object->contains("put")) {
            const std::size_t droppedBefore = dropped;
            if (auto offer = decodedPut((*object)["put"], checks, dropped)) {
                auto same = std::find_if(offers.begin(), offers.end(),
                                         [&](const RecoveredOffer& stored) { return stored.eventID == offer->eventID; });
                if (same != offers.end()) {
                    *same = std::move(*offer);
                } else {
                    offers.push_back(std::move(*offer));
                }
                used = true;
            } else {
                used = dropped > droppedBefore;  // decoded, and dropped by the privacy filter
            }
        } else if (object && object->contains("remove") && (*object)["remove"].is_string()) {
            if (auto id = Uuid::parse((*object)["remove"].get<std::string>())) {
                std::erase_if(offers, [&](const RecoveredOffer& stored) { return stored.eventID == *id; });
                used = true;
            }
        }
        skipped += used ? 0 : 1;
    }
    if (skipped > 0) Log::line("review-offer-changes-skipped", {{"count", skipped}});
}

std::expected<StoredOffers, std::string> readStored(const fs::path& file) {
    StoredOffers stored;
    std::size_t dropped = 0;
    auto bytes = CatchUpStackPersistence::readCapped(file);
    if (!bytes && bytes.error() != PosixError{EFBIG}) return std::unexpected("offers file: " + bytes.error().describe());
    if (!bytes) {
        CatchUpStackPersistence::setAside(file, "recovered-review-offers.json");
    } else if (*bytes) {
        if (auto offers = decodedRecoveredOffers(**bytes, dropped)) {
            stored.offers = std::move(*offers);
            stored.fileBytes = (*bytes)->size();
        } else {
            CatchUpStackPersistence::setAside(file, "recovered-review-offers.json");
        }
    }
    const fs::path log = changesFile(file);
    auto changes = CatchUpStackPersistence::readCapped(log);
    if (!changes && changes.error() != PosixError{EFBIG}) return std::unexpected("offers changes: " + changes.error().describe());
    if (!changes) {
        CatchUpStackPersistence::setAside(log, "recovered-review-offers.changes.ndjson");
    } else if (*changes) {
        applyChanges(stored.offers, **changes, dropped);
        stored.changeBytes = (*changes)->size();
        stored.changesEndInLine = (*changes)->empty() || (*changes)->back() == '\n';
    }
    // Only a log written by hand could hold more: the oldest give way, as they do when saved.
    if (stored.offers.size() > offerBound) {
        const std::size_t leaving = stored.offers.size() - offerBound;
        stored.offers.erase(stored.offers.begin(), stored.offers.begin() + std::ptrdiff_t(leaving));
        givenWay().dropped(leaving, offerBound);
    }
    if (dropped > 0) Log::line("review-offers-dropped", {{"count", dropped}});
    return stored;
}

// One change of the offers: the offers that left (given way, reviewed), then the one kept or
// merged, if any.
struct Change {
    std::vector<Uuid> removed;
    std::optional<RecoveredOffer> put;

    bool empty() const { return removed.empty() && !put; }
    // The log lines of the change; empty when one cannot be encoded.
    std::string lines() const {
        std::string text;
        for (const Uuid& id : removed) {
            text += json::compact(json::Value{{"remove", id.uuidString()}}).value_or(std::string());
            text.push_back('\n');
        }
        if (put) {
            auto line = json::compact(json::Value{{"put", put->toJSON()}});
            if (!line) return {};
            text += *line;
            text.push_back('\n');
        }
        return text;
    }
};

// Appends `lines` to the change log durably.
bool appendChanges(const fs::path& log, std::string_view lines, bool created) {
    auto fd = PrivatePersistenceDirectory::openFile(log, O_WRONLY | O_APPEND | O_CREAT);
    if (!fd) return false;
    if (!DurableIO::writeAll(lines, fd->get()) || !DurableIO::syncData(fd->get())) return false;
    return !created || DurableIO::syncDirectory(log.parent_path()).has_value();
}

// Saves `after`, which `stored` became through `change`: the change's lines appended, or, while
// everything is small or once the log would be as large as the file, the whole list written and
// the log removed. `stored` then describes what is on disk.
bool saveOffers(StoredOffers& stored, std::vector<RecoveredOffer> after, const Change& change, const fs::path& file) {
    if (change.empty() && stored.changeBytes == 0 && stored.fileBytes > 0) {
        stored.offers = std::move(after);
        return true;
    }
    std::string lines = change.lines();
    if (lines.empty() && !change.empty()) return false;
    if (!stored.changesEndInLine) lines.insert(lines.begin(), '\n');
    const std::size_t logBytes = stored.changeBytes + lines.size();
    const bool small = stored.fileBytes + logBytes <= wholeFileBytes;
    const fs::path log = changesFile(file);
    if (!small && logBytes < stored.fileBytes) {
        // An empty change writes nothing: what is stored is durable already.
        if (!change.empty() && !appendChanges(log, lines, stored.changeBytes == 0)) return false;
        stored.changeBytes = logBytes;
        stored.changesEndInLine = true;
        stored.offers = std::move(after);
        return true;
    }
    json::Value list = json::Value::array();
    for (const RecoveredOffer& offer : after) list.push_back(offer.toJSON());
    auto bytes = json::compact(list);
    if (!bytes) return false;
    if (!DurableIO::write(*bytes, file)) return false;
    stored.fileBytes = bytes->size();
    stored.offers = std::move(after);
    if (stored.changeBytes > 0 || !stored.changesEndInLine) {
        // Read again over the new file, the log would change nothing: a failure here costs only
        // a later fold.
        if (systemCalls().unlink(log.c_str()) == 0 || errno == ENOENT) {
            (void)DurableIO::syncDirectory(file.parent_path());
            stored.changeBytes = 0;
            stored.changesEndInLine = true;
        } else {
            stored.changeBytes = logBytes;
        }
    }
    return true;
}

// The offers of a long list as this process last read or wrote them, so that an offer on a full
// stack does not read and decode the whole list again: used while neither the file nor its log
// has changed on disk since. Guarded by `recoveryLock`.
struct CachedOffers {
    fs::path file;
    FileStamp offersStamp, logStamp;
    StoredOffers stored;
};

std::optional<CachedOffers>& cachedOffers() {
    static auto* const cache = new std::optional<CachedOffers>();  // for the process, like the lock
    return *cache;
}

// `readStored`, through the cache for a long list. `recoveryLock` held.
std::expected<StoredOffers, std::string> readStoredCached(const fs::path& file) {
    std::optional<CachedOffers>& cache = cachedOffers();
    const std::optional<FileStamp> offersStamp = FileStamp::of(file), logStamp = FileStamp::of(changesFile(file));
    if (cache && offersStamp && logStamp && cache->file == file && cache->offersStamp == *offersStamp &&
        cache->logStamp == *logStamp) {
        StoredOffers stored = std::move(cache->stored);
        cache.reset();
        return stored;
    }
    cache.reset();
    return readStored(file);
}

// Keeps `stored`, just saved, for the next offer when the list is long. `recoveryLock` held.
void keepInCache(const fs::path& file, StoredOffers stored) {
    const std::optional<FileStamp> offersStamp = FileStamp::of(file), logStamp = FileStamp::of(changesFile(file));
    if (!offersStamp || !logStamp || stored.fileBytes + stored.changeBytes <= wholeFileBytes) return;
    cachedOffers() = CachedOffers{file, *offersStamp, *logStamp, std::move(stored)};
}

}  // namespace

std::expected<std::vector<RecoveredOffer>, std::string> readOffers(const fs::path& file) {
    auto stored = readStored(file);
    if (!stored) return std::unexpected(stored.error());
    return std::move(stored->offers);
}

bool recoverOffer(const Item& item, const Uuid& eventID, const ReviewStackPlaces& places) {
    const std::optional<Item> filtered = CatchUpStackItem::safe(item);
    if (!filtered) return false;
    std::optional<Item> announced;
    {
        std::lock_guard guard(recoveryLock());
        auto index = CatchUpStackPersistence::reviewedIndex(places.journalOrShared());
        if (!index) return false;
        const CatchUpStackItem::ReviewedIndex& judged = **index;
        auto stored = readStoredCached(places.offersFile);
        if (!stored) return false;
        // The stored list is not used again unless saved: a failure reads the files afresh.
        std::vector<RecoveredOffer> offers = std::move(stored->offers);
        Change change;
        if (stored->checkedAgainst != *index) {
            std::erase_if(offers, [&](const RecoveredOffer& offer) {
                const bool reviewed = judged.reviewed(offer.item);
                if (reviewed) change.removed.push_back(offer.eventID);
                return reviewed;
            });
        }
        // A merged offer is checked again with the others next time.
        bool merged = false;
        if (!judged.reviewed(*filtered)) {
            auto found = std::find_if(offers.begin(), offers.end(), [&](const RecoveredOffer& offer) {
                return offer.eventID == eventID || CatchUpStackItem::sameOffer(offer.item, *filtered);
            });
            if (found != offers.end()) {
                Item joined = CatchUpStackItem::mergeOffer(found->item, *filtered);
                if (!(joined == found->item)) {
                    found->item = std::move(joined);
                    change.put = *found;
                    merged = true;
                }
                announced = found->item;
            } else {
                // A full file makes room: the stack keeps no more cards than this either, and an
                // offer refused here would be retried for ever.
                if (offers.size() >= offerBound) {
                    const auto leaving = std::ptrdiff_t(offers.size() - offerBound + 1);
                    for (auto gone = offers.begin(); gone != offers.begin() + leaving; ++gone) change.removed.push_back(gone->eventID);
                    offers.erase(offers.begin(), offers.begin() + leaving);
                    givenWay().dropped(std::size_t(leaving), offerBound);
                }
                offers.push_back(RecoveredOffer{eventID, *filtered});
                change.put = offers.back();
                announced = *filtered;
            }
            if (!markOffered(*announced, places)) return false;
        }
        givenWay().holds(offers.size(), offerBound);
        if (!saveOffers(*stored, std::move(offers), change, places.offersFile)) return false;
        stored->checkedAgainst = merged ? nullptr : *index;
        keepInCache(places.offersFile, std::move(*stored));
    }
    if (announced) observers().post(*announced);
    return true;
}

bool applyJournalOffer(const Uuid& id, std::string_view payload, const ReviewStackPlaces& places) {
    auto parsed = json::parse(payload);
    std::optional<Item> item;
    if (parsed) {
        if (auto decoded = Item::fromJSON(*parsed)) item = std::move(*decoded);
    }
    if (!item || !CatchUpStackItem::safe(*item)) {
        // Never decodes or never passes the allow-list: set aside rather than retried for ever.
        places.journalOrShared().recordPermanentFailure(id, PersistenceJournal::ApplyFailureReason::invalidReference);
        return false;
    }
    return recoverOffer(*item, id, places);
}

std::uint64_t observe(std::function<void(const Item&)> observer) { return observers().add(std::move(observer)); }
void removeObserver(std::uint64_t token) { observers().remove(token); }

}  // namespace burlix::RecoveredReviewOffers
