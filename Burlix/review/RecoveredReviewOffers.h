#pragma once
// RecoveredReviewOffers: the journal's side of the promise that a journalled offer reaches the
// stack even when the program dies before the card is shown. The "review-offer" handler keeps
// every unreviewed offer in "recovered-review-offers.json" (at most as many as the stack holds
// cards, in the order first stored, merged per detection; the oldest give way), marks the offer's detections as offered in their card states
// (journal kind "card-state"), and announces the offer to the stack on the main actor
// ("BurlixRecoveredReviewOffer").
//
// Saving costs what changed, not the whole list: while the list is small (all of it at most
// `wholeFileBytes`) the file is replaced whole; beyond that each change is appended, durably, as
// one line to the change log beside it ("recovered-review-offers.changes.ndjson": {"put": a
// RecoveredOffer} or {"remove": its event UUID text}), and once the log has grown as large as the
// file the whole list replaces the file and the log is removed. Readers take the file, then the
// log's lines in order. A put replaces the offer of its event in place or adds it at the end; the
// offers that give way are removed by lines of their own before it: so a log read again over the
// file it was folded into (a crash between the two steps) changes nothing.
//
// A file or log over 16 MiB, or a file that does not decode, is moved aside and the list starts
// without it; a log line that does not decode (the torn end of a write a crash cut short) is
// skipped with one log line; an item the privacy filter rejects is dropped with one log line. Runs on the journal's apply
// queues, never on the main thread; `recoveryLock` makes every run one critical section.
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "Burlix/review/CatchUpStackItem.h"
#include "Burlix/review/CatchUpStackPersistence.h"
#include "Platform/Uuid.h"

namespace burlix::RecoveredReviewOffers {

inline constexpr std::string_view journalKind = "review-offer";
inline constexpr std::string_view recoveredOfferDidPersist = "BurlixRecoveredReviewOffer";
inline constexpr std::size_t maximumOffers = CatchUpStackPersistence::maximumCards;
// The most offers the file keeps: `maximumOffers`, smaller in tests that reach it. Offers that give
// way to newer ones are said in the log ("review-offers-given-way", once per episode of a full
// list, with a count). Read under `recoveryLock`.
inline std::size_t offerBound = maximumOffers;
// The size up to which the offers are always written whole, in bytes: a few dozen offers.
inline constexpr std::size_t wholeFileBytes = 8 * 1024;

// The change log of `offersFile`: its name without the extension, plus ".changes.ndjson".
std::filesystem::path changesFile(const std::filesystem::path& offersFile);

// The process-wide lock of the recovery step.
std::mutex& recoveryLock();

// The handler of "review-offer": decodes the item and recovers it. A payload that is no item, or
// an item the privacy filter rejects, is reported to the journal as a permanent failure.
bool applyJournalOffer(const Uuid& id, std::string_view payload, const ReviewStackPlaces& places);

// Keeps, merges or (when reviewed) drops the offer; true when settled, false to retry. Not on the
// main thread.
bool recoverOffer(const CatchUpStackItem::Item& item, const Uuid& eventID, const ReviewStackPlaces& places);

// The offers of the file's bytes, after the strict scan; items the privacy filter rejects are
// left out and counted in `dropped`.
std::expected<std::vector<CatchUpStackItem::RecoveredOffer>, CatchUpStackPersistence::ReadError> decodedRecoveredOffers(
    std::string_view bytes, std::size_t& dropped);

// The offers as the file and its change log hold them, damaged files set aside; fails only when
// one of them cannot be read.
std::expected<std::vector<CatchUpStackItem::RecoveredOffer>, std::string> readOffers(const std::filesystem::path& file);

// Main-actor observers of "BurlixRecoveredReviewOffer"; add and remove on the main actor.
std::uint64_t observe(std::function<void(const CatchUpStackItem::Item&)> observer);
void removeObserver(std::uint64_t token);

}  // namespace burlix::RecoveredReviewOffers
