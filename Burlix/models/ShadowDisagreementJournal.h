#pragma once
// ShadowDisagreementJournal: what happens to the clip of a detection on which the live model and
// the shadow model disagreed (exactly one of them fired). The shadow comparison submits one
// "shadow-disagreement" intent per disagreement; once the clip is saved, its handler records the
// disagreement in the clip's sidecar ("shadow", "journalShadowAt", "journalShadowEvents"), tags
// the clip "Disagree" (purple), brings its Finder comment up to date, attaches the clip to the
// pair's scoreboard and to the shadow day log's event, and offers it as a review card.
//
// Every step is idempotent for one intent id, so the journal may run the handler again and again
// until it reports success: the sidecar lists the intents applied to it, the tag add has an id
// derived from the intent's, the scoreboard and the day log keep the event id, and the catch-up
// stack keeps its offers. While the clip is not saved yet the handler fails and is retried.
//
// Stateless apart from the three folder overrides (tests only). The handler runs on the journal's
// apply queue of its kind, never on the main thread; it takes the clip folder's tag lock around the
// sidecar test and change, and the locks of the scoreboards, the shadow day state and the catch-up
// stack one after another inside the operations it calls.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Burlix/persistence/PersistenceJournal.h"
#include "Burlix/models/ShadowPairing.h"
#include "Burlix/review/CatchUpStackItem.h"
#include "Platform/Clock.h"
#include "Platform/Json.h"
#include "Platform/Uuid.h"

namespace burlix {
struct ReviewStackPlaces;
namespace HistoryPersistence {
class ScoreboardStore;
}
}  // namespace burlix

namespace burlix::ShadowDisagreementJournal {

inline constexpr std::string_view journalKind = "shadow-disagreement";
// The tag a disagreement's clip gets, and its colour (purple in the label numbering).
inline constexpr std::string_view tagName = "Disagree";
inline constexpr std::int64_t tagColor = 3;

// The payload: {"pairID", "liveModel", "shadowModel", "sound", "outcome", "when" (seconds since
// 2001), "uptime", "confidence", "detectionID"?}, compact, in that order.
struct Event {
    std::string pairID;  // SHA-256 of the pair key, 64 lower-case hexadecimal digits
    std::string liveModel;
    std::string shadowModel;
    std::string sound;
    ShadowPairing::Outcome outcome = ShadowPairing::Outcome::liveOnly;
    Clock::Date when{};  // wall clock of the detection
    double uptime = 0;   // of the detection
    float confidence = 0;
    std::optional<Uuid> detectionID;

    json::Value toJSON() const;
    static std::expected<Event, json::DecodeError> fromJSON(const json::Value& value);
    // The compact payload text; none when a number is not finite.
    std::optional<std::string> encoded() const;
    static std::optional<Event> decode(std::string_view payload);
};

// Folders, absent in normal use: the clips root ("Documents/Roviro Clips" in the home folder),
// the journal state folder and the Shadows folder of the history stores.
inline std::optional<std::filesystem::path> clipsOverride;
inline std::optional<std::filesystem::path> stateOverride;
inline std::optional<std::filesystem::path> daysOverride;

// The sidecar's "shadow" object of a liveOnly or shadowOnly event.
json::Value shadowRecord(const Event& event);
// The review card offered for the event's clip.
CatchUpStackItem::Item reviewItem(const Event& event);

// What the handler writes through besides the files: the journal of the tag adds and of permanent
// failures, the scoreboards, and the catch-up stack's places.
struct Services {
    PersistenceJournal* journal = nullptr;
    HistoryPersistence::ScoreboardStore* scoreboards = nullptr;
    const ReviewStackPlaces* places = nullptr;
};

// The handler: true once every step is done (now or earlier), false to be retried. A payload that
// does not decode, fails the privacy checks or carries another outcome than liveOnly or
// shadowOnly can never apply: it is reported to the journal as a permanent failure and set aside.
bool apply(const Uuid& id, std::string_view payload, const Services& services);

// Registers the handler for "shadow-disagreement" on `journal`, over the shared scoreboards and
// the standard review places with `journal`.
void registerJournalHandler(PersistenceJournal& journal);

}  // namespace burlix::ShadowDisagreementJournal
