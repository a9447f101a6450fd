#include "Burlix/review/RecoveredReviewOffers.h"

#include <algorithm>
#include <cstddef>
#include <set>

#include <nlohmann/json.hpp>

#include "Burlix/persistence/DurableIO.h"
#include "Burlix/persistence/HistoryPersistence.h"
#include "Burlix/persistence/PersistenceJournal.h"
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
        auto stored = DurableIO::readIfPresent(file);
        if (!stored) return false;
        if (*stored) {
            auto parsed = json::parse(**stored);
            if (!parsed) return false;
            auto receipt = HistoryPersistence::Receipt<CaptureTicket::JournalCard>::fromJSON(*parsed);
            if (!receipt) return false;
            if (receipt->value.offered) continue;
        }
        CaptureTicket::JournalCard card;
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

std::expected<std::vector<RecoveredOffer>, std::string> readOffers(const fs::path& file) {
    auto bytes = CatchUpStackPersistence::readCapped(file);
    if (!bytes && bytes.error() != PosixError{EFBIG}) return std::unexpected("offers file: " + bytes.error().describe());
    if (!bytes) {
        CatchUpStackPersistence::setAside(file, "recovered-review-offers.json");
        return std::vector<RecoveredOffer>{};
    }
    if (!*bytes) return std::vector<RecoveredOffer>{};
    std::size_t dropped = 0;
    auto offers = decodedRecoveredOffers(**bytes, dropped);
    if (!offers) {
        CatchUpStackPersistence::setAside(file, "recovered-review-offers.json");
        return std::vector<RecoveredOffer>{};
    }
    if (dropped > 0) Log::line("review-offers-dropped", {{"count", dropped}});
    return std::move(*offers);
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
        auto offers = readOffers(places.offersFile);
        if (!offers) return false;
        std::erase_if(*offers, [&](const RecoveredOffer& offer) {
            return CatchUpStackItem::isReviewed(offer.item, *records, operations);
        });
        if (!CatchUpStackItem::isReviewed(*filtered, *records, operations)) {
            auto found = std::find_if(offers->begin(), offers->end(), [&](const RecoveredOffer& offer) {
                return offer.eventID == eventID || CatchUpStackItem::sameOffer(offer.item, *filtered);
            });
            if (found != offers->end()) {
                found->item = CatchUpStackItem::mergeOffer(found->item, *filtered);
                announced = found->item;
            } else {
                // A full file makes room: the stack keeps no more cards than this either, and an
                // offer refused here would be retried for ever.
                if (offers->size() >= maximumOffers) {
                    offers->erase(offers->begin(), offers->begin() + std::ptrdiff_t(offers->size() - maximumOffers + 1));
                }
                offers->push_back(RecoveredOffer{eventID, *filtered});
                announced = *filtered;
            }
            if (!markOffered(*announced, places)) return false;
        }
        json::Value list = json::Value::array();
        for (const RecoveredOffer& offer : *offers) list.push_back(offer.toJSON());
        auto bytes = json::compact(list);
        if (!bytes) return false;
        if (!DurableIO::write(*bytes, places.offersFile)) return false;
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
