// The journal's value types: raw values, errors, kinds and the journal order.
#include <algorithm>
#include <array>

#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/persistence/PersistenceJournalState.h"

namespace burlix {

namespace {

using Reason = PersistenceJournal::ApplyFailureReason;
using Intent = PersistenceJournal::Intent;

constexpr std::array kReasons{Reason::invalidReference, Reason::missingDay,         Reason::referenceUnresolved,
                              Reason::ambiguousReference, Reason::indexCapacity,    Reason::destinationFailed,
                              Reason::metadataConflict};

// The journal order over intents or pointers to them. Ties of order and date fall to the
// upper-case id text; `uuidString` is upper case, and for canonical texts comparing the bytes
// gives the same result.
const Intent& intentOf(const Intent& intent) { return intent; }
const Intent& intentOf(const IntentPtr& intent) { return *intent; }

template <class Item>
bool byDate(const Item& left, const Item& right) {
    const Intent& a = intentOf(left);
    const Intent& b = intentOf(right);
    if (a.at != b.at) return a.at < b.at;
    if (a.id == b.id) return false;
    return a.id.uuidString() < b.id.uuidString();
}

template <class Item>
bool byOrder(const Item& left, const Item& right) {
    const Intent& a = intentOf(left);
    const Intent& b = intentOf(right);
    if (*a.order != *b.order) return *a.order < *b.order;
    return byDate(left, right);
}

template <class Item>
void sortItems(std::vector<Item>& items) {
    auto firstUnordered = std::stable_partition(items.begin(), items.end(),
                                                [](const Item& item) { return intentOf(item).order.has_value(); });
    std::sort(items.begin(), firstUnordered, byOrder<Item>);
    std::sort(firstUnordered, items.end(), byDate<Item>);
    // Between the two runs only dates (then ids) can be compared. The first run is sorted by
    // order, not by date, so this is a plain merge of the two heads, not std::merge (whose
    // inputs must both be sorted by the comparison it is given).
    std::vector<Item> merged;
    merged.reserve(items.size());
    auto ordered = items.begin();
    auto unordered = firstUnordered;
    while (ordered != firstUnordered || unordered != items.end()) {
        const bool takeUnordered =
            ordered == firstUnordered || (unordered != items.end() && byDate(*unordered, *ordered));
        merged.push_back(std::move(takeUnordered ? *unordered++ : *ordered++));
    }
    items = std::move(merged);
}

}  // namespace

std::string_view rawValue(PersistenceJournal::ApplyFailureReason reason) {
    switch (reason) {
        case Reason::invalidReference: return "invalid-reference";
        case Reason::missingDay: return "missing-day";
        case Reason::referenceUnresolved: return "reference-unresolved";
        case Reason::ambiguousReference: return "ambiguous-reference";
        case Reason::indexCapacity: return "index-capacity";
        case Reason::destinationFailed: return "destination-failed";
        case Reason::metadataConflict: return "metadata-conflict";
    }
    return "destination-failed";
}

template <>
std::span<const PersistenceJournal::ApplyFailureReason> allCases<PersistenceJournal::ApplyFailureReason>() {
    return kReasons;
}

template <>
std::optional<PersistenceJournal::ApplyFailureReason> fromRawValue<PersistenceJournal::ApplyFailureReason>(
    std::string_view text) {
    return findRawValue<PersistenceJournal::ApplyFailureReason>(text);
}

std::string_view rawValue(PersistenceJournal::Failure failure) {
    switch (failure) {
        case PersistenceJournal::Failure::unavailable: return "unavailable";
        case PersistenceJournal::Failure::corrupt: return "corrupt";
        case PersistenceJournal::Failure::capacity: return "capacity";
        case PersistenceJournal::Failure::invalidKind: return "invalidKind";
    }
    return "unavailable";
}

bool PersistenceJournal::Error::isCorruption() const {
    return kind == Kind::decoding || (kind == Kind::failure && failure == Failure::corrupt);
}

std::string PersistenceJournal::Error::describe() const {
    switch (kind) {
        case Kind::failure: return std::string(rawValue(failure));
        case Kind::posix: return posix.describe();
        case Kind::decoding: return "undecodable record: " + message;
        case Kind::encoding: return "unencodable record: " + message;
    }
    return {};
}

bool PersistenceJournal::isValidKind(std::string_view kind) {
    if (kind.empty()) return false;
    return std::all_of(kind.begin(), kind.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

void sortInJournalOrder(std::vector<PersistenceJournal::Intent>& intents) { sortItems(intents); }

std::vector<IntentPtr> inJournalOrder(const IntentTable& table) {
    std::vector<IntentPtr> items;
    items.reserve(table.size());
    for (const auto& [id, intent] : table) items.push_back(intent);
    sortItems(items);
    return items;
}

}  // namespace burlix
