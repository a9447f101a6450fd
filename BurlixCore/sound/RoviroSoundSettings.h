#pragma once
// RoviroSoundSettings: the per-sound configuration of the whole system: whether a sound is on and
// what it does, the thresholds at which the recogniser starts and holds it, its timing, which
// other sounds block it and how, its speech gate, counted calls, catch rate, verdict cards,
// filed blocked captures, compound definition and component timing.
//
// A plain value with derived queries. It holds no reference to its sound: every query that depends
// on the sound takes it as an argument. Where a map of settings has no entry for a sound, readers
// use `defaults(for:)`. The record validates no ranges (the settings registry validates what the
// user enters); only `insertSendWindow` and `callWindow` replace non-finite values.
//
// Takes no locks of its own; `blockers` and the queries built on it read the sound registry's
// extra sounds (under the registry's lock) and reflect the registry at the moment of the call.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "BurlixCore/recognizer/BlockedCaptureCategory.h"
#include "BurlixCore/sound/RoviroBlockerRule.h"
#include "BurlixCore/sound/RoviroSound.h"
#include "BurlixCore/sound/RoviroSoundAction.h"
#include "BurlixCore/sound/ShadowCompositeDefinition.h"
#include "Platform/Json.h"

namespace burlix {

struct RoviroSoundSettings {
    // Fields in declaration order (the order of equality). Times in seconds unless named "Ms".
    bool enabled = false;
    RoviroSoundAction action = RoviroSoundAction::none;
    bool secondInsertSends = false;
    float secondInsertWindowSeconds = 3.0f;    // read through insertSendWindow()
    float confidence = 0.97f;                  // probability that starts the sound
    float power = 50;                          // recogniser power that starts the sound
    float continuationConfidence = 0.85f;      // read through effectiveContinuationConfidence()
    float continuationPower = 25;              // read through effectiveContinuationPower()
    float startSeconds = 0.045f;               // continuous sounds
    float releaseSeconds = 0.12f;              // continuous sounds
    float restartCooldownSeconds = 0;          // continuous sounds
    std::optional<float> minimumDurationSeconds;  // other sounds; absent: a built-in value
    std::optional<float> releaseGapSeconds;       // other sounds; absent: a built-in value
    float repeatCooldownSeconds = 0.6f;        // other sounds
    std::optional<RoviroSoundSet> blockedBy;   // absent: the catalogue-order default; empty: none
    float blockDurationSeconds = 0;
    std::optional<std::string> speechGate;     // "off", "model", "silero", "both"; absent: global
    std::int64_t requiredCalls = 1;            // read through callCount()
    float callWindowSeconds = 0.8f;            // read through callWindow()
    std::optional<float> targetRecall;         // catch rate the controller calibrates for
    bool showsCards = true;
    std::optional<BlockedCaptureCategorySet> blockedCaptures;  // absent: blockedCaptureCategories' choice
    std::optional<std::map<std::string, RoviroBlockerRule>> blockerRules;  // by blocker raw value
    std::optional<ShadowCompositeDefinition> composite;
    std::optional<std::int64_t> minFrames;     // compound component timing overrides
    std::optional<double> rearmMs;
    std::optional<double> refractoryMs;

    // The built-in settings of a sound: rows for "speech", "background", "horse_call", "gulp" and
    // "cluck"; every other sound takes the generic row (the initial values above).
    static RoviroSoundSettings defaults(const RoviroSound& sound);

    // The 16 non-optional fields are always written, optionals only when present. Decoding needs
    // "enabled", "action", "confidence" and "power"; other missing or null keys take the values of
    // the coding table (not the sound's defaults); unknown keys are ignored.
    json::Value toJSON() const;
    static std::expected<RoviroSoundSettings, json::DecodeError> fromJSON(const json::Value& value);

    // --- derived values ---
    double insertSendWindow() const;   // 0.5 ... 10 s; 3.0 when not finite
    double callWindow() const;         // 0.2 ... 2.0 s; 0.8 when not finite
    std::int64_t callCount() const;    // 1 ... 3
    float effectiveContinuationConfidence() const;
    float effectiveContinuationPower() const;

    // --- timing; `sound` owns these settings ---
    float startDuration(const RoviroSound& sound) const;
    float releaseDuration(const RoviroSound& sound) const;

    // --- blockers; `sound` owns these settings ---
    // Every sound that blocks `sound` (never `sound` itself).
    RoviroSoundSet blockers(const RoviroSound& sound) const;
    // The blockers whose stored rule vetoes.
    RoviroSoundSet vetoBlockers(const RoviroSound& sound) const;
    // The blockers that hold recognition.
    RoviroSoundSet recognitionBlockers(const RoviroSound& sound) const;
    // The blockers in force under the global switches: "speech" exactly when `speechBlocks`; any
    // other blocker when `soundBlockersOn`, otherwise only when its rule vetoes.
    RoviroSoundSet activeBlockers(const RoviroSound& sound, bool speechBlocks, bool soundBlockersOn) const;
    // The kinds of blocked capture filed as clips for `sound`.
    BlockedCaptureCategorySet blockedCaptureCategories(const RoviroSound& sound) const;

    // --- one blocker's rule ---
    // The rule for `blocker`: a veto as stored, a duration-only rule, or none (an entry with only
    // a hold set reads as none).
    std::optional<RoviroBlockerRule> blockerRule(const RoviroSound& blocker) const;
    // Sets, replaces or removes (an empty rule, hold or not) one blocker's rule; an emptied map
    // becomes absent.
    void setBlockerRule(const std::optional<RoviroBlockerRule>& rule, const RoviroSound& blocker);
    bool blocksFromRecognition(const RoviroSound& blocker) const;
    // The rule's duration when it has one, else blockDurationSeconds.
    float blockDuration(const RoviroSound& blocker) const;
    // blockDurationSeconds for a veto (its duration governs only the veto), else as blockDuration.
    float recognitionBlockDuration(const RoviroSound& blocker) const;
    // With the switch off, every veto rule loses its recognition hold; with it on, nothing changes.
    void applySoundBlockersSwitch(bool soundBlockersOn);

    // All 27 fields: floats numerically (NaN unequal to itself, 0 equal to -0), sets and the rule
    // map by content.
    bool operator==(const RoviroSoundSettings&) const = default;

private:
    const RoviroBlockerRule* storedRule(const RoviroSound& blocker) const;
};

}  // namespace burlix
