#include "Burlix/review/CatchUpStackItem.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "Burlix/review/ReviewRecordReader.h"
#include "Burlix/review/VerdictLog.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"

namespace burlix::CatchUpStackItem {

namespace {

using Rule = ClipMetadataPrivacy::Rule;

double secondsBetween(Clock::Date a, Clock::Date b) {
    return std::abs(std::chrono::duration<double>(a - b).count());
}

template <typename T>
std::expected<T, json::DecodeError> failed(const ReviewRecordReader& reader) {
    return std::unexpected(*reader.error());
}

}  // namespace

// --- JSON -------------------------------------------------------------------------------------

json::Value MemberIdentity::toJSON() const {
    json::Value object = json::Value::object();
    object["detectedAt"] = referenceDateSeconds(detectedAt);
    if (model) object["model"] = *model;
    if (modelName) object["modelName"] = *modelName;
    if (detectionID) object["detectionID"] = detectionID->uuidString();
    if (detectedAtSeconds) object["detectedAtSeconds"] = *detectedAtSeconds;
    return object;
}

std::expected<MemberIdentity, json::DecodeError> MemberIdentity::fromJSON(const json::Value& value) {
    ReviewRecordReader reader(value);
    MemberIdentity identity;
    identity.detectedAt = reader.referenceDate("detectedAt");
    identity.model = reader.optionalString("model");
    identity.modelName = reader.optionalString("modelName");
    identity.detectionID = reader.optionalUuid("detectionID");
    identity.detectedAtSeconds = reader.optionalDouble("detectedAtSeconds");
    if (!reader.ok()) return failed<MemberIdentity>(reader);
    return identity;
}

json::Value Item::toJSON() const {
    json::Value object = json::Value::object();
    object["sound"] = sound;
    object["detectedAt"] = referenceDateSeconds(detectedAt);
    if (confidence) object["confidence"] = json::floatValue(*confidence);
    json::Value buttonList = json::Value::array();
    for (DetectionVerdict button : buttons) buttonList.push_back(std::string(rawValue(button)));
    object["buttons"] = std::move(buttonList);
    if (note) object["note"] = *note;
    object["model"] = model;
    if (timing) object["timing"] = *timing;
    if (progress) object["progress"] = *progress;
    if (calls) object["calls"] = *calls;
    if (sequenceDetections) {
        json::Value times = json::Value::array();
        for (Clock::Date time : *sequenceDetections) times.push_back(referenceDateSeconds(time));
        object["sequenceDetections"] = std::move(times);
    }
    if (modelName) object["modelName"] = *modelName;
    if (detectionID) object["detectionID"] = detectionID->uuidString();
    if (detectedAtSeconds) object["detectedAtSeconds"] = *detectedAtSeconds;
    if (sequenceIdentities) {
        json::Value members = json::Value::array();
        for (const MemberIdentity& member : *sequenceIdentities) members.push_back(member.toJSON());
        object["sequenceIdentities"] = std::move(members);
    }
    if (idleSeconds) object["idleSeconds"] = *idleSeconds;
    return object;
}

std::expected<Item, json::DecodeError> Item::fromJSON(const json::Value& value) {
    ReviewRecordReader reader(value);
    Item item;
    item.sound = reader.string("sound");
    item.detectedAt = reader.referenceDate("detectedAt");
    item.confidence = reader.optionalFloat("confidence");
    if (const json::Value* buttons = reader.array("buttons", true)) {
        for (std::size_t index = 0; index < buttons->size() && reader.ok(); ++index) {
            auto button = decodeRawValue<DetectionVerdict>((*buttons)[index], "buttons[" + std::to_string(index) + "]");
            if (button) {
                item.buttons.push_back(*button);
            } else {
                reader.fail(button.error());
            }
        }
    }
    item.note = reader.optionalString("note");
    item.model = reader.string("model");
    item.timing = reader.optionalString("timing");
    item.progress = reader.optionalString("progress");
    item.calls = reader.optionalInt("calls");
    if (const json::Value* times = reader.array("sequenceDetections", false)) {
        std::vector<Clock::Date> dates;
        for (const json::Value& time : *times) {
            auto date = referenceDateValue(time);
            if (!date) {
                reader.fail(json::DecodeError{"sequenceDetections", "expected a date"});
                break;
            }
            dates.push_back(*date);
        }
        item.sequenceDetections = std::move(dates);
    }
    item.modelName = reader.optionalString("modelName");
    item.detectionID = reader.optionalUuid("detectionID");
    item.detectedAtSeconds = reader.optionalDouble("detectedAtSeconds");
    if (const json::Value* members = reader.array("sequenceIdentities", false)) {
        std::vector<MemberIdentity> identities;
        for (const json::Value& member : *members) {
            auto identity = MemberIdentity::fromJSON(member);
            if (!identity) {
                reader.fail(identity.error().under("sequenceIdentities"));
                break;
            }
            identities.push_back(std::move(*identity));
        }
        item.sequenceIdentities = std::move(identities);
    }
    item.idleSeconds = reader.optionalDouble("idleSeconds");
    if (!reader.ok()) return failed<Item>(reader);
    return item;
}

std::optional<std::string> Item::encoded() const {
    auto text = json::compact(toJSON());
    if (!text) return std::nullopt;
    return std::move(*text);
}

json::Value Snapshot::toJSON() const {
    json::Value list = json::Value::array();
    for (const Item& item : items) list.push_back(item.toJSON());
    return json::Value{{"at", referenceDateSeconds(at)}, {"items", std::move(list)}};
}

std::expected<Snapshot, json::DecodeError> Snapshot::fromJSON(const json::Value& value) {
    ReviewRecordReader reader(value);
    Snapshot snapshot;
    snapshot.at = reader.referenceDate("at");
    if (const json::Value* items = reader.array("items", true)) {
        for (std::size_t index = 0; index < items->size(); ++index) {
            auto item = Item::fromJSON((*items)[index]);
            if (!item) {
                reader.fail(item.error().under("items[" + std::to_string(index) + "]"));
                break;
            }
            snapshot.items.push_back(std::move(*item));
        }
    }
    if (!reader.ok()) return failed<Snapshot>(reader);
    return snapshot;
}

json::Value RecoveredOffer::toJSON() const {
    return json::Value{{"eventID", eventID.uuidString()}, {"item", item.toJSON()}};
}

std::expected<RecoveredOffer, json::DecodeError> RecoveredOffer::fromJSON(const json::Value& value) {
    ReviewRecordReader reader(value);
    RecoveredOffer offer;
    offer.eventID = reader.uuid("eventID");
    const json::Value* item = reader.object("item", true);
    if (!reader.ok()) return failed<RecoveredOffer>(reader);
    auto decoded = Item::fromJSON(*item);
    if (!decoded) return std::unexpected(decoded.error().under("item"));
    offer.item = std::move(*decoded);
    return offer;
}

// --- detections and review stamps -----------------------------------------------------------

std::vector<Clock::Date> detections(const Item& item) {
    std::vector<Clock::Date> times{item.detectedAt};
    if (!item.sequenceDetections) return times;
    for (Clock::Date time : *item.sequenceDetections) {
        const bool near = std::any_of(times.begin(), times.end(), [time](Clock::Date listed) {
            return secondsBetween(time, listed) < sameDetectionSeconds;
        });
        if (!near) times.push_back(time);
    }
    return times;
}

std::optional<std::int64_t> reviewStamp(double seconds) {
    const double product = seconds * 1000.0;
    if (!std::isfinite(product)) return std::nullopt;
    const double rounded = std::round(product);  // halves away from zero
    // 2^63 is the first double that does not fit.
    if (rounded >= 9223372036854775808.0 || rounded < -9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(rounded);
}

std::optional<std::int64_t> reviewStamp(Clock::Date date) { return reviewStamp(unixSeconds(date)); }

int richness(const Item& item) {
    int total = 0;
    if (item.calls) total += 4;
    if (item.sequenceIdentities) total += 4 * static_cast<int>(item.sequenceIdentities->size());
    if (item.sequenceDetections) total += 2 * static_cast<int>(item.sequenceDetections->size());
    if (item.timing) total += 1;
    if (item.progress) total += 1;
    return total;
}

MemberIdentity identity(const Item& item, Clock::Date time) {
    if (item.sequenceIdentities) {
        for (const MemberIdentity& member : *item.sequenceIdentities) {
            if (secondsBetween(member.detectedAt, time) < reviewMatchSeconds) return member;
        }
    }
    MemberIdentity made;
    made.detectedAt = time;
    made.model = item.model;
    if (time == item.detectedAt) {
        made.modelName = item.modelName;
        made.detectionID = item.detectionID;
        made.detectedAtSeconds = item.detectedAtSeconds.value_or(unixSeconds(time));
    } else {
        made.detectedAtSeconds = unixSeconds(time);
    }
    return made;
}

namespace {

// `identity(item, time).detectionID`, without copying the member's names.
std::optional<Uuid> detectionIDAt(const Item& item, Clock::Date time) {
    if (item.sequenceIdentities) {
        for (const MemberIdentity& member : *item.sequenceIdentities) {
            if (secondsBetween(member.detectedAt, time) < reviewMatchSeconds) return member.detectionID;
        }
    }
    return time == item.detectedAt ? item.detectionID : std::nullopt;
}

}  // namespace

bool isReviewed(const Item& item, const std::vector<VerdictRecord>& records,
                const std::vector<PendingVerdictsStore::Operation>& operations) {
    return ReviewedIndex(records, operations).reviewed(item);
}

ReviewedIndex::ReviewedIndex(const std::vector<VerdictRecord>& records,
                             const std::vector<PendingVerdictsStore::Operation>& operations) {
    for (const VerdictRecord& record : records) add(record.sound, record.detectionID, record.detectedAt);
    for (const auto& operation : operations) add(operation.sound, operation.detectionID, operation.detectedAt);
    for (auto& [sound, identifiers] : identifiers_) std::ranges::sort(identifiers);
    for (auto& [sound, times] : times_) std::ranges::sort(times);
}

void ReviewedIndex::add(const std::string& sound, const std::optional<Uuid>& detectionID, Clock::Date detectedAt) {
    if (detectionID) identifiers_[sound].push_back(*detectionID);
    times_[sound].push_back(detectedAt);  // an identified record matches an unidentified detection by time
}

bool ReviewedIndex::reviewed(const Item& item) const {
    // Every record is indexed by time: a sound without times has no record at all. Each stored
    // offer is checked on every new one, and most sounds of a day without verdicts end here.
    const auto times = times_.find(item.sound);
    if (times == times_.end()) return false;
    const auto identifiers = identifiers_.find(item.sound);
    // Wider than the match, so that the comparison below alone decides at its edge.
    const auto slack = std::chrono::duration_cast<Clock::Date::duration>(std::chrono::duration<double>(2 * reviewMatchSeconds));
    for (Clock::Date time : detections(item)) {
        if (const std::optional<Uuid> detectionID = detectionIDAt(item, time)) {
            if (identifiers == identifiers_.end() || !std::ranges::binary_search(identifiers->second, *detectionID)) {
                return false;
            }
            continue;
        }
        const std::vector<Clock::Date>& sorted = times->second;
        bool near = false;
        for (auto at = std::ranges::lower_bound(sorted, time - slack); at != sorted.end() && *at <= time + slack; ++at) {
            if (secondsBetween(*at, time) < reviewMatchSeconds) {
                near = true;
                break;
            }
        }
        if (!near) return false;
    }
    return true;
}

// --- privacy --------------------------------------------------------------------------------

bool NameChecks::sound(const std::string& name) {
    auto found = sounds_.find(name);
    if (found == sounds_.end()) found = sounds_.emplace(name, ClipMetadataPrivacy::isSound(name)).first;
    return found->second;
}

bool NameChecks::model(const std::string& name) {
    auto found = models_.find(name);
    if (found == models_.end()) found = models_.emplace(name, ClipMetadataPrivacy::allows(name, Rule::model)).first;
    return found->second;
}

std::optional<Item> safe(const Item& item) {
    NameChecks checks;
    return safe(item, checks);
}

std::optional<Item> safe(const Item& item, NameChecks& checks) {
    if (!checks.sound(item.sound) || !checks.model(item.model)) return std::nullopt;
    auto allowed = [&checks](const std::optional<std::string>& name) { return name && checks.model(*name); };
    Item stripped = item;
    stripped.note.reset();
    stripped.timing.reset();
    stripped.progress.reset();
    if (!allowed(stripped.modelName)) stripped.modelName.reset();
    if (stripped.sequenceIdentities) {
        for (MemberIdentity& member : *stripped.sequenceIdentities) {
            if (!allowed(member.model)) member.model.reset();
            if (!allowed(member.modelName)) member.modelName.reset();
        }
    }
    return stripped;
}

std::expected<std::vector<Item>, RestorationError> sanitizedItems(const std::vector<Item>& items) {
    std::vector<Item> result;
    result.reserve(items.size());
    NameChecks checks;
    for (const Item& item : items) {
        auto made = safe(item, checks);
        if (!made) return std::unexpected(RestorationError::unsupportedState);
        result.push_back(std::move(*made));
    }
    return result;
}

std::vector<Item> safeItems(const std::vector<Item>& items, std::size_t& dropped) {
    std::vector<Item> result;
    result.reserve(items.size());
    NameChecks checks;
    for (const Item& item : items) {
        if (auto made = safe(item, checks)) {
            result.push_back(std::move(*made));
        } else {
            ++dropped;
        }
    }
    return result;
}

// --- matching and merging -------------------------------------------------------------------

namespace {

bool withinSameOfferTime(Clock::Date a, Clock::Date b) {
    // In whole microseconds, so that 0.05 s apart is exactly 0.05 s.
    const auto apart = std::chrono::abs(std::chrono::duration_cast<std::chrono::microseconds>(a - b));
    return apart <= std::chrono::microseconds(50'000);
}

}  // namespace

bool sameOffer(const Item& first, const Item& second) {
    if (first.sound != second.sound) return false;
    // A card is matched against every card and recent offer: the usual card, one detection, is
    // compared without building the lists of a sequence.
    if (!first.sequenceDetections && !second.sequenceDetections) {
        const std::optional<Uuid> firstID = detectionIDAt(first, first.detectedAt);
        const std::optional<Uuid> secondID = detectionIDAt(second, second.detectedAt);
        if (firstID && secondID) return *firstID == *secondID;
        return withinSameOfferTime(first.detectedAt, second.detectedAt);
    }
    const std::vector<Clock::Date> firstTimes = detections(first);
    const std::vector<Clock::Date> secondTimes = detections(second);
    auto identifiers = [](const Item& item, const std::vector<Clock::Date>& times) {
        std::vector<Uuid> found;
        for (Clock::Date time : times) {
            if (auto id = detectionIDAt(item, time)) found.push_back(*id);
        }
        return found;
    };
    const std::vector<Uuid> firstIDs = identifiers(first, firstTimes);
    const std::vector<Uuid> secondIDs = identifiers(second, secondTimes);
    if (!firstIDs.empty() && !secondIDs.empty()) {
        return std::any_of(firstIDs.begin(), firstIDs.end(), [&](const Uuid& id) {
            return std::find(secondIDs.begin(), secondIDs.end(), id) != secondIDs.end();
        });
    }
    for (Clock::Date a : firstTimes) {
        for (Clock::Date b : secondTimes) {
            if (withinSameOfferTime(a, b)) return true;
        }
    }
    return false;
}

Item mergeOffer(const Item& existing, const Item& incoming) {
    const bool incomingRicher = richness(incoming) > richness(existing);
    Item merged = incomingRicher ? incoming : existing;
    const Item& other = incomingRicher ? existing : incoming;
    if (!merged.note) merged.note = other.note;
    if (!merged.timing) merged.timing = other.timing;
    if (!merged.progress) merged.progress = other.progress;
    if (!merged.calls) merged.calls = other.calls;
    if (!merged.sequenceDetections) merged.sequenceDetections = other.sequenceDetections;
    if (!merged.sequenceIdentities) merged.sequenceIdentities = other.sequenceIdentities;
    if (!merged.modelName) merged.modelName = other.modelName;
    if (!merged.idleSeconds) merged.idleSeconds = other.idleSeconds;
    return merged;
}

bool sameDetection(const Item& first, const Item& second) {
    return first.detectionID == second.detectionID && first.detectedAt == second.detectedAt &&
           first.sound == second.sound && first.model == second.model;
}

std::optional<std::size_t> matchingItemIndex(const std::vector<Item>& items, const std::string& sound, Clock::Date near) {
    std::optional<std::size_t> best;
    std::chrono::microseconds bestDistance{};
    for (std::size_t index = 0; index < items.size(); ++index) {
        const Item& item = items[index];
        if (item.sound != sound) continue;
        auto distanceTo = [near](Clock::Date time) {
            return std::chrono::abs(std::chrono::duration_cast<std::chrono::microseconds>(time - near));
        };
        std::chrono::microseconds distance = distanceTo(item.detectedAt);
        if (item.sequenceDetections) {
            for (Clock::Date time : *item.sequenceDetections) distance = std::min(distance, distanceTo(time));
        }
        if (distance > std::chrono::microseconds(50'000)) continue;
        if (!best || distance < bestDistance) {
            best = index;
            bestDistance = distance;
        }
    }
    return best;
}

}  // namespace burlix::CatchUpStackItem
