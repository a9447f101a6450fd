// The "shadow-disagreement" handler: from a disagreement's intent to its clip's sidecar record,
// tag, comment, scoreboard and day-log attachments and review card, each step once per intent.
#include "Burlix/models/ShadowDisagreementJournal.h"

#include <cerrno>
#include <cmath>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "Burlix/clips/ClipComments.h"
#include "Burlix/clips/ClipFileLock.h"
#include "Burlix/clips/ClipIndex.h"
#include "Burlix/clips/ClipMetadataRecovery.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/models/ShadowDayAttachments.h"
#include "Burlix/persistence/HistoryPersistence.h"
#include "Burlix/persistence/JournalClipReference.h"
#include "Burlix/models/ScoreboardStore.h"
#include "Burlix/models/ShadowScoreboard.h"
#include "Burlix/persistence/SidecarStore.h"
#include "Burlix/review/CatchUpStackPersistence.h"
#include "Burlix/review/FalsePositiveLog.h"
#include "Burlix/review/RecoveredReviewOffers.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/ClipMetadataCoding.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "BurlixCore/support/FieldDecoder.h"
#include "Platform/Text.h"

namespace burlix::ShadowDisagreementJournal {

namespace {

namespace fs = std::filesystem;
using Outcome = ShadowPairing::Outcome;
namespace Privacy = ClipMetadataPrivacy;

std::expected<Clock::Date, json::DecodeError> referenceDate(const json::Value& object, std::string_view key) {
    auto seconds = json::requireDouble(object, key);
    if (!seconds) return std::unexpected(seconds.error());
    auto date = dateFromReferenceSeconds(*seconds);
    if (!date) return std::unexpected(json::DecodeError{std::string(key), "expected a date"});
    return *date;
}

std::expected<Outcome, json::DecodeError> outcomeOf(const json::Value& object) {
    auto text = json::requireString(object, "outcome");
    if (!text) return std::unexpected(text.error());
    auto outcome = fromRawValue<Outcome>(*text);
    if (!outcome) return std::unexpected(json::DecodeError{"outcome", "expected an outcome"});
    return *outcome;
}

// The step's answer for the clip at the place tried, or the error that fails the handler.
using StepResult = std::expected<bool, ClipFileError>;

// Runs `body` on the clip's present place under its folder's tag lock, following the clip's moves;
// none when the lock or the body failed, or the clip kept moving.
template <class Body>
std::optional<bool> atPresentPlace(const fs::path& clip, Body&& body) {
    const auto result = ClipFileLock::withCurrent(clip, std::forward<Body>(body));
    if (!result || !*result) return std::nullopt;
    return **result;
}

// The intent ids a sidecar lists as applied; anything else counts as none.
json::Value appliedEvents(const json::Value& sidecar) {
    if (!sidecar.is_object()) return json::Value::array();
    auto found = sidecar.find("journalShadowEvents");
    if (found == sidecar.end() || !found->is_array()) return json::Value::array();
    for (const json::Value& element : *found) {
        if (!element.is_string()) return json::Value::array();
    }
    return *found;
}

bool lists(const json::Value& events, const std::string& id) {
    for (const json::Value& element : events) {
        if (element.get<std::string>() == id) return true;
    }
    return false;
}

fs::path clipsRoot() { return clipsOverride.value_or(CaptureLayout::defaultClipsRoot()); }
fs::path stateFolder() { return stateOverride.value_or(HistoryPersistence::Folders::standard().journalState); }
fs::path daysFolder() { return daysOverride.value_or(HistoryPersistence::Folders::standard().shadows); }

}  // namespace

// --- the payload --------------------------------------------------------------------------------

json::Value Event::toJSON() const {
    json::Value value = json::Value::object();
    value["pairID"] = pairID;
    value["liveModel"] = liveModel;
    value["shadowModel"] = shadowModel;
    value["sound"] = sound;
    value["outcome"] = std::string(rawValue(outcome));
    value["when"] = referenceDateSeconds(when);
    value["uptime"] = uptime;
    value["confidence"] = json::floatValue(confidence);
    if (detectionID) value["detectionID"] = detectionID->uuidString();
    return value;
}

std::expected<Event, json::DecodeError> Event::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    Event event;
    event.pairID = take(json::requireString(value, "pairID"));
    event.liveModel = take(json::requireString(value, "liveModel"));
    event.shadowModel = take(json::requireString(value, "shadowModel"));
    event.sound = take(json::requireString(value, "sound"));
    event.outcome = take(outcomeOf(value));
    event.when = take(referenceDate(value, "when"));
    event.uptime = take(json::requireDouble(value, "uptime"));
    event.confidence = take(json::requireFloat(value, "confidence"));
    event.detectionID = take(ClipMetadataCoding::optionalUuid(value, "detectionID"));
    if (take.failed()) return std::unexpected(take.error());
    return event;
}

