#include "Burlix/review/RecoveredReviewOffers.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <set>

#include <nlohmann/json.hpp>

#include "Burlix/persistence/DurableIO.h"
#include "Burlix/persistence/HistoryPersistence.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/persistence/PrivatePersistenceDirectory.h"
#include "Burlix/persistence/StrictJSON.h"
#include "Burlix/review/CaptureTicket.h"
#include "Burlix/review/MainActorObservers.h"
#include "Burlix/review/VerdictLog.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "Platform/Log.h"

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
        const Uuid intent = Uuid::random();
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
};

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
    if (stored.offers.size() > maximumOffers) {
        stored.offers.erase(stored.offers.begin(), stored.offers.begin() + std::ptrdiff_t(stored.offers.size() - maximumOffers));
    }
    if (dropped > 0) Log::line("review-offers-dropped", {{"count", dropped}});
    return stored;
}

// The lines that turn `before` into `after`: removals first (the offers that gave way, those
// reviewed), then the offers added or changed.
std::string changeLines(const std::vector<RecoveredOffer>& before, const std::vector<RecoveredOffer>& after) {
    auto find = [](const std::vector<RecoveredOffer>& list, const Uuid& id) {
        return std::find_if(list.begin(), list.end(), [&](const RecoveredOffer& offer) { return offer.eventID == id; });
    };
    std::string lines;
    for (const RecoveredOffer& old : before) {
        if (find(after, old.eventID) != after.end()) continue;
        lines += json::compact(json::Value{{"remove", old.eventID.uuidString()}}).value_or(std::string());
        lines.push_back('\n');
    }
    for (const RecoveredOffer& now : after) {
        auto old = find(before, now.eventID);
        if (old != before.end() && *old == now) continue;
        auto line = json::compact(json::Value{{"put", now.toJSON()}});
        if (!line) return {};
        lines += *line;
        lines.push_back('\n');
    }
    return lines;
}

// Appends `lines` to the change log durably.
bool appendChanges(const fs::path& log, std::string_view lines, bool created) {
    auto fd = PrivatePersistenceDirectory::openFile(log, O_WRONLY | O_APPEND | O_CREAT);
    if (!fd) return false;
    if (!DurableIO::writeAll(lines, fd->get()) || !DurableIO::syncData(fd->get())) return false;
    return !created || DurableIO::syncDirectory(log.parent_path()).has_value();
}

// Saves `after`, which `stored` became: the change lines appended, or the whole list written and
// the log removed once the log would be as large as the file.
bool saveOffers(const StoredOffers& stored, const std::vector<RecoveredOffer>& after, const fs::path& file) {
    if (stored.offers == after && stored.changeBytes == 0 && stored.fileBytes > 0) return true;
    std::string lines = changeLines(stored.offers, after);
    if (lines.empty() && stored.offers != after) return false;
    if (!stored.changesEndInLine) lines.insert(lines.begin(), '\n');
    const std::size_t logBytes = stored.changeBytes + lines.size();
    const bool small = stored.fileBytes + logBytes <= wholeFileBytes;
    const fs::path log = changesFile(file);
    if (!small && logBytes < stored.fileBytes) {
        if (stored.offers == after) return true;  // nothing changed, and what is stored is durable
        return appendChanges(log, lines, stored.changeBytes == 0);
    }
    json::Value list = json::Value::array();
    for (const RecoveredOffer& offer : after) list.push_back(offer.toJSON());
    auto bytes = json::compact(list);
    if (!bytes) return false;
    if (!DurableIO::write(*bytes, file)) return false;
    if (stored.changeBytes > 0 || !stored.changesEndInLine) {
        // Read again over the new file, the log would change nothing: a failure here costs only
        // a later fold.
        if (systemCalls().unlink(log.c_str()) == 0) (void)DurableIO::syncDirectory(file.parent_path());
    }
    return true;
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
        auto records = CatchUpStackPersistence::reviewRecords(places.journalOrShared());
        if (!records) return false;
        const std::vector<PendingVerdictsStore::Operation> operations =
            CatchUpStackPersistence::pendingVerdicts(places.journalOrShared());
        auto stored = readStored(places.offersFile);
        if (!stored) return false;
        std::vector<RecoveredOffer> offers = stored->offers;
        std::erase_if(offers, [&](const RecoveredOffer& offer) {
            return CatchUpStackItem::isReviewed(offer.item, *records, operations);
        });
        if (!CatchUpStackItem::isReviewed(*filtered, *records, operations)) {
            auto found = std::find_if(offers.begin(), offers.end(), [&](const RecoveredOffer& offer) {
                return offer.eventID == eventID || CatchUpStackItem::sameOffer(offer.item, *filtered);
            });
            if (found != offers.end()) {
                found->item = CatchUpStackItem::mergeOffer(found->item, *filtered);
                announced = found->item;
            } else {
                // A full file makes room: the stack keeps no more cards than this either, and an
                // offer refused here would be retried for ever.
                if (offers.size() >= maximumOffers) {
                    offers.erase(offers.begin(), offers.begin() + std::ptrdiff_t(offers.size() - maximumOffers + 1));
                }
                offers.push_back(RecoveredOffer{eventID, *filtered});
                announced = *filtered;
            }
            if (!markOffered(*announced, places)) return false;
        }
        if (!saveOffers(*stored, offers, places.offersFile)) return false;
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
