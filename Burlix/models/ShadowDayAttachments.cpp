#include "Burlix/models/ShadowDayAttachments.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "Burlix/models/ShadowDayJournal.h"
#include "Burlix/persistence/DurableIO.h"
#include "Burlix/persistence/HistoryPersistence.h"
#include "BurlixCore/clips/ClipMetadataPrivacy.h"
#include "BurlixCore/support/FieldDecoder.h"

namespace burlix::ShadowDay {
namespace {

namespace fs = std::filesystem;
using Outcome = ShadowPairing::Outcome;
namespace Privacy = ClipMetadataPrivacy;

// A silent shadow's shadow-only disagreement takes a clip saved this close to it, in seconds.
constexpr double nearbyUptimeSeconds = 0.15;

bool clipAddressPasses(const JournalClipReference& clip) {
    return Privacy::allows(clip.day, Privacy::Rule::day) && Privacy::allows(clip.pathID, Privacy::Rule::sha256);
}

std::expected<Uuid, json::DecodeError> uuidFrom(const json::Value& object, std::string_view key) {
    auto textValue = json::requireString(object, key);
    if (!textValue) return std::unexpected(textValue.error());
    auto id = Uuid::parse(*textValue);
    if (!id) return std::unexpected(json::DecodeError{std::string(key), "expected a UUID"});
    return *id;
}

std::expected<std::optional<Uuid>, json::DecodeError> optionalUuidFrom(const json::Value& object, std::string_view key) {
    auto textValue = json::optionalString(object, key);
    if (!textValue) return std::unexpected(textValue.error());
    if (!*textValue) return std::nullopt;
    auto id = Uuid::parse(**textValue);
    if (!id) return std::unexpected(json::DecodeError{std::string(key), "expected a UUID"});
    return std::optional<Uuid>(*id);
}

void fold(Day& day, const Attachment& attachment) {
    if (attachment.outcome == Outcome::shadowSound && attachment.model == day.model) {
        if (!day.shadowSounds) return;
        for (Event& event : *day.shadowSounds) {
            if (event.sound == attachment.sound && event.uptime == attachment.uptime) event.clip = attachment.clip;
        }
        return;
    }
    for (Event& event : day.disagreements) {
        if (event.sound != attachment.sound || event.outcome != attachment.outcome) continue;
        const bool exact = attachment.model == day.model && event.uptime == attachment.uptime;
        const bool nearby = !day.primary && attachment.outcome == Outcome::shadowOnly && !event.clip &&
                            std::fabs(event.uptime - attachment.uptime) <= nearbyUptimeSeconds;
        if (exact || nearby) event.clip = attachment.clip;
    }
}

}  // namespace

// --- records ---------------------------------------------------------------------------------------

json::Value Attachment::toJSON() const {
    json::Value value = {
        {"eventID", eventID.uuidString()}, {"model", model}, {"sound", sound}, {"uptime", uptime},
        {"outcome", std::string(rawValue(outcome))}, {"clip", clip.toJSON()},
    };
    if (detectionID) value["detectionID"] = detectionID->uuidString();
    return value;
}

std::expected<Attachment, json::DecodeError> Attachment::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    auto eventID = uuidFrom(value, "eventID");
    if (!eventID) return std::unexpected(eventID.error());
    json::FieldDecoder take;
    Attachment attachment;
    attachment.eventID = *eventID;
    attachment.model = take(json::requireString(value, "model"));
    attachment.sound = take(json::requireString(value, "sound"));
    attachment.uptime = take(json::requireDouble(value, "uptime"));
    attachment.outcome = take(decodeOutcome(value));
    attachment.detectionID = take(optionalUuidFrom(value, "detectionID"));
    if (take.failed()) return std::unexpected(take.error());
    auto clipValue = json::requireObjectMember(value, "clip");
    if (!clipValue) return std::unexpected(clipValue.error());
    auto clip = JournalClipReference::fromJSON(**clipValue);
    if (!clip) return std::unexpected(clip.error().under("clip"));
    attachment.clip = std::move(*clip);
    return attachment;
}

json::Value JournalAttachment::toJSON() const { return {{"day", day}, {"attachment", attachment.toJSON()}}; }

std::expected<JournalAttachment, json::DecodeError> JournalAttachment::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    auto day = json::requireString(value, "day");
    if (!day) return std::unexpected(day.error());
    auto member = json::requireObjectMember(value, "attachment");
    if (!member) return std::unexpected(member.error());
    auto attachment = Attachment::fromJSON(**member);
    if (!attachment) return std::unexpected(attachment.error().under("attachment"));
    return JournalAttachment{std::move(*day), std::move(*attachment)};
}

