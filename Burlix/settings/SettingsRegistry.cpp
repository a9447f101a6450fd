#include "Burlix/settings/SettingsRegistry.h"

#include <array>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "Platform/Json.h"
#include "Platform/Text.h"

// GCC 12 follows a setting value's move through std::variant and std::optional inside libstdc++
// and takes the optional string's flag, which the number and the structured alternatives never
// read, for uninitialised ("may be used uninitialized"); the registry builds such values in many
// of its rows. Silenced for this file's own code only (it may share a unity batch).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace burlix::SettingsRegistry {

namespace {

using Section = SettingDescriptor::Section;
using Tier = SettingDescriptor::Tier;
using Renderer = SettingDescriptor::Renderer;
using Kind = SettingDescriptor::Renderer::Kind;
using Caps = SoundCapabilities;

// A number stored into a single-precision field must be finite and fit a float; anything else
// would store infinity or a value the user never chose.
std::optional<float> narrowed(const SettingValue& value) {
    const double* number = value.numberValue();
    if (number == nullptr || !std::isfinite(*number)) return std::nullopt;
    if (std::fabs(*number) > static_cast<double>(std::numeric_limits<float>::max())) return std::nullopt;
    return static_cast<float>(*number);
}

// A number stored into an integer field, its fraction dropped; only finite values inside the
// 64-bit range convert (anything else would be undefined behaviour).
std::optional<std::int64_t> truncated(const SettingValue& value) {
    const double* number = value.numberValue();
    if (number == nullptr || !std::isfinite(*number)) return std::nullopt;
    const double whole = std::trunc(*number);
    if (whole < -9223372036854775808.0 || whole >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(whole);
}

SettingDescriptor soundRow(std::string id, Section section, Tier tier, std::string label, std::string unit,
                           Renderer renderer, std::string suffix, std::int64_t flags, std::int64_t requirements,
                           SettingDescriptor::SoundAccessor accessor,
                           std::function<SettingValue(const RoviroSound&)> defaultValue) {
    SettingDescriptor row(std::move(id), SettingDescriptor::Scope::sound, section, std::move(accessor));
    row.tier = tier;
    row.presentation.label = std::move(label);
    row.presentation.unit = std::move(unit);
    row.presentation.identifierSuffix = std::move(suffix);
    row.renderer = std::move(renderer);
    row.flags = SettingFlags{{flags}};
    row.requiredCapabilities = Caps{{requirements}};
    row.defaultValue = std::move(defaultValue);
    return row;
}

struct Numbers {
    double scale;
    ClosedRange range;
    std::optional<double> step;
    std::optional<ClosedRange> entryRange;
    std::optional<ClosedRange> typical;
    std::optional<double> ticks;
    std::optional<ClosedRange> valid;
};

void setNumbers(SettingDescriptor& row, const Numbers& numbers) {
    row.presentation.scale = numbers.scale;
    row.presentation.range = numbers.range;
    row.presentation.step = numbers.step;
    row.presentation.entryRange = numbers.entryRange;
    row.presentation.typical = numbers.typical;
    row.presentation.ticks = numbers.ticks;
    row.valid = numbers.valid;
}

SettingValue constantNumber(double value) { return SettingValue::number(value); }

std::function<SettingValue(const RoviroSound&)> constant(SettingValue value) {
    return [value](const RoviroSound&) { return value; };
}

// The component-timing rows: an optional field read as its fallback while unset.
template <typename Field>
SettingDescriptor::SoundAccessor componentTiming(std::optional<Field> RoviroSoundSettings::*field, double fallback) {
    return {
        [field, fallback](const RoviroSoundSettings& settings, const RoviroSound&) {
            const auto& stored = settings.*field;
            return SettingValue::number(stored ? static_cast<double>(*stored) : fallback);
        },
        [field](RoviroSoundSettings& settings, const RoviroSound&, const SettingValue& value) {
            if constexpr (std::is_same_v<Field, std::int64_t>) {
                if (auto whole = truncated(value)) settings.*field = *whole;
            } else {
                if (const double* number = value.numberValue()) settings.*field = *number;
            }
        },
    };
}

std::vector<SettingDescriptor> buildSoundDescriptors() {
    std::vector<SettingDescriptor> rows;
    const auto custom = [](const char* name) { return Renderer::custom(name); };
    const auto plain = [](Kind kind) { return Renderer::of(kind); };
    const auto structuredDefault = constant(SettingValue::structured());

    rows.push_back(soundRow("composite", Section::compound, Tier::basic, "Compound", "", custom("compound"), "Compound",
                            4, 512, structured(), structuredDefault));
    rows.push_back(soundRow("minFrames", Section::componentTiming, Tier::basic, "Confirmation frames", "",
                            plain(Kind::slider), "ComponentFrames", 4, 1024,
                            componentTiming(&RoviroSoundSettings::minFrames, 2), constant(constantNumber(2))));
    setNumbers(rows.back(), {1, {1, 100}, 1, {}, {}, {}, ClosedRange{1, 100}});
    rows.push_back(soundRow("rearmMs", Section::componentTiming, Tier::basic, "Rearm", "ms", plain(Kind::slider),
                            "ComponentRearm", 4, 1024, componentTiming(&RoviroSoundSettings::rearmMs, 45),
                            constant(constantNumber(45))));
    setNumbers(rows.back(), {1, {0, 1000}, 15, ClosedRange{0, 10000}, {}, {}, ClosedRange{0, 10000}});
    rows.push_back(soundRow("refractoryMs", Section::componentTiming, Tier::basic, "Refractory", "ms",
                            plain(Kind::slider), "ComponentRefractory", 4, 1024,
                            componentTiming(&RoviroSoundSettings::refractoryMs, 120), constant(constantNumber(120))));
    setNumbers(rows.back(), {1, {0, 2000}, 15, ClosedRange{0, 60000}, {}, {}, ClosedRange{0, 60000}});
    rows.push_back(soundRow("enabled", Section::general, Tier::basic, "Enabled", "", custom("enabled"), "Enabled", 0, 3,
                            boolean(&RoviroSoundSettings::enabled),
                            defaults([](const RoviroSoundSettings& s, const RoviroSound&) {
                                return SettingValue::boolean(s.enabled);
                            })));
    rows.push_back(soundRow(
        "action", Section::general, Tier::basic, "Action", "", custom("action"), "Action", 0, 3,
        {[](const RoviroSoundSettings& s, const RoviroSound&) {
             return SettingValue::string(std::string(rawValue(s.action)));
         },
         [](RoviroSoundSettings& s, const RoviroSound&, const SettingValue& value) {
             const auto* text = value.stringValue();
             if (text == nullptr || !text->has_value()) return;
             if (auto action = fromRawValue<RoviroSoundAction>(**text)) s.action = *action;
         }},
        defaults([](const RoviroSoundSettings& s, const RoviroSound&) {
            return SettingValue::string(std::string(rawValue(s.action)));
        })));
    rows.push_back(soundRow("secondInsertSends", Section::insertSend, Tier::basic, "Second call sends", "",
                            plain(Kind::toggle), "SecondInsertSends", 0, 2048,
                            boolean(&RoviroSoundSettings::secondInsertSends),
                            constant(SettingValue::boolean(false))));
    rows.back().presentation.help =
        "A second call within the send window inserts current text, or presses Return if Quennivar inserted a "
        "phrase within that window by any route.";
    rows.push_back(soundRow("secondInsertWindowSeconds", Section::insertSend, Tier::basic, "Send within", "s",
                            plain(Kind::slider), "SecondInsertWindow", 0, 4096,
                            number(&RoviroSoundSettings::secondInsertWindowSeconds), constant(constantNumber(3))));
    setNumbers(rows.back(), {1, {0.5, 10}, 0.1, {}, {}, {}, ClosedRange{0.5, 10}});
    rows.back().presentation.help =
        "Maximum age of Quennivar's last insertion to press Return. Also limits the gap between calls with Second "
        "call sends.";
    rows.push_back(soundRow(
        "requiredHorseCalls", Section::sequence, Tier::basic, "Calls to trigger", "", custom("callsToTrigger"),
        "CallsToTrigger", 0, 33,
        {[](const RoviroSoundSettings& s, const RoviroSound&) {
             return SettingValue::number(static_cast<double>(s.callCount()));
         },
         [](RoviroSoundSettings& s, const RoviroSound&, const SettingValue& value) {
             if (auto whole = truncated(value)) s.requiredCalls = *whole;
         }},
        defaults([](const RoviroSoundSettings& s, const RoviroSound&) {
            return SettingValue::number(static_cast<double>(s.requiredCalls));
        })));
    setNumbers(rows.back(), {1, {1, 3}, 1, {}, {}, {}, ClosedRange{1, 3}});
    rows.push_back(soundRow(
        "horseCallWindowSeconds", Section::sequence, Tier::basic, "Sequence within", "ms", custom("callsToTrigger"),
        "SequenceWindow", 0, 33,
        {[](const RoviroSoundSettings& s, const RoviroSound&) { return SettingValue::number(s.callWindow()); },
         [](RoviroSoundSettings& s, const RoviroSound&, const SettingValue& value) {
             if (auto stored = narrowed(value)) s.callWindowSeconds = *stored;
         }},
        defaultNumber(&RoviroSoundSettings::callWindowSeconds)));
    setNumbers(rows.back(), {1000, {200, 2000}, 100, {}, {}, {}, ClosedRange{0, 10}});
    rows.push_back(soundRow(
        "targetRecall", Section::thresholds, Tier::basic, "Catch rate", "%", custom("catchRate"), "CatchRate", 4, 129,
        {[](const RoviroSoundSettings& s, const RoviroSound&) {
             return s.targetRecall ? SettingValue::number(*s.targetRecall) : SettingValue::structured();
         },
         [](RoviroSoundSettings& s, const RoviroSound&, const SettingValue& value) {
             if (auto stored = narrowed(value)) s.targetRecall = *stored;
         }},
        structuredDefault));
    setNumbers(rows.back(), {100, {0, 1}, {}, {}, {}, {}, ClosedRange{0, 1}});
    rows.push_back(soundRow("confidence", Section::thresholds, Tier::basic, "Confidence", "%", plain(Kind::slider),
                            "Confidence", 2, 1, number(&RoviroSoundSettings::confidence),
                            defaultNumber(&RoviroSoundSettings::confidence)));
    setNumbers(rows.back(), {100, {50, 100}, 1, {}, ClosedRange{85, 99}, 10, ClosedRange{0, 1}});
    rows.back().variants = {
        {Caps::continuous, [](SettingPresentation& p) { p.label = "Start confidence"; }},
        {Caps::blockerOnly,
         [](SettingPresentation& p) {
             p.label = "Confidence";
             p.typical.reset();
             p.help = "Model {sound} score needed to start blocking.";
         }},
    };
    rows.push_back(soundRow("power", Section::thresholds, Tier::basic, "Power", "", plain(Kind::slider), "Power", 1, 65,
                            number(&RoviroSoundSettings::power), defaultNumber(&RoviroSoundSettings::power)));
    setNumbers(rows.back(), {1, {0, 1000}, 10, ClosedRange{0, 32768}, {}, 100, ClosedRange{0, 32768}});
    rows.back().variants = {
        {Caps::continuous, [](SettingPresentation& p) { p.label = "Start power"; }},
        {Caps::blockerOnly,
         [](SettingPresentation& p) {
             p.label = "Power minimum";
             p.step = 5;
             p.help = "Quieter windows never start blocking.";
         }},
    };
    rows.push_back(soundRow("continuationConfidence", Section::thresholds, Tier::basic, "Continue confidence", "%",
                            plain(Kind::slider), "ContinuationConfidence", 0, 9,
                            number(&RoviroSoundSettings::continuationConfidence),
                            defaultNumber(&RoviroSoundSettings::continuationConfidence)));
    setNumbers(rows.back(), {100, {50, 100}, 1, {}, ClosedRange{60, 95}, 10, ClosedRange{0, 1}});
    rows.back().variants = {{Caps::blockerOnly, [](SettingPresentation& p) {
                                 p.typical.reset();
                                 p.help = "Once started (after Start after), score that keeps it blocking.";
                             }}};
    rows.push_back(soundRow("continuationPower", Section::thresholds, Tier::basic, "Continue power", "",
                            plain(Kind::slider), "ContinuationPower", 1, 73,
                            number(&RoviroSoundSettings::continuationPower),
                            defaultNumber(&RoviroSoundSettings::continuationPower)));
    setNumbers(rows.back(), {1, {0, 1000}, 10, ClosedRange{0, 32768}, {}, 100, ClosedRange{0, 32768}});
    rows.back().variants = {{Caps::blockerOnly, [](SettingPresentation& p) {
                                 p.step = 5;
                                 p.help = "Once started, quieter windows stop blocking. At most Power minimum.";
                             }}};

    const auto timing = [&](const char* id, const char* label, const char* suffix, std::int64_t flags,
                            std::int64_t requirements, SettingDescriptor::SoundAccessor accessor,
                            std::function<SettingValue(const RoviroSound&)> defaultValue, Numbers numbers,
                            const char* help) {
        rows.push_back(soundRow(id, Section::timing, Tier::basic, label, "ms", plain(Kind::slider), suffix, flags,
                                requirements, std::move(accessor), std::move(defaultValue)));
        setNumbers(rows.back(), numbers);
        rows.back().presentation.help = help;
    };
    const auto seconds = ClosedRange{0, 10};
    const char* durationHelp = "How long the sound must last to count.";
    const char* releaseHelp = "Quiet needed before the sound counts as over.";
    const char* cooldownHelp = "How soon the sound can fire again.";
    timing("startSeconds", "Duration", "StartDuration", 0, 9, number(&RoviroSoundSettings::startSeconds),
           defaultNumber(&RoviroSoundSettings::startSeconds),
           {1000, {15, 300}, 15, {}, ClosedRange{30, 90}, 45, seconds}, durationHelp);
    rows.back().variants = {{Caps::blockerOnly, [](SettingPresentation& p) {
                                 p.label = "Start after";
                                 p.typical.reset();
                                 p.help = "How long it must last at the start thresholds before Continue applies. "
                                          "Every window at the start thresholds blocks either way.";
                             }}};
    timing("minimumDurationSeconds", "Duration", "StartDuration", 4, 17,
           optionalNumber(&RoviroSoundSettings::minimumDurationSeconds,
                          [](const RoviroSoundSettings& s, const RoviroSound& sound) { return s.startDuration(sound); }),
           defaults([](const RoviroSoundSettings& s, const RoviroSound& sound) {
               return SettingValue::number(s.startDuration(sound));
           }),
           {1000, {15, 300}, 15, {}, ClosedRange{30, 90}, 45, seconds}, durationHelp);
    timing("releaseSeconds", "Release gap", "ReleaseDuration", 0, 9, number(&RoviroSoundSettings::releaseSeconds),
           defaultNumber(&RoviroSoundSettings::releaseSeconds),
           {1000, {15, 500}, 15, {}, ClosedRange{45, 150}, 50, seconds}, releaseHelp);
    rows.back().variants = {{Caps::blockerOnly, [](SettingPresentation& p) {
                                 p.typical.reset();
                                 p.help = "Quiet needed before it must meet the start thresholds again.";
                             }}};
    timing("releaseGapSeconds", "Release gap", "ReleaseDuration", 4, 17,
           optionalNumber(&RoviroSoundSettings::releaseGapSeconds,
                          [](const RoviroSoundSettings& s, const RoviroSound& sound) { return s.releaseDuration(sound); }),
           defaults([](const RoviroSoundSettings& s, const RoviroSound& sound) {
               return SettingValue::number(s.releaseDuration(sound));
           }),
           {1000, {15, 500}, 15, {}, ClosedRange{45, 150}, 50, seconds}, releaseHelp);
    timing("restartCooldownSeconds", "Restart cooldown", "RestartCooldown", 0, 9,
           number(&RoviroSoundSettings::restartCooldownSeconds),
           defaultNumber(&RoviroSoundSettings::restartCooldownSeconds),
           {1000, {0, 1500}, 15, {}, ClosedRange{0, 300}, 250, seconds}, cooldownHelp);
    rows.back().variants = {{Caps::blockerOnly, [](SettingPresentation& p) {
                                 p.typical.reset();
                                 p.help = "How soon after a release it can start again.";
                             }}};
    timing("repeatCooldownSeconds", "Repeat cooldown", "RestartCooldown", 0, 17,
           number(&RoviroSoundSettings::repeatCooldownSeconds),
           defaultNumber(&RoviroSoundSettings::repeatCooldownSeconds),
           {1000, {0, 1500}, 15, {}, ClosedRange{150, 800}, 250, seconds}, cooldownHelp);

    rows.push_back(soundRow("blockedBy", Section::blocking, Tier::basic, "Blocked by", "", custom("blockedBy"),
                            "Blocker", 4, 1, structured(), structuredDefault));
    rows.push_back(soundRow("blockerRules", Section::blocking, Tier::advanced, "Blocker rules", "",
                            custom("blockedBy"), "BlockerRule", 4, 1, structured(), structuredDefault));
    rows.push_back(soundRow(
        "speechGate", Section::blocking, Tier::basic, "Speech gate", "", plain(Kind::picker), "SpeechGate", 4, 3,
        {[](const RoviroSoundSettings& s, const RoviroSound&) { return SettingValue::string(s.speechGate); },
         [](RoviroSoundSettings& s, const RoviroSound&, const SettingValue& value) {
             if (const auto* text = value.stringValue()) s.speechGate = *text;
         }},
        constant(SettingValue::string(std::nullopt))));
    rows.back().presentation.choices = {
        {std::nullopt, "Default"}, {"off", "Off"}, {"model", "Model"}, {"silero", "Silero"}, {"both", "Both"},
    };
    rows.push_back(soundRow("blockDurationSeconds", Section::blocking, Tier::basic, "Block duration", "ms",
                            plain(Kind::slider), "BlockDuration", 0, 1,
                            number(&RoviroSoundSettings::blockDurationSeconds),
                            defaultNumber(&RoviroSoundSettings::blockDurationSeconds)));
    setNumbers(rows.back(), {1000, {0, 1500}, 15, {}, {}, 250, seconds});
    rows.back().presentation.help =
        "How long a checked sound keeps blocking after it was last heard; 0 ms blocks only exact overlaps, so "
        "speech slips through between syllables.";
    rows.back().variants = {{Caps::blockerOnly, [](SettingPresentation& p) {
                                 p.help = "How long a checked sound keeps blocking after it was last heard.";
                             }}};
    rows.push_back(soundRow("cards", Section::cards, Tier::basic, "Cards", "", custom("cards"), "Cards", 0, 3,
                            boolean(&RoviroSoundSettings::showsCards),
                            defaults([](const RoviroSoundSettings& s, const RoviroSound&) {
                                return SettingValue::boolean(s.showsCards);
                            })));
    rows.push_back(soundRow("blockedCaptures", Section::capture, Tier::advanced, "Blocked clips", "",
                            custom("blockedCaptures"), "BlockedCaptures", 4, 0, structured(), structuredDefault));
    return rows;
}

SettingDescriptor globalRow(std::string id, Section section, Tier tier, std::string label, std::string help,
                            std::string unit, Renderer renderer, std::string suffix, std::int64_t requirements,
                            SettingValue defaultValue) {
    std::string key = id;
    SettingDescriptor row(std::move(id), SettingDescriptor::Scope::global, section,
                          SettingDescriptor::PrefAccessor{std::move(key)});
    row.tier = tier;
    row.presentation.label = std::move(label);
    row.presentation.help = std::move(help);
    row.presentation.unit = std::move(unit);
    row.presentation.identifierSuffix = std::move(suffix);
    row.renderer = std::move(renderer);
    row.requiredCapabilities = Caps{{requirements}};
    row.defaultValue = constant(std::move(defaultValue));
    return row;
}

std::vector<SettingDescriptor> buildGlobalDescriptors() {
    std::vector<SettingDescriptor> rows;
    rows.push_back(globalRow(
        "horseSingleExtensionSeconds", Section::capture, Tier::basic, "Extend lone horse clips (s)",
        "0 keeps the original capture. A positive value rewrites new lone clips through the call window plus this "
        "many seconds; 0.6 restores the earlier extent. Existing clips are unchanged.",
        "s", Renderer::of(Kind::slider), "HorseSingleExtensionSeconds", 0, SettingValue::number(0)));
    setNumbers(rows.back(), {1, {0, 2}, 0.1, {}, {}, {}, ClosedRange{0, 2}});
    rows.push_back(globalRow("roviroGateFollowsSpeechLabel", Section::quennivarGate, Tier::basic,
                             "Follow speech label",
                             "Use the model speech label's Confidence, Continue confidence and Power minimum. Opens "
                             "after and Holds for stay independent.",
                             "", Renderer::of(Kind::toggle), "GateFollowsSpeechLabel", 0,
                             SettingValue::boolean(false)));
    rows.push_back(globalRow("roomRelativeDip", Section::sequence, Tier::advanced,
                             "Split calls on a dip above the room", "", "", Renderer::custom("callsToTrigger"),
                             "RoomRelativeDip", 304, SettingValue::boolean(false)));
    rows.push_back(globalRow("speechVetoDoubles", Section::sequence, Tier::advanced,
                             "Wait for speech before completing a double", "", "", Renderer::custom("callsToTrigger"),
                             "SpeechVeto", 0, SettingValue::boolean(false)));
    rows.push_back(globalRow("partnerLookbackLive", Section::partnerLookback, Tier::advanced, "Partner lookback", "",
                             "", Renderer::custom("partnerLookback"), "PartnerLookback", 0,
                             SettingValue::boolean(false)));
    return rows;
}

// Whole-number test of a JSON number: rounding halves away from zero must give the number back.
bool isWholeNumber(double value) { return std::isfinite(value) ? std::round(value) == value : std::isinf(value); }

SettingsError settingsError(std::string message) { return SettingsError{"BurlixSettings", 2, std::move(message)}; }

}  // namespace

const std::vector<SettingDescriptor>& soundDescriptors() {
    static std::once_flag once;
    static std::vector<SettingDescriptor>* rows = nullptr;
    std::call_once(once, [] { rows = new std::vector<SettingDescriptor>(buildSoundDescriptors()); });
    return *rows;
}

const std::vector<SettingDescriptor>& globalDescriptors() {
    static std::once_flag once;
    static std::vector<SettingDescriptor>* rows = nullptr;
    std::call_once(once, [] { rows = new std::vector<SettingDescriptor>(buildGlobalDescriptors()); });
    return *rows;
}

const std::vector<SettingDescriptor>& all() {
    static std::once_flag once;
    static std::vector<SettingDescriptor>* rows = nullptr;
    std::call_once(once, [] {
        rows = new std::vector<SettingDescriptor>(soundDescriptors());
        rows->insert(rows->end(), globalDescriptors().begin(), globalDescriptors().end());
    });
    return *rows;
}

const std::map<std::string, const SettingDescriptor*, std::less<>>& byID() {
    static std::once_flag once;
    static std::map<std::string, const SettingDescriptor*, std::less<>>* table = nullptr;
    std::call_once(once, [] {
        table = new std::map<std::string, const SettingDescriptor*, std::less<>>();
        for (const auto& row : all()) table->emplace(row.id(), &row);  // emplace keeps the first
    });
    return *table;
}

const RoviroSoundMap<SoundSettingOverrides>& overrides() {
    static std::once_flag once;
    static RoviroSoundMap<SoundSettingOverrides>* table = nullptr;
    std::call_once(once, [] {
        table = new RoviroSoundMap<SoundSettingOverrides>{
            {RoviroSound::speech, {{"roviroGateFollowsSpeechLabel"}, {}}},
            {RoviroSound::cluck, {{}, {"minimumDurationSeconds"}}},
            {RoviroSound::horseCall, {{"speechVetoDoubles", "partnerLookbackLive"}, {}}},
        };
    });
    return *table;
}

const std::vector<Panel>& panels() {
    static std::once_flag once;
    static std::vector<Panel>* list = nullptr;
    std::call_once(once, [] { list = new std::vector<Panel>{{"speechPowerMeter", "power", {RoviroSound::speech}}}; });
    return *list;
}

std::vector<const SettingDescriptor*> descriptors(const RoviroSound& sound, std::optional<SoundCapabilities> givenCaps,
                                                  std::optional<SettingDescriptor::Section> section) {
    const SoundCapabilities caps = givenCaps.value_or(staticCapabilities(sound));
    SoundSettingOverrides changes;
    if (auto entry = overrides().find(sound); entry != overrides().end()) changes = entry->second;
    std::vector<const SettingDescriptor*> selected;
    for (const auto& row : all()) {
        if (section && row.section() != *section) continue;
        if (caps.contains(Caps::compound) &&
            (row.section() == Section::sequence || row.section() == Section::thresholds ||
             row.section() == Section::timing)) {
            continue;
        }
        if (changes.removes.contains(row.id())) continue;
        if (changes.adds.contains(row.id())) {
            selected.push_back(&row);
            continue;
        }
        const bool applies = row.scope() == SettingDescriptor::Scope::sound || !row.requiredCapabilities.isEmpty();
        if (applies && caps.contains(row.requiredCapabilities) && !caps.intersects(row.excludedCapabilities)) {
            selected.push_back(&row);
        }
    }
    return selected;
}

std::vector<Panel> panels(std::string_view id, const RoviroSound& sound) {
    std::vector<Panel> selected;
    for (const auto& panel : panels()) {
        if (panel.after == id && panel.sounds.contains(sound)) selected.push_back(panel);
    }
    return selected;
}

std::expected<void, SettingsError> validate(const nlohmann::json& soundChanges) {
    if (!soundChanges.is_object()) return {};
    if (auto composite = soundChanges.find("composite"); composite != soundChanges.end() && !composite->is_null()) {
        bool valid = false;
        if (composite->is_object()) {
            // The value must be a JSON object that writes and reads back as a definition that
            // is valid with its own components as the labels.
            if (auto text = json::compact(*composite)) {
                if (auto reread = json::parse(*text)) {
                    if (auto definition = ShadowCompositeDefinition::fromJSON(*reread)) {
                        const std::set<std::string> labels(definition->components.begin(),
                                                           definition->components.end());
                        valid = ShadowCompositeDefinition::validated(*definition, labels);
                    }
                }
            }
        }
        if (!valid) return std::unexpected(settingsError("invalid compound definition"));
    }
    if (auto frames = soundChanges.find("minFrames"); frames != soundChanges.end()) {
        if (frames->is_boolean()) return std::unexpected(settingsError("minFrames requires whole frames"));
        if (frames->is_number() && !isWholeNumber(frames->get<double>())) {
            return std::unexpected(settingsError("minFrames requires whole frames"));
        }
    }
    for (auto entry = soundChanges.begin(); entry != soundChanges.end(); ++entry) {
        const std::string& key = entry.key();
        const auto row = byID().find(key);
        if (row == byID().end()) continue;
        const SettingDescriptor& descriptor = *row->second;
        std::vector<std::string> values;
        for (const auto& choice : descriptor.presentation.choices) {
            if (choice.value) values.push_back(*choice.value);
        }
        if (entry->is_string() && !values.empty()) {
            const auto& text = entry->get_ref<const std::string&>();
            if (std::find(values.begin(), values.end(), text) != values.end()) continue;
            std::string message = key + " is null or one of: ";
            for (std::size_t index = 0; index < values.size(); ++index) {
                if (index > 0) message += ", ";
                message += values[index];
            }
            return std::unexpected(settingsError(std::move(message)));
        }
        if (auto checked = validateNumber(key, key, *entry); !checked) return checked;
    }
    return {};
}

std::expected<void, SettingsError> validateNumber(std::string_view rowID, std::string_view field,
                                                  const nlohmann::json& value) {
    const auto row = byID().find(rowID);
    if (row == byID().end() || !row->second->valid || !value.is_number()) return {};
    const ClosedRange& valid = *row->second->valid;
    const double number = value.get<double>();
    if (!std::isfinite(number) || !valid.contains(number)) {
        return std::unexpected(settingsError(std::string(field) + " is " + text::formatNumber(valid.lower) + "\u2026" +
                                             text::formatNumber(valid.upper)));
    }
    return {};
}

std::expected<void, SettingsError> validateRecognizer(const nlohmann::json& recognizer) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> rows{{
        {"popProbabilityThreshold", "confidence"},
        {"cluckProbabilityThreshold", "confidence"},
        {"popPowerThreshold", "power"},
        {"cluckPowerThreshold", "power"},
        {"popCooldownSeconds", "repeatCooldownSeconds"},
        {"cluckCooldownSeconds", "repeatCooldownSeconds"},
        {"cluckSuppressesPopSeconds", "repeatCooldownSeconds"},
        {"popSuppressesCluckSeconds", "repeatCooldownSeconds"},
        {"popTargetRecall", "targetRecall"},
    }};
    if (!recognizer.is_object()) return {};
    for (const auto& [field, row] : rows) {
        const auto value = recognizer.find(std::string(field));
        if (value == recognizer.end()) continue;
        if (auto checked = validateNumber(row, field, *value); !checked) return checked;
    }
    return {};
}

