#pragma once
// CatchUpStackItem: the records of the catch-up review stack (one card, the identity of one
// detection in it, the stored stack, an offer kept until reviewed) and the pure rules over them:
// the detections of a card, review stamps, the review check against durable verdicts, the
// privacy filter that every item passes before it leaves memory, and the matching and merging of
// offers.
//
// JSON: every record is an object with exactly its keys; optional fields are left out when
// absent; timestamps are seconds since 2001-01-01; a missing required key or a wrong type makes
// the record unreadable; unknown keys are ignored. Pure functions: any thread (the allow-list
// aside, which guards itself).
#include <cstdint>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Burlix/clips/DetectionVerdict.h"
#include "Burlix/review/PendingVerdictsStore.h"
#include "Platform/Clock.h"
#include "Platform/Json.h"
#include "Platform/Uuid.h"

namespace burlix {

struct VerdictRecord;

namespace CatchUpStackItem {

// The identity of one detection inside a card.
struct MemberIdentity {
    Clock::Date detectedAt{};
    std::optional<std::string> model;
    std::optional<std::string> modelName;
    std::optional<Uuid> detectionID;
    std::optional<double> detectedAtSeconds;  // seconds since 1970

    json::Value toJSON() const;
    static std::expected<MemberIdentity, json::DecodeError> fromJSON(const json::Value& value);
    friend bool operator==(const MemberIdentity&, const MemberIdentity&) = default;
};

// One card, or one offer that may become a card.
struct Item {
    std::string sound;
    Clock::Date detectedAt{};
    std::optional<float> confidence;
    std::vector<DetectionVerdict> buttons;  // in display order
    std::optional<std::string> note;
    std::string model;
    std::optional<std::string> timing;
    std::optional<std::string> progress;
    std::optional<std::int64_t> calls;
    std::optional<std::vector<Clock::Date>> sequenceDetections;
    std::optional<std::string> modelName;
    std::optional<Uuid> detectionID;
    std::optional<double> detectedAtSeconds;  // seconds since 1970, as recorded
    std::optional<std::vector<MemberIdentity>> sequenceIdentities;
    std::optional<double> idleSeconds;

    json::Value toJSON() const;
    static std::expected<Item, json::DecodeError> fromJSON(const json::Value& value);
    // The compact JSON text; none when a number is not finite (a confidence of NaN, say).
    std::optional<std::string> encoded() const;
    friend bool operator==(const Item&, const Item&) = default;
};

// The stored stack: when it was saved and its cards in display order.
struct Snapshot {
    Clock::Date at{};
    std::vector<Item> items;

    json::Value toJSON() const;
    static std::expected<Snapshot, json::DecodeError> fromJSON(const json::Value& value);
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// An offer kept on disk until it is reviewed, under the journal intent that carried it.
struct RecoveredOffer {
    Uuid eventID{{}};
    Item item;

    json::Value toJSON() const;
    static std::expected<RecoveredOffer, json::DecodeError> fromJSON(const json::Value& value);
    friend bool operator==(const RecoveredOffer&, const RecoveredOffer&) = default;
};

// The stack's one error: stored data holds an item the privacy filter rejects, or a journalled
// stack payload is not a snapshot.
enum class RestorationError { unsupportedState };

// Largest distance, in seconds, at which two detection times are one detection of a card or one
// offer (0.05 s itself matches), and at which a review matches a detection (strictly less).
inline constexpr double sameDetectionSeconds = 0.05;
inline constexpr double reviewMatchSeconds = 0.003;

// The detection times: `detectedAt`, then each of `sequenceDetections` lying at least 0.05 s
// from every time already listed. Never empty.
std::vector<Clock::Date> detections(const Item& item);
// Whole milliseconds since 1970, halves away from zero; none when not finite or out of range.
std::optional<std::int64_t> reviewStamp(Clock::Date date);
std::optional<std::int64_t> reviewStamp(double unixSeconds);
// 4 for `calls`, 4 per member identity, 2 per sequence detection, 1 each for timing and progress.
int richness(const Item& item);

// The identity of the detection at `time`: the first member within 3 ms unchanged, else one made
// from the item (with its model name, identifier and exact seconds only at its own `detectedAt`).
MemberIdentity identity(const Item& item, Clock::Date time);
// True when every detection of the item has a verdict record or a pending operation (a logged
// skip counts): by identifier when the identity has one, else by time within 3 ms.
bool isReviewed(const Item& item, const std::vector<VerdictRecord>& records,
                const std::vector<PendingVerdictsStore::Operation>& operations);
// The verdict records and pending operations by what `isReviewed` matches them on (sound and
// identifier, sound and time), so that checking many items against them costs a lookup per
// detection rather than a pass over all of them.
class ReviewedIndex {
public:
    ReviewedIndex(const std::vector<VerdictRecord>& records, const std::vector<PendingVerdictsStore::Operation>& operations);
    // `isReviewed` of the item against the records and operations indexed.
    bool reviewed(const Item& item) const;

private:
    void add(const std::string& sound, const std::optional<Uuid>& detectionID, Clock::Date detectedAt);
    std::map<std::string, std::vector<Uuid>, std::less<>> identifiers_;   // by sound, sorted
    std::map<std::string, std::vector<Clock::Date>, std::less<>> times_;  // by sound, sorted
};

// The allow-list's answers for the names met in one pass over many items (a stack, a file), so
// that each distinct name is checked once per pass. A value for one pass; not shared.
class NameChecks {
public:
    bool sound(const std::string& name);
    bool model(const std::string& name);

private:
    std::map<std::string, bool, std::less<>> sounds_;
    std::map<std::string, bool, std::less<>> models_;
};

// The item stripped to what may be stored (no note, timing or progress; model names only where
// the model rule allows them); none when its sound or model may not be stored at all.
std::optional<Item> safe(const Item& item);
std::optional<Item> safe(const Item& item, NameChecks& checks);
// Every item made safe, in order; fails when any cannot be.
std::expected<std::vector<Item>, RestorationError> sanitizedItems(const std::vector<Item>& items);
// Every item made safe, in order, leaving out those that cannot be; `dropped` counts them.
std::vector<Item> safeItems(const std::vector<Item>& items, std::size_t& dropped);

// Same sound and: a shared detection identifier when both have any, else two detection times at
// most 0.05 s apart.
bool sameOffer(const Item& first, const Item& second);
// The richer item (ties keep `existing`) with the optional fields it lacks taken from the other.
Item mergeOffer(const Item& existing, const Item& incoming);
// Equal identifier (both absent or equal), `detectedAt`, sound and model.
bool sameDetection(const Item& first, const Item& second);
// The index of the item of `sound` whose detection times come closest to `near`, within 0.05 s;
// the earlier index on ties; none without a candidate.
std::optional<std::size_t> matchingItemIndex(const std::vector<Item>& items, const std::string& sound,
                                             Clock::Date near);

}  // namespace CatchUpStackItem

}  // namespace burlix
