#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "Burlix/settings/SettingsRegistry.h"

namespace burlix {
namespace settings_registry_tests {
namespace {

using Caps = SoundCapabilities;
using Section = SettingDescriptor::Section;

std::vector<std::string> ids(const std::vector<const SettingDescriptor*>& rows) {
    std::vector<std::string> result;
    for (const auto* row : rows) result.push_back(row->id());
    return result;
}

bool contains(const std::vector<std::string>& list, std::string_view id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

const SettingDescriptor& row(std::string_view id) { return *SettingsRegistry::byID().at(std::string(id)); }

SettingValue get(std::string_view id, const RoviroSoundSettings& settings, const RoviroSound& sound = RoviroSound::cluck) {
    return std::get<SettingDescriptor::SoundAccessor>(row(id).accessor()).get(settings, sound);
}

RoviroSoundSettings set(std::string_view id, RoviroSoundSettings settings, const SettingValue& value,
                        const RoviroSound& sound = RoviroSound::cluck) {
    std::get<SettingDescriptor::SoundAccessor>(row(id).accessor()).set(settings, sound, value);
    return settings;
}

ShadowCompositeDefinition compound(std::string name) {
    return {std::move(name), {"cluck", "gulp"}, true, {0, 600}, 350, std::nullopt};
}

TEST(SoundCapabilitiesTests, FollowSoundSettingsAndCalibration) {
    RoviroSoundSettings plain;
    RoviroSoundSettings insertUtterance;
    insertUtterance.action = RoviroSoundAction::insertQuennivarUtterance;
    RoviroSoundSettings insertOrSend;
    insertOrSend.action = RoviroSoundAction::insertOrSendQuennivar;
    RoviroSoundSettings rearmOnly;
    rearmOnly.rearmMs = 30;
    RoviroSoundSettings composite;
    composite.composite = compound("mix");
    struct Case {
        const char* name;
        RoviroSound sound;
        RoviroSoundSettings settings;
        std::size_t points;
        std::int64_t expected;
    };
    const Case cases[] = {
        {"pop", RoviroSound::pop, plain, 0, 16},
        {"speech", RoviroSound::speech, plain, 0, 333},
        {"background", RoviroSound::background, plain, 0, 333},
        {"cluck", RoviroSound::cluck, plain, 0, 115},
        {"horse call", RoviroSound::horseCall, plain, 0, 371},
        {"one calibration point", RoviroSound::cluck, plain, 1, 115},
        {"two calibration points", RoviroSound::cluck, plain, 2, 115 + 128},
        {"insert or send", RoviroSound::cluck, insertOrSend, 0, 115 + 4096},
        {"insert utterance", RoviroSound::cluck, insertUtterance, 0, 115 + 2048 + 4096},
        {"pop ignores its stored action", RoviroSound::pop, insertUtterance, 0, 16},
        {"rearm only", RoviroSound::cluck, rearmOnly, 0, 115 + 1024},
        // A calibrated generic acting sound loses the plain, calibrated and generic bits.
        {"compound", RoviroSound::horseCall, composite, 5, 1 + 2 + 16 + 512},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(capabilities(c.sound, c.settings, c.points).rawValue, c.expected) << c.name;
    }
}

TEST(SettingDescriptorTests, PresentationVariantsApplyInOrder) {
    const auto& confidence = row("confidence");
    EXPECT_EQ(confidence.presentationFor(Caps::discrete).label, "Confidence");
    EXPECT_EQ(confidence.presentationFor(Caps::continuous).label, "Start confidence");
    const auto blocker = confidence.presentationFor(staticCapabilities(RoviroSound::speech));
    EXPECT_EQ(blocker.label, "Confidence");
    EXPECT_FALSE(blocker.typical.has_value());
    EXPECT_EQ(blocker.help, "Model {sound} score needed to start blocking.");
    // The descriptor itself keeps its presentation.
    EXPECT_EQ(confidence.presentation.label, "Confidence");
    EXPECT_TRUE(confidence.presentation.typical.has_value());
}

TEST(SettingDescriptorTests, FloorSentenceAndEmptyVariant) {
    const std::string sentence =
        "Below the other sounds' gates this lowers the classification floor, so Burlix judges quieter windows, "
        "which costs CPU.";
    EXPECT_EQ(row("power").presentationFor(Caps::discrete).help, sentence);
    EXPECT_EQ(row("power").presentationFor(staticCapabilities(RoviroSound::speech)).help,
              "Quieter windows never start blocking. " + sentence);

    SettingDescriptor always("x", SettingDescriptor::Scope::sound, Section::general, SettingsRegistry::structured());
    always.presentation.help = "\t ";
    always.flags = SettingFlags::lowersFloor;
    always.variants = {{Caps{}, [](SettingPresentation& p) { p.label = "patched"; }}};
    const auto shown = always.presentationFor(Caps{});
    EXPECT_EQ(shown.label, "patched");
    EXPECT_EQ(shown.help, sentence);
}

TEST(SettingValueTests, Equality) {
    EXPECT_EQ(SettingValue::string(std::nullopt), SettingValue::string(std::nullopt));
    EXPECT_NE(SettingValue::string(std::nullopt), SettingValue::string(""));
    const auto nan = SettingValue::number(std::nan(""));
    EXPECT_FALSE(nan == nan);
    EXPECT_EQ(SettingValue::structured(), SettingValue::structured());
    EXPECT_NE(SettingValue::number(1), SettingValue::boolean(true));
}

TEST(SettingsRegistryTests, TableShape) {
    const auto& all = SettingsRegistry::all();
    ASSERT_EQ(all.size(), 32u);
    EXPECT_EQ(SettingsRegistry::soundDescriptors().size(), 27u);
    EXPECT_EQ(SettingsRegistry::globalDescriptors().size(), 5u);
    EXPECT_EQ(all.front().id(), "composite");
    EXPECT_EQ(all.back().id(), "partnerLookbackLive");
    EXPECT_EQ(SettingsRegistry::byID().size(), 32u);
    EXPECT_EQ(row("speechGate").presentation.choices.size(), 5u);
    EXPECT_EQ(std::get<SettingDescriptor::PrefAccessor>(row("roomRelativeDip").accessor()).key, "roomRelativeDip");
}

// Each per-sound row names a JSON key of the settings record: a record with every optional set
// writes exactly the ids of the 27 rows, and exactly the optional ones carry flag 4.
TEST(SettingsRegistryTests, SoundRowIdsAreTheRecordsJSONKeys) {
    RoviroSoundSettings full = RoviroSoundSettings::defaults(RoviroSound::cluck);
    full.minimumDurationSeconds = 0.05f;
    full.releaseGapSeconds = 0.1f;
    full.blockedBy = RoviroSoundSet{RoviroSound::speech};
    full.speechGate = "off";
    full.targetRecall = 0.9f;
    full.blockedCaptures = BlockedCaptureCategorySet{};
    full.blockerRules = std::map<std::string, RoviroBlockerRule>{};
    full.composite = compound("mix");
    full.minFrames = 3;
    full.rearmMs = 40;
    full.refractoryMs = 100;
    RoviroSoundSettings bare = RoviroSoundSettings::defaults(RoviroSound::cluck);
    bare = RoviroSoundSettings{};
    const auto fullJSON = full.toJSON();
    const auto bareJSON = bare.toJSON();
    std::set<std::string> keys;
    for (auto it = fullJSON.begin(); it != fullJSON.end(); ++it) keys.insert(it.key());
    std::set<std::string> rowIDs;
    for (const auto& descriptor : SettingsRegistry::soundDescriptors()) {
        rowIDs.insert(descriptor.id());
        const bool optional = !bareJSON.contains(descriptor.id());
        EXPECT_EQ(descriptor.flags.contains(SettingFlags::optionalValue), optional) << descriptor.id();
    }
    EXPECT_EQ(rowIDs, keys);
}

TEST(SettingsRegistryTests, AccessorReads) {
    RoviroSoundSettings settings;
    const auto callsFor = [](std::int64_t calls) {
        RoviroSoundSettings s;
        s.requiredCalls = calls;
        return get("requiredHorseCalls", s);
    };
    EXPECT_EQ(callsFor(0), SettingValue::number(1));
    EXPECT_EQ(callsFor(7), SettingValue::number(3));
    const auto windowFor = [](float seconds) {
        RoviroSoundSettings s;
        s.callWindowSeconds = seconds;
        return get("horseCallWindowSeconds", s);
    };
    EXPECT_EQ(windowFor(0.05f), SettingValue::number(0.2));
    EXPECT_EQ(windowFor(5), SettingValue::number(2));
    EXPECT_EQ(windowFor(std::numeric_limits<float>::infinity()), SettingValue::number(0.8));
    EXPECT_EQ(windowFor(std::nanf("")), SettingValue::number(0.8));
    EXPECT_TRUE(get("targetRecall", settings).isStructured());
    EXPECT_TRUE(row("targetRecall").defaultValue(RoviroSound::cluck).isStructured());
    EXPECT_EQ(get("minFrames", settings), SettingValue::number(2));
    EXPECT_EQ(row("minFrames").defaultValue(RoviroSound::cluck), SettingValue::number(2));
    EXPECT_EQ(get("cards", settings), SettingValue::boolean(settings.showsCards));
    // An unset optional shows the value in force.
    EXPECT_EQ(get("minimumDurationSeconds", settings, RoviroSound::cluck),
              SettingValue::number(settings.startDuration(RoviroSound::cluck)));
}

TEST(SettingsRegistryTests, AccessorWrites) {
    const RoviroSoundSettings start = RoviroSoundSettings::defaults(RoviroSound::cluck);
    EXPECT_EQ(set("action", start, SettingValue::string("none")).action, RoviroSoundAction::none);
    auto entered = start;
    entered.action = RoviroSoundAction::enter;
    EXPECT_EQ(set("action", entered, SettingValue::string("noSuchAction")), entered);
    EXPECT_EQ(set("action", entered, SettingValue::string(std::nullopt)), entered);
    auto gated = start;
    gated.speechGate = "model";
    EXPECT_FALSE(set("speechGate", gated, SettingValue::string(std::nullopt)).speechGate.has_value());
    EXPECT_EQ(set("confidence", start, SettingValue::boolean(true)), start);
    EXPECT_EQ(set("minFrames", start, SettingValue::number(4.9)).minFrames, 4);
    EXPECT_EQ(set("cards", start, SettingValue::boolean(false)).showsCards, false);
    EXPECT_EQ(set("targetRecall", start, SettingValue::number(0.9)).targetRecall, 0.9f);
    EXPECT_EQ(set("minimumDurationSeconds", start, SettingValue::number(0.06)).minimumDurationSeconds, 0.06f);
    // Values that cannot be represented change nothing.
    for (double bad : {std::numeric_limits<double>::infinity(), std::nan(""), 1e300}) {
        EXPECT_EQ(set("minFrames", start, SettingValue::number(bad)), start) << bad;
        EXPECT_EQ(set("requiredHorseCalls", start, SettingValue::number(bad)), start) << bad;
        EXPECT_EQ(set("confidence", start, SettingValue::number(bad)), start) << bad;
        EXPECT_EQ(set("minimumDurationSeconds", start, SettingValue::number(bad)), start) << bad;
    }
}

TEST(SettingsRegistryLookupTests, DescriptorsForSounds) {
    const RoviroSoundSettings plain;
    const auto speechCaps = capabilities(RoviroSound::speech, plain, 0);
    EXPECT_EQ(ids(SettingsRegistry::descriptors(RoviroSound::speech, speechCaps, Section::quennivarGate)),
              std::vector<std::string>{"roviroGateFollowsSpeechLabel"});
    EXPECT_TRUE(SettingsRegistry::descriptors(RoviroSound::cluck, speechCaps, Section::quennivarGate).empty());

    const auto cluck = ids(SettingsRegistry::descriptors(RoviroSound::cluck, std::nullopt, std::nullopt));
    EXPECT_FALSE(contains(cluck, "minimumDurationSeconds"));
    EXPECT_TRUE(contains(cluck, "repeatCooldownSeconds"));
    EXPECT_TRUE(contains(cluck, "releaseGapSeconds"));
    EXPECT_FALSE(contains(cluck, "roomRelativeDip"));  // cluck is not matched generically

    const auto gulp = ids(SettingsRegistry::descriptors(RoviroSound::gulp, std::nullopt, std::nullopt));
    EXPECT_TRUE(contains(gulp, "roomRelativeDip"));
    EXPECT_FALSE(contains(gulp, "speechVetoDoubles"));

    const auto horse = ids(SettingsRegistry::descriptors(RoviroSound::horseCall, std::nullopt, std::nullopt));
    EXPECT_TRUE(contains(horse, "speechVetoDoubles"));
    EXPECT_TRUE(contains(horse, "partnerLookbackLive"));

    RoviroSoundSettings mixed;
    mixed.composite = compound("mix");
    const auto compoundRows = SettingsRegistry::descriptors(RoviroSound("mix"), capabilities(RoviroSound("mix"), mixed, 0),
                                                            std::nullopt);
    EXPECT_TRUE(contains(ids(compoundRows), "composite"));
    for (const auto* descriptor : compoundRows) {
        EXPECT_NE(descriptor->section(), Section::sequence) << descriptor->id();
        EXPECT_NE(descriptor->section(), Section::thresholds) << descriptor->id();
        EXPECT_NE(descriptor->section(), Section::timing) << descriptor->id();
    }

    EXPECT_EQ(ids(SettingsRegistry::descriptors(RoviroSound::pop, std::nullopt, std::nullopt)),
              std::vector<std::string>{"blockedCaptures"});
}

TEST(SettingsRegistryLookupTests, Panels) {
    const auto speech = SettingsRegistry::panels("power", RoviroSound::speech);
    ASSERT_EQ(speech.size(), 1u);
    EXPECT_EQ(speech[0].id, "speechPowerMeter");
    EXPECT_TRUE(SettingsRegistry::panels("power", RoviroSound::cluck).empty());
    EXPECT_TRUE(SettingsRegistry::panels("confidence", RoviroSound::speech).empty());
}

TEST(SettingsRegistryValidationTests, Messages) {
    ::setenv("LC_ALL", "en_US.UTF-8", 1);
    const std::string ellipsis = "\u2026";
    const nlohmann::json validComposite = compound("mix").toJSON();
    struct Case {
        nlohmann::json changes;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {{{"composite", nullptr}}, std::nullopt},
        {{{"composite", validComposite}}, std::nullopt},
        {{{"composite", "mix"}}, "invalid compound definition"},
        {{{"composite", nlohmann::json::object()}}, "invalid compound definition"},
        {{{"composite", {{"name", "mix"}, {"components", {"cluck"}}, {"ordered", true}, {"pairWindowMs", {0, 1}},
                         {"completionCooldownMs", 0}}}},
         "invalid compound definition"},
        {{{"minFrames", 3}}, std::nullopt},
        {{{"minFrames", 3.0}}, std::nullopt},
        {{{"minFrames", 2.5}}, "minFrames requires whole frames"},
        {{{"minFrames", true}}, "minFrames requires whole frames"},
        {{{"minFrames", 0}}, "minFrames is 1" + ellipsis + "100"},
        {{{"minFrames", "3"}}, std::nullopt},
        {{{"speechGate", "loud"}}, "speechGate is null or one of: off, model, silero, both"},
        {{{"speechGate", nullptr}}, std::nullopt},
        {{{"speechGate", "silero"}}, std::nullopt},
        {{{"confidence", 1}}, std::nullopt},
        {{{"confidence", 1.0001}}, "confidence is 0" + ellipsis + "1"},
        {{{"confidence", true}}, std::nullopt},
        {{{"power", -1}}, "power is 0" + ellipsis + "32,768"},
        {{{"noSuchRow", -1e9}}, std::nullopt},
        {{{"rearmMs", 10000}}, std::nullopt},
        {{{"rearmMs", 10001}}, "rearmMs is 0" + ellipsis + "10,000"},
        {{{"secondInsertWindowSeconds", 0.4}}, "secondInsertWindowSeconds is 0.5" + ellipsis + "10"},
        {{{"horseSingleExtensionSeconds", 2.5}}, "horseSingleExtensionSeconds is 0" + ellipsis + "2"},
    };
    for (const auto& c : cases) {
        const auto result = SettingsRegistry::validate(c.changes);
        if (!c.error) {
            EXPECT_TRUE(result.has_value()) << c.changes.dump() << ": " << result.error().message;
            continue;
        }
        ASSERT_FALSE(result.has_value()) << c.changes.dump();
        EXPECT_EQ(result.error().message, *c.error) << c.changes.dump();
        EXPECT_EQ(result.error().domain, "BurlixSettings");
        EXPECT_EQ(result.error().code, 2);
    }
}

TEST(SettingsRegistryValidationTests, BoundsFollowTheLocale) {
    const nlohmann::json tooLoud = {{"power", 40000}};
    struct Case {
        const char* locale;
        const char* upper;
    };
    for (const auto& c : {Case{"en_US.UTF-8", "32,768"}, Case{"de_DE.UTF-8", "32.768"}, Case{"C", "32768"}}) {
        ::setenv("LC_ALL", c.locale, 1);
        const auto result = SettingsRegistry::validate(tooLoud);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, std::string("power is 0\u2026") + c.upper) << c.locale;
    }
}

}  // namespace
}  // namespace settings_registry_tests
}  // namespace burlix
