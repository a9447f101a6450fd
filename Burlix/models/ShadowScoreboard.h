#pragma once
// ShadowScoreboard: how a shadow model, which runs beside the live model and never acts, agreed
// with the live model, per live/shadow pair: per-sound tallies, the latest disagreements with
// their clips, and per-day counts of the sounds only the shadow model knows.
//
// Plain values. The comparison that fills them belongs to the shadow-model comparison; the
// history store keeps them crash-safe (HistoryPersistence::ScoreboardStore).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Burlix/models/ShadowPairing.h"
#include "Burlix/clips/DetectionVerdict.h"
#include "BurlixCore/support/RawValue.h"
#include "Platform/Json.h"
#include "Platform/Uuid.h"

namespace burlix {

std::string_view rawValue(ShadowPairing::Outcome outcome);
template <>
std::span<const ShadowPairing::Outcome> allCases<ShadowPairing::Outcome>();
template <>
std::optional<ShadowPairing::Outcome> fromRawValue<ShadowPairing::Outcome>(std::string_view text);

struct ShadowScoreboard {
    // Counts of one sound. JSON keys are the field names; "shadowSound" reads as 0 when missing.
    struct Tally {
        std::int64_t both = 0;
        std::int64_t liveOnly = 0;
        std::int64_t shadowOnly = 0;
        std::int64_t shadowSound = 0;

        json::Value toJSON() const;
        static std::expected<Tally, json::DecodeError> fromJSON(const json::Value& value);
        friend bool operator==(const Tally&, const Tally&) = default;
    };

    // One disagreement and the clip it was heard in. "detectionID" is written only when present.
    struct Disagreement {
        std::string sound;
        ShadowPairing::Outcome outcome = ShadowPairing::Outcome::both;
        std::string clip;  // the clip file's path
        std::optional<Uuid> detectionID;

        json::Value toJSON() const;
        static std::expected<Disagreement, json::DecodeError> fromJSON(const json::Value& value);
        friend bool operator==(const Disagreement&, const Disagreement&) = default;
    };

    using Tallies = std::map<std::string, Tally>;                                  // sound → tally
    using DayCounts = std::map<std::string, std::map<std::string, std::int64_t>>;  // day → sound → count

    Tallies tallies;
    std::vector<Disagreement> disagreements;  // oldest first
    std::optional<DayCounts> shadowSoundDays;
    std::optional<DayCounts> shadowComponentDays;

    // Keys "tallies", "disagreements", and the two day maps only when present.
    json::Value toJSON() const;
    static std::expected<ShadowScoreboard, json::DecodeError> fromJSON(const json::Value& value);
    friend bool operator==(const ShadowScoreboard&, const ShadowScoreboard&) = default;

    // Counts one comparison result: the outcome in the sound's tally and, for "shadowSound", the
    // sound under the local day of `when` in the component or the shadow-sound day map, which
    // then keeps only its `maximumDays` latest days.
    void record(const std::string& sound, ShadowPairing::Outcome outcome, std::chrono::system_clock::time_point when,
                bool component);
    // The same on the parts of a board, for every record that carries them.
    static void count(Tallies& tallies, std::optional<DayCounts>& shadowSoundDays,
                      std::optional<DayCounts>& shadowComponentDays, const std::string& sound,
                      ShadowPairing::Outcome outcome, std::chrono::system_clock::time_point when, bool component);
    static constexpr std::size_t maximumDays = 7;
    static constexpr std::size_t maximumDisagreements = 2000;

    // The counts of the sounds only the shadow model knows (or of compound components) on the
    // local day of `on`; empty when that day has none.
    std::map<std::string, std::int64_t> shadowSoundCounts(std::chrono::system_clock::time_point on) const;
    std::map<std::string, std::int64_t> shadowComponentCounts(std::chrono::system_clock::time_point on) const;

    // Notes the clip of a "liveOnly" or "shadowOnly" disagreement (a "shadowSound" is ignored),
    // keeping the newest `maximumDisagreements`. The detection id comes from the sidecar of the
    // clip where the clip index says it is now; an entry with the same sound and outcome and the
    // same detection id (without one: the same clip path) is already known and nothing is added.
    // A clip path that is not UTF-8 is not noted (one log line): no board holding it could be
    // stored. Reads the disk; any thread.
    void noteClip(const std::string& sound, ShadowPairing::Outcome outcome, const std::filesystem::path& clip);

    // The user's judgement of one sound's disagreements.
    struct Verdicts {
        std::int64_t liveRight = 0;
        std::int64_t shadowRight = 0;
        std::int64_t undecided = 0;
        friend bool operator==(const Verdicts&, const Verdicts&) = default;
    };
    // The verdict on a clip, by its recorded path.
    using VerdictReader = std::function<std::optional<DetectionVerdict>(const std::filesystem::path& clip)>;
    // Per sound, who was right by the verdicts on the disagreement clips: a real detection
    // (true positive, missed or false double) proves right the model that made it, a false
    // positive the other one; unsure, no verdict or another outcome is undecided. Without
    // `read` each clip is found by its path and detection id and its verdict read from its tags.
    // Reads the disk; meant for a background thread.
    std::map<std::string, Verdicts> verdicts(const VerdictReader& read = {}) const;

    // The codings of the two map types, shared by every record that carries them.
    static json::Value talliesJSON(const Tallies& tallies);
    static std::expected<Tallies, json::DecodeError> talliesFromJSON(const json::Value& value, std::string_view path);
    static json::Value dayCountsJSON(const DayCounts& days);
    static std::expected<DayCounts, json::DecodeError> dayCountsFromJSON(const json::Value& value,
                                                                         std::string_view path);
};

}  // namespace burlix