SettingDescriptor::SoundAccessor number(float RoviroSoundSettings::*field) {
    return {
        [field](const RoviroSoundSettings& s, const RoviroSound&) {
            return SettingValue::number(static_cast<double>(s.*field));
        },
        [field](RoviroSoundSettings& s, const RoviroSound&, const SettingValue& value) {
            if (auto stored = narrowed(value)) s.*field = *stored;
        },
    };
}

SettingDescriptor::SoundAccessor optionalNumber(
    std::optional<float> RoviroSoundSettings::*field,
    std::function<float(const RoviroSoundSettings&, const RoviroSound&)> effective) {
    return {
        [effective](const RoviroSoundSettings& s, const RoviroSound& sound) {
            return SettingValue::number(static_cast<double>(effective(s, sound)));
        },
        [field](RoviroSoundSettings& s, const RoviroSound&, const SettingValue& value) {
            if (auto stored = narrowed(value)) s.*field = *stored;
        },
    };
}

SettingDescriptor::SoundAccessor boolean(bool RoviroSoundSettings::*field) {
    return {
        [field](const RoviroSoundSettings& s, const RoviroSound&) { return SettingValue::boolean(s.*field); },
        [field](RoviroSoundSettings& s, const RoviroSound&, const SettingValue& value) {
            if (const bool* flag = value.boolValue()) s.*field = *flag;
        },
    };
}

SettingDescriptor::SoundAccessor structured() {
    return {
        [](const RoviroSoundSettings&, const RoviroSound&) { return SettingValue::structured(); },
        [](RoviroSoundSettings&, const RoviroSound&, const SettingValue&) {},
    };
}

std::function<SettingValue(const RoviroSound&)> defaultNumber(float RoviroSoundSettings::*field) {
    return [field](const RoviroSound& sound) {
        return SettingValue::number(static_cast<double>(RoviroSoundSettings::defaults(sound).*field));
    };
}

std::function<SettingValue(const RoviroSound&)> defaults(
    std::function<SettingValue(const RoviroSoundSettings&, const RoviroSound&)> function) {
    return [function](const RoviroSound& sound) { return function(RoviroSoundSettings::defaults(sound), sound); };
}

}  // namespace burlix::SettingsRegistry

#pragma GCC diagnostic pop