// --- names -----------------------------------------------------------------------------------------

std::string uptimeText(double uptime) {
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, uptime);
    std::string text(buffer, written.ptr);
    if (std::isfinite(uptime) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::string attachmentFileName(const Attachment& attachment) {
    const std::string key = attachment.model + "/" + attachment.sound + "/" + uptimeText(attachment.uptime) + "/" +
                            std::string(rawValue(attachment.outcome));
    return JournalClipReference::hash(key) + ".json";
}

fs::path attachmentFolder(const fs::path& receipts, std::string_view day) {
    return receipts / "ShadowAttachments" / std::string(day);
}

// --- fold ------------------------------------------------------------------------------------------

std::expected<void, PosixError> applyAttachments(Day& day, const fs::path& receipts) {
    auto entries = DurableIO::contentsIfPresent(attachmentFolder(receipts, day.day));
    if (!entries) return std::unexpected(entries.error());
    for (const fs::path& entry : *entries) {
        if (entry.extension() != ".json") continue;
        auto bytes = DurableIO::readIfPresent(entry);
        if (!bytes) return std::unexpected(bytes.error());
        if (!*bytes) return std::unexpected(PosixError{ENOENT});
        std::optional<Attachment> attachment;
        if (static_cast<std::int64_t>((*bytes)->size()) <= maximumAttachmentBytes) {
            if (auto parsed = json::parse(**bytes)) {
                if (auto decoded = Attachment::fromJSON(*parsed)) attachment = std::move(*decoded);
            }
        }
        if (!attachment) {
            // One damaged file must not hold back every day file of its day for good.
            (void)HistoryPersistence::setDamagedFileAside(entry, "shadow day attachment");
            continue;
        }
        if (!clipAddressPasses(attachment->clip)) continue;
        fold(day, *attachment);
    }
    return {};
}

// --- storing ---------------------------------------------------------------------------------------

bool persistAttachment(const Attachment& attachment, std::string_view day, const fs::path& shadows,
                       const fs::path& receipts) {
    auto text = json::compact(attachment.toJSON());
    if (!text) return false;
    if (!DurableIO::write(*text, attachmentFolder(receipts, day) / attachmentFileName(attachment))) return false;

    auto entries = DurableIO::contentsIfPresent(receipts / "ShadowEvents" / std::string(day));
    if (!entries) return false;
    for (const fs::path& entry : *entries) {
        if (entry.extension() != ".json") continue;
        auto bytes = DurableIO::readIfPresent(entry);
        if (!bytes || !*bytes) return false;
        auto parsed = json::parse(**bytes);
        if (!parsed) return false;
        auto listed = JournalEventState::fromJSON(*parsed);
        if (!listed) return false;
        const bool concerned = listed->day.model == attachment.model ||
                               (!listed->day.primary && attachment.outcome == Outcome::shadowOnly);
        if (!concerned) continue;
        if (!Privacy::allows(day, Privacy::Rule::day) || !safeModel(listed->day.model)) return false;

        std::lock_guard guard(journalLock());
        auto current = DurableIO::readIfPresent(stateFileURL(receipts, day, listed->day.model));
        if (!current) return false;
        if (!*current) continue;
        auto reparsed = json::parse(**current);
        if (!reparsed) return false;
        auto state = JournalEventState::fromJSON(*reparsed);
        if (!state || state->day.day != day || state->day.model != listed->day.model) return false;
        if (!projectEventState(*state, shadows, receipts)) return false;
    }
    return true;
}

bool applyJournalAttachment(const Uuid& id, std::string_view payload, const fs::path& shadows,
                            const fs::path& receipts, PersistenceJournal* journal) {
    std::optional<JournalAttachment> request;
    if (static_cast<std::int64_t>(payload.size()) <= maximumAttachmentBytes) {
        if (auto parsed = json::parse(payload)) {
            if (auto decoded = JournalAttachment::fromJSON(*parsed)) request = std::move(*decoded);
        }
    }
    const auto passes = [](const JournalAttachment& candidate) {
        const Attachment& attachment = candidate.attachment;
        return Privacy::allows(candidate.day, Privacy::Rule::day) && safeModel(attachment.model) &&
               admitsSound(attachment.sound, attachment.outcome) &&
               std::isfinite(attachment.uptime) && clipAddressPasses(attachment.clip);
    };
    if (!request || !passes(*request)) {
        if (journal) journal->recordPermanentFailure(id, PersistenceJournal::ApplyFailureReason::invalidReference);
        return false;
    }
    return persistAttachment(request->attachment, request->day, shadows, receipts);
}

}  // namespace burlix::ShadowDay
