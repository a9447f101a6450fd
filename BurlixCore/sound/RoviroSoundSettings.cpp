#include "BurlixCore/sound/RoviroSoundSettings.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "BurlixCore/support/FieldDecoder.h"

namespace burlix {
namespace {

// Durations of sounds that are not continuous when no minimum or release gap is set. A horse call
// counted in a sequence of calls is shorter and lets go sooner.
constexpr float kDefaultStartSeconds = 0.045f;
constexpr float kDefaultReleaseSeconds = 0.12f;
constexpr float kSequencedHorseCallStartSeconds = 0.03f;
constexpr float kSequencedHorseCallReleaseSeconds = 0.06f;

bool isSequencedHorseCall(const RoviroSound& sound, std::int64_t requiredCalls) {
    return sound.rawValue() == "horse_call" && requiredCalls > 1;
}

double clampedOr(float value, double low, double high, double fallback) {
    if (!std::isfinite(value)) return fallback;
    return std::clamp(static_cast<double>(value), low, high);
}

}  // namespace

RoviroSoundSettings RoviroSoundSettings::defaults(const RoviroSound& sound) {
    RoviroSoundSettings settings;
    const auto& label = sound.rawValue();
    if (label == "speech") {
        settings.confidence = 0.95f;
        settings.power = 15;
        settings.continuationPower = 7.5f;
        settings.blockedBy = RoviroSoundSet{};
    } else if (label == "background") {
        settings.confidence = 0.95f;
        settings.power = 20;
        settings.continuationPower = 10;
        settings.blockedBy = RoviroSoundSet{};
    } else if (label == "horse_call") {
        settings.enabled = true;
        settings.action = RoviroSoundAction::cancelQuennivarUtterance;
    } else if (label == "gulp") {
        settings.action = RoviroSoundAction::insertQuennivarUtterance;
    } else if (label == "cluck") {
        settings.confidence = 0.965f;
        settings.power = 150;
        settings.repeatCooldownSeconds = 0.3f;
        settings.blockedBy = RoviroSoundSet{RoviroSound::pop, RoviroSound::background};
        settings.blockerRules = std::map<std::string, RoviroBlockerRule>{
            {"pop", RoviroBlockerRule::cluckPopVeto},
            {"background", RoviroBlockerRule::cluckBackgroundVeto},
        };
    }
    return settings;
}

// --- coding -------------------------------------------------------------------------------

json::Value RoviroSoundSettings::toJSON() const {
    json::Value object = json::Value::object();
    object["enabled"] = enabled;
    object["action"] = std::string(rawValue(action));
    object["confidence"] = json::floatValue(confidence);
    object["power"] = json::floatValue(power);
    object["continuationConfidence"] = json::floatValue(continuationConfidence);
    object["continuationPower"] = json::floatValue(continuationPower);
    object["secondInsertSends"] = secondInsertSends;
    object["secondInsertWindowSeconds"] = json::floatValue(secondInsertWindowSeconds);
    object["startSeconds"] = json::floatValue(startSeconds);
    object["releaseSeconds"] = json::floatValue(releaseSeconds);
    object["restartCooldownSeconds"] = json::floatValue(restartCooldownSeconds);
    if (minimumDurationSeconds) object["minimumDurationSeconds"] = json::floatValue(*minimumDurationSeconds);
    if (releaseGapSeconds) object["releaseGapSeconds"] = json::floatValue(*releaseGapSeconds);
    object["repeatCooldownSeconds"] = json::floatValue(repeatCooldownSeconds);
    if (blockedBy) {
        json::Value sounds = json::Value::array();
        for (const auto& sound : *blockedBy) sounds.push_back(sound.toJSON());
        object["blockedBy"] = std::move(sounds);
    }
    object["blockDurationSeconds"] = json::floatValue(blockDurationSeconds);
    if (speechGate) object["speechGate"] = *speechGate;
    object["requiredHorseCalls"] = requiredCalls;
    object["horseCallWindowSeconds"] = json::floatValue(callWindowSeconds);
    if (targetRecall) object["targetRecall"] = json::floatValue(*targetRecall);
    object["cards"] = showsCards;
    if (blockedCaptures) {
        json::Value categories = json::Value::array();
        for (auto category : *blockedCaptures) categories.push_back(std::string(rawValue(category)));
        object["blockedCaptures"] = std::move(categories);
    }
    if (blockerRules) {
        json::Value rules = json::Value::object();
        for (const auto& [blocker, rule] : *blockerRules) rules[blocker] = rule.toJSON();
        object["blockerRules"] = std::move(rules);
    }
    if (composite) object["composite"] = composite->toJSON();
    if (minFrames) object["minFrames"] = *minFrames;
    if (rearmMs) object["rearmMs"] = *rearmMs;
    if (refractoryMs) object["refractoryMs"] = *refractoryMs;
    return object;
}

std::expected<RoviroSoundSettings, json::DecodeError> RoviroSoundSettings::fromJSON(const json::Value& value) {
    if (auto object = json::requireObject(value); !object) return std::unexpected(object.error());
    json::FieldDecoder take;
    RoviroSoundSettings settings;

    settings.enabled = take(json::requireBool(value, "enabled"));
    settings.action = take(requireRawValue<RoviroSoundAction>(value, "action"));
    settings.confidence = take(json::requireFloat(value, "confidence"));
    settings.power = take(json::requireFloat(value, "power"));
    settings.continuationConfidence = take(json::optionalFloat(value, "continuationConfidence"))
                                          .value_or(std::min(0.85f, settings.confidence));
    settings.continuationPower = take(json::optionalFloat(value, "continuationPower")).value_or(settings.power / 2);
    settings.secondInsertSends = take(json::optionalBool(value, "secondInsertSends")).value_or(false);
    settings.secondInsertWindowSeconds = take(json::optionalFloat(value, "secondInsertWindowSeconds")).value_or(3.0f);
    settings.startSeconds = take(json::optionalFloat(value, "startSeconds")).value_or(0.045f);
    settings.releaseSeconds = take(json::optionalFloat(value, "releaseSeconds")).value_or(0.12f);
    settings.restartCooldownSeconds = take(json::optionalFloat(value, "restartCooldownSeconds")).value_or(0.0f);
    settings.minimumDurationSeconds = take(json::optionalFloat(value, "minimumDurationSeconds"));
    settings.releaseGapSeconds = take(json::optionalFloat(value, "releaseGapSeconds"));
    settings.repeatCooldownSeconds = take(json::optionalFloat(value, "repeatCooldownSeconds")).value_or(0.6f);

    if (const auto* sounds = take(json::optionalArray(value, "blockedBy"))) {
        // Sound names are taken whatever their text.
        auto labels = take(json::asStringArray(*sounds, "blockedBy"));
        RoviroSoundSet blockers;
        for (auto& label : labels) blockers.emplace(std::move(label));
        settings.blockedBy = std::move(blockers);
    }
    settings.blockDurationSeconds = take(json::optionalFloat(value, "blockDurationSeconds")).value_or(0.0f);
    settings.speechGate = take(json::optionalString(value, "speechGate"));
    settings.requiredCalls = take(json::optionalInt(value, "requiredHorseCalls")).value_or(1);
    settings.callWindowSeconds = take(json::optionalFloat(value, "horseCallWindowSeconds")).value_or(0.8f);
    settings.targetRecall = take(json::optionalFloat(value, "targetRecall"));
    settings.showsCards = take(json::optionalBool(value, "cards")).value_or(true);

    if (const auto* categories = take(json::optionalArray(value, "blockedCaptures"))) {
        BlockedCaptureCategorySet decoded;
        for (std::size_t i = 0; i < categories->size(); ++i) {
            auto path = "blockedCaptures[" + std::to_string(i) + "]";
            decoded.insert(take(decodeRawValue<BlockedCaptureCategory>((*categories)[i], path)));
        }
        settings.blockedCaptures = std::move(decoded);
    }
    if (const auto* rules = take(json::optionalObjectMember(value, "blockerRules"))) {
        std::map<std::string, RoviroBlockerRule> decoded;
        for (const auto& [blocker, rule] : rules->items()) {
            auto decodedRule = RoviroBlockerRule::fromJSON(rule);
            if (!decodedRule) {
                take.fail(decodedRule.error().under("blockerRules." + blocker));
                break;
            }
            decoded.emplace(blocker, *decodedRule);
        }
        settings.blockerRules = std::move(decoded);
    }
    if (const auto* composite = take(json::optionalObjectMember(value, "composite"))) {
        auto decoded = ShadowCompositeDefinition::fromJSON(*composite);
        if (decoded) {
            settings.composite = std::move(*decoded);
        } else {
            take.fail(decoded.error().under("composite"));
        }
    }
    settings.minFrames = take(json::optionalInt(value, "minFrames"));
    settings.rearmMs = take(json::optionalDouble(value, "rearmMs"));
    settings.refractoryMs = take(json::optionalDouble(value, "refractoryMs"));

    if (take.failed()) return std::unexpected(take.error());
    return settings;
}

// --- derived values -----------------------------------------------------------------------

double RoviroSoundSettings::insertSendWindow() const { return clampedOr(secondInsertWindowSeconds, 0.5, 10, 3.0); }

double RoviroSoundSettings::callWindow() const { return clampedOr(callWindowSeconds, 0.2, 2.0, 0.8); }

std::int64_t RoviroSoundSettings::callCount() const { return std::clamp<std::int64_t>(requiredCalls, 1, 3); }

float RoviroSoundSettings::effectiveContinuationConfidence() const {
    return std::min(continuationConfidence, confidence);
}

float RoviroSoundSettings::effectiveContinuationPower() const { return std::min(continuationPower, power); }

float RoviroSoundSettings::startDuration(const RoviroSound& sound) const {
    if (sound.isContinuous()) return startSeconds;
    if (minimumDurationSeconds) return *minimumDurationSeconds;
    return isSequencedHorseCall(sound, requiredCalls) ? kSequencedHorseCallStartSeconds : kDefaultStartSeconds;
}

float RoviroSoundSettings::releaseDuration(const RoviroSound& sound) const {
    if (sound.isContinuous()) return releaseSeconds;
    if (releaseGapSeconds) return *releaseGapSeconds;
    return isSequencedHorseCall(sound, requiredCalls) ? kSequencedHorseCallReleaseSeconds : kDefaultReleaseSeconds;
}

// --- blockers -----------------------------------------------------------------------------

RoviroSoundSet RoviroSoundSettings::blockers(const RoviroSound& sound) const {
    RoviroSoundSet result;
    if (blockedBy) {
        result = *blockedBy;
    } else {
        // By default a sound is blocked by the sounds listed before it in the catalogue (built-ins,
        // then registered labels), except speech and background; an unknown sound by all of them.
        const auto catalogue = RoviroSound::allCases();
        auto position = std::find(catalogue.begin(), catalogue.end(), sound);
        for (auto it = catalogue.begin(); it != position; ++it) {
            if (*it != RoviroSound::speech && *it != RoviroSound::background) result.insert(*it);
        }
    }
    result.erase(sound);
    return result;
}

RoviroSoundSet RoviroSoundSettings::vetoBlockers(const RoviroSound& sound) const {
    RoviroSoundSet result;
    for (const auto& blocker : blockers(sound)) {
        if (const auto* rule = storedRule(blocker); rule && rule->vetoes()) result.insert(blocker);
    }
    return result;
}

RoviroSoundSet RoviroSoundSettings::recognitionBlockers(const RoviroSound& sound) const {
    RoviroSoundSet result;
    for (const auto& blocker : blockers(sound)) {
        if (blocksFromRecognition(blocker)) result.insert(blocker);
    }
    return result;
}

RoviroSoundSet RoviroSoundSettings::activeBlockers(const RoviroSound& sound, bool speechBlocks,
                                                   bool soundBlockersOn) const {
    RoviroSoundSet result;
    for (const auto& blocker : blockers(sound)) {
        bool active = false;
        if (blocker == RoviroSound::speech) {
            active = speechBlocks;
        } else if (soundBlockersOn) {
            active = true;
        } else {
            const auto* rule = storedRule(blocker);
            active = rule != nullptr && rule->vetoes();
        }
        if (active) result.insert(blocker);
    }
    return result;
}

BlockedCaptureCategorySet RoviroSoundSettings::blockedCaptureCategories(const RoviroSound& sound) const {
    if (blockedCaptures) return *blockedCaptures;
    if (sound.rawValue() == "gulp") return {BlockedCaptureCategory::speech};
    if (sound.rawValue() == "pop") return {BlockedCaptureCategory::speech, BlockedCaptureCategory::typing};
    return {};
}

// --- blocker rules ------------------------------------------------------------------------

const RoviroBlockerRule* RoviroSoundSettings::storedRule(const RoviroSound& blocker) const {
    if (!blockerRules) return nullptr;
    auto found = blockerRules->find(blocker.rawValue());
    return found == blockerRules->end() ? nullptr : &found->second;
}

std::optional<RoviroBlockerRule> RoviroSoundSettings::blockerRule(const RoviroSound& blocker) const {
    const auto* rule = storedRule(blocker);
    if (rule == nullptr) return std::nullopt;
    if (rule->vetoes()) return *rule;
    if (rule->durationSeconds) return *rule;
    return std::nullopt;
}

void RoviroSoundSettings::setBlockerRule(const std::optional<RoviroBlockerRule>& rule, const RoviroSound& blocker) {
    auto rules = blockerRules.value_or(std::map<std::string, RoviroBlockerRule>{});
    if (rule && !rule->isEmpty()) {
        rules.insert_or_assign(blocker.rawValue(), *rule);
    } else {
        rules.erase(blocker.rawValue());
    }
    if (rules.empty()) {
        blockerRules.reset();
    } else {
        blockerRules = std::move(rules);
    }
}

bool RoviroSoundSettings::blocksFromRecognition(const RoviroSound& blocker) const {
    const auto* rule = storedRule(blocker);
    return rule == nullptr || rule->blocksFromRecognition();
}

float RoviroSoundSettings::blockDuration(const RoviroSound& blocker) const {
    if (auto rule = blockerRule(blocker); rule && rule->durationSeconds) return *rule->durationSeconds;
    return blockDurationSeconds;
}

float RoviroSoundSettings::recognitionBlockDuration(const RoviroSound& blocker) const {
    auto rule = blockerRule(blocker);
    if (rule && rule->vetoes()) return blockDurationSeconds;
    if (rule && rule->durationSeconds) return *rule->durationSeconds;
    return blockDurationSeconds;
}

void RoviroSoundSettings::applySoundBlockersSwitch(bool soundBlockersOn) {
    if (soundBlockersOn || !blockerRules) return;
    for (auto& [blocker, rule] : *blockerRules) {
        if (rule.vetoes()) rule.recognitionHold.reset();
    }
}

}  // namespace burlix
