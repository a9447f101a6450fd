#pragma once
// TriggerLogEvent: one fact reported to the trigger-log service (a detection and what became of
// it, or a user's verdict on a saved clip), and the one JSON line it becomes in the outbox and in
// the upload body. It carries detection facts only: no audio, clip names, paths, device names or
// other free text. The builders here (sound admission, transport list, model admission, digest
// pattern) are what keep it so; `encoded()` checks the fields the builders cannot vouch for.
//
// A value: copied freely between threads. Nothing here keeps state except the transport set,
// made once.
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "BurlixCore/support/ClockOffset.h"
#include "BurlixCore/support/RawValue.h"

namespace burlix {

struct TriggerLogEvent {
    enum class Kind { detection, warehouse, shadow, verdict };
    enum class Outcome { fired, blocked, rejected, suppressed, inactive, kept };
    struct Mic {
        std::string transport;  // one of `transports()`, else "unknown"
    };

    // Why `encoded()` failed: a field that does not hold (one error, no detail, as the line's
    // readers need no more), or the JSON writer's refusal (a non-finite number).
    struct EncodeError {
        enum class Reason { invalidValue, nonFiniteNumber, invalidUTF8 };
        Reason reason = Reason::invalidValue;
        std::string message;
    };

    static constexpr const char* defaultNodeKind = "mac";

    int v = 1;  // line-format version
    std::optional<std::string> node;
    std::string nodeKind = defaultNodeKind;
    std::string id;  // the detection's UUID, lower case
    std::string sound;
    Kind kind = Kind::detection;
    Outcome outcome = Outcome::suppressed;
    std::string onset;  // 24-character timestamps (ClockOffset::timestamp)
    std::string start;
    std::string end;
    double confidence = 0;
    double power = 0;      // on the 16-bit sample scale
    double powerDBFS = 0;  // never below -240
    Mic mic{"unknown"};
    std::optional<ClockOffset> clock;
    std::optional<std::string> model;
    std::optional<std::string> audioSHA256;
    std::optional<std::vector<std::string>> tags;

    // The 14 microphone transport names a line may carry.
    static const std::set<std::string, std::less<>>& transports();

    // The sound name a line may carry: "speech" for the speech clips' names, else the name less
    // the first variant suffix it ends with ("pop-rejected" becomes "pop"), when that passes the
    // sound-token test; otherwise none.
    static std::optional<std::string> admittedSound(std::string_view name);

    // The outcome of a detection-history outcome text (exact match); none for any other text.
    static std::optional<Outcome> outcomeFor(std::string_view historyOutcome);

    // Fills `node`, `audioSHA256` (a well-formed digest only) and `mic` from a clip sidecar (a
    // JSON object; nullptr for none) and drops a `model` that model admission refuses.
    void apply(const nlohmann::json* sidecar);

    // An event built from a clip sidecar alone; none when a required member is missing or the
    // sound is refused. Only this builder derives the warehouse and shadow kinds.
    static std::optional<TriggerLogEvent> clip(const nlohmann::json& sidecar);

    // The line: one JSON object, keys sorted, no whitespace, no line feed.
    std::expected<std::string, EncodeError> encoded() const;
};

std::string_view rawValue(TriggerLogEvent::Kind value);
std::string_view rawValue(TriggerLogEvent::Outcome value);
template <>
std::span<const TriggerLogEvent::Kind> allCases<TriggerLogEvent::Kind>();
template <>
std::span<const TriggerLogEvent::Outcome> allCases<TriggerLogEvent::Outcome>();
template <>
std::optional<TriggerLogEvent::Kind> fromRawValue<TriggerLogEvent::Kind>(std::string_view text);
template <>
std::optional<TriggerLogEvent::Outcome> fromRawValue<TriggerLogEvent::Outcome>(std::string_view text);

}  // namespace burlix
