#pragma once
// ShadowDay attachments: a saved clip's journal address for one shadow event, kept as a file of
// its own under "ShadowAttachments/<day>/" in the journal state folder and folded into a day log
// every time its day file is projected, so that an attachment may arrive before or after its
// event. The "shadow-day-attachment" kind stores one and re-projects the day files it concerns.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Burlix/models/ShadowDayRecords.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "Platform/Files.h"
#include "Platform/Uuid.h"

namespace burlix::ShadowDay {

// Attachment files larger than this are refused before they are parsed.
inline constexpr std::int64_t maximumAttachmentBytes = 64 * 1024;

struct Attachment {
    Uuid eventID{{}};  // stored, not used for matching
    std::string model;
    std::string sound;
    double uptime = 0;
    ShadowPairing::Outcome outcome = ShadowPairing::Outcome::liveOnly;
    JournalClipReference clip;
    std::optional<Uuid> detectionID{};  // stored, not used for matching

    json::Value toJSON() const;
    static std::expected<Attachment, json::DecodeError> fromJSON(const json::Value& value);
    friend bool operator==(const Attachment&, const Attachment&) = default;
};

// The payload of "shadow-day-attachment": the day log's day and the attachment.
struct JournalAttachment {
    std::string day;
    Attachment attachment;

    json::Value toJSON() const;
    static std::expected<JournalAttachment, json::DecodeError> fromJSON(const json::Value& value);
};

// The shortest text that reads back as `uptime`, with ".0" added when it has no point
// (512 gives "512.0").
std::string uptimeText(double uptime);

// "<hash of model/sound/uptime/outcome>.json": equal keys share one file, the later replacing it.
std::string attachmentFileName(const Attachment& attachment);

// receipts / "ShadowAttachments" / day.
std::filesystem::path attachmentFolder(const std::filesystem::path& receipts, std::string_view day);

// Sets the clips of the events of `day` that the day's attachment files match: exact model,
// sound, outcome and uptime; on a silent shadow's day also its clipless shadow-only
// disagreements of the same sound within 0.15 s of a shadow-only attachment of any model. Files
// listed later win. An attachment file that is too large or does not decode is moved aside (one
// log line) and the fold goes on. Fails with the listing's or a read's error (ENOENT for a file
// that vanished after the listing). The caller holds the journal lock.
std::expected<void, PosixError> applyAttachments(Day& day, const std::filesystem::path& receipts);

// Stores `attachment` under `day` and re-projects every state of that day it concerns: the
// attachment's own model, and every silent shadow's for a shadow-only attachment. The caller has
// checked the attachment. False when the file cannot be written or a state cannot be read,
// decoded or projected, to be retried. Takes the journal lock around each re-projection only.
bool persistAttachment(const Attachment& attachment, std::string_view day, const std::filesystem::path& shadows,
                       const std::filesystem::path& receipts);

// The "shadow-day-attachment" handler: decodes and checks the payload, then `persistAttachment`.
// A payload that can never apply (undecodable, or failing a check) is set aside through the
// shared journal's permanent failure, when `journal` is given.
bool applyJournalAttachment(const Uuid& id, std::string_view payload, const std::filesystem::path& shadows,
                            const std::filesystem::path& receipts, PersistenceJournal* journal);

}  // namespace burlix::ShadowDay