std::optional<std::string> Event::encoded() const {
    if (!std::isfinite(uptime) || !std::isfinite(confidence)) return std::nullopt;
    auto text = json::compact(toJSON());
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::optional<Event> Event::decode(std::string_view payload) {
    auto value = json::parse(payload);
    if (!value) return std::nullopt;
    auto event = fromJSON(*value);
    if (!event) return std::nullopt;
    return std::move(*event);
}

// --- what the clip is given ---------------------------------------------------------------------

json::Value shadowRecord(const Event& event) {
    const bool live = event.outcome == Outcome::liveOnly;
    const double confidence = static_cast<double>(event.confidence);
    const auto detector = [&](const char* role, const std::string& model, bool fired) {
        json::Value object = json::Value::object();
        object["role"] = role;
        object["model"] = model;
        object["flagged"] = fired ? json::Value(event.sound) : json::Value(nullptr);
        if (fired) object["confidence"] = confidence;
        return object;
    };
    json::Value record = json::Value::object();
    record["model"] = event.shadowModel;
    record["liveModel"] = event.liveModel;
    record["live"] = live;
    record["shadow"] = !live;
    record["outcome"] = std::string(rawValue(event.outcome));
    record["sound"] = event.sound;
    record["detectedAt"] = ClipMetadataCoding::dateValue(event.when);
    record["confidence"] = confidence;
    record["flaggedBy"] = live ? event.liveModel : event.shadowModel;
    record["missedBy"] = live ? event.shadowModel : event.liveModel;
    record["pair"] = event.liveModel + " \u2192 " + event.shadowModel;
    record["detectors"] = json::Value::array({detector("live", event.liveModel, live),
                                              detector("shadow", event.shadowModel, !live)});
    return record;
}

CatchUpStackItem::Item reviewItem(const Event& event) {
    CatchUpStackItem::Item item;
    item.sound = event.sound;
    item.detectedAt = event.when;
    item.confidence = event.confidence;
    if (event.sound == "horse_call") {
        item.buttons = {DetectionVerdict::truePositive, DetectionVerdict::missedDouble, DetectionVerdict::falseDouble,
                        DetectionVerdict::falsePositive, DetectionVerdict::unsure};
    } else {
        item.buttons = {DetectionVerdict::truePositive, DetectionVerdict::falsePositive, DetectionVerdict::unsure};
    }
    item.model = event.outcome == Outcome::liveOnly ? event.liveModel : event.shadowModel;
    item.detectionID = event.detectionID;
    item.detectedAtSeconds = unixSeconds(event.when);
    return item;
}

// --- the handler --------------------------------------------------------------------------------

bool apply(const Uuid& id, std::string_view payload, const Services& services) {
    // A payload that can never apply is set aside instead of being retried for ever.
    const auto refuse = [&] {
        if (services.journal != nullptr) {
            services.journal->recordPermanentFailure(id, PersistenceJournal::ApplyFailureReason::invalidReference);
        }
        return false;
    };
    const auto decoded = Event::decode(payload);
    if (!decoded) return refuse();
    const Event& event = *decoded;
    if (!Privacy::allows(event.pairID, Privacy::Rule::sha256) || !Privacy::allows(event.liveModel, Privacy::Rule::model) ||
        !Privacy::allows(event.shadowModel, Privacy::Rule::model) || !Privacy::allows(event.sound, Privacy::Rule::sound)) {
        return refuse();
    }
    if (event.outcome != Outcome::liveOnly && event.outcome != Outcome::shadowOnly) return refuse();
    if (!std::isfinite(event.uptime)) return refuse();

    // Until the clip is saved there is nothing to do but wait for the retry.
    FalsePositiveLog::ClipQuery query;
    query.sound = event.sound;
    query.detectedAt = event.when;
    query.clips = clipsRoot();
    query.detectionID = event.detectionID;
    const std::optional<fs::path> found = FalsePositiveLog::findClip(query);
    if (!found) return false;
    const fs::path clip = *found;
    const fs::path sidecar = CaptureLayout::metadataURL(clip);
    const std::string idText = id.uuidString();

    // Applied before: the sidecar lists the intent; what it says must be durable before the
    // later steps rely on it.
    const auto applied = atPresentPlace(clip, [&](const fs::path& place) -> StepResult {
        const fs::path placeSidecar = CaptureLayout::metadataURL(place);
        const auto object = FalsePositiveLog::readSidecarObject(placeSidecar);
        if (!lists(appliedEvents(object.value_or(json::Value())), idText)) return false;
        if (!SidecarStore::flush(placeSidecar)) return std::unexpected(ClipFileError::posix(EIO));
        return true;
    });
    if (!applied) return false;

    if (!*applied) {
        if (services.journal == nullptr) return false;
        const Uuid tagID = FinderTags::addIntentID(id, tagName);
        auto tagged = ClipMetadataRecovery::withCapacityRetry(
            [&] { return FinderTags::replayAdd(tagID, std::string(tagName), tagColor, clip, *services.journal); },
            [](const ClipFileError& error) { return FinderTags::isRecoveryCapacity(error); });
        if (!tagged || !*tagged) return false;

        const json::Value record = shadowRecord(event);
        const double when = unixSeconds(event.when);
        const auto written = atPresentPlace(clip, [&](const fs::path& place) -> StepResult {
            return SidecarStore::update(CaptureLayout::metadataURL(place), true, [&](json::Value& object) {
                const auto stored = object.find("journalShadowAt");
                const double storedAt = stored != object.end() && stored->is_number()
                                            ? stored->get<double>()
                                            : -std::numeric_limits<double>::infinity();
                // An older disagreement leaves the newer one in place but is still listed.
                if (when >= storedAt) {
                    object["shadow"] = record;
                    object["journalShadowAt"] = when;
                }
                json::Value events = appliedEvents(object);
                if (!lists(events, idText)) events.push_back(idText);
                object["journalShadowEvents"] = std::move(events);
            });
        });
        if (!written || !*written) return false;
    }

    // The Finder comment follows the sidecar; a comment that cannot be composed waits for the
    // next catch-up and never fails the disagreement.
    if (const auto object = FalsePositiveLog::readSidecarObject(sidecar)) {
        if (const auto comment = ClipComments::commentText(*object)) {
            const auto current = object->find("finderComment");
            if (current == object->end() || !current->is_string() || current->get<std::string>() != *comment) {
                ClipComments::write(*comment, clip, sidecar);
            }
        }
    }

    const fs::path state = stateFolder();
    if (services.scoreboards == nullptr ||
        !services.scoreboards->attachScoreboard(event.pairID, event.sound, event.outcome, clip, event.detectionID, id,
                                                state)) {
        return false;
    }

    const auto reference = JournalClipReference::identified(clip);
    if (!reference) return false;
    ShadowDay::Attachment attachment;
    attachment.eventID = id;
    attachment.model = event.shadowModel;
    attachment.sound = event.sound;
    attachment.uptime = event.uptime;
    attachment.outcome = event.outcome;
    attachment.clip = *reference;
    attachment.detectionID = event.detectionID;
    if (!ShadowDay::persistAttachment(attachment, text::dayString(event.when), daysFolder(), state)) return false;

    if (services.places == nullptr) return false;
    return RecoveredReviewOffers::recoverOffer(reviewItem(event), id, *services.places);
}

void registerJournalHandler(PersistenceJournal& journal) {
    ReviewStackPlaces places = ReviewStackPlaces::standard();
    places.journal = &journal;
    journal.registerHandler(journalKind, [&journal, places](const Uuid& id, std::string_view payload) {
        Services services;
        services.journal = &journal;
        services.scoreboards = &HistoryPersistence::ScoreboardStore::shared();
        services.places = &places;
        return apply(id, payload, services);
    });
}

}  // namespace burlix::ShadowDisagreementJournal
