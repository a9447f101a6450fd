#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Burlix/controller/BurlixPreferences.h"
#include "BurlixCore/sound/RoviroBlockerRule.h"
#include "BurlixCore/support/TestRun.h"

namespace burlix {
namespace burlix_preferences_migration_tests {
namespace {

UserDefaults::Value::Data bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::string storedText(const UserDefaults& defaults, std::string_view key) {
    auto data = defaults.data(key);
    return data ? std::string(data->begin(), data->end()) : std::string();
}

// What `jq -c FILTER FILE` prints, without its final newline.
std::string jq(const std::string& filter, const std::filesystem::path& file) {
    const std::string command = "jq -c '" + filter + "' '" + file.string() + "' 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string output;
    char buffer[256];
    while (pipe && fgets(buffer, sizeof buffer, pipe.get())) output += buffer;
    if (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

TEST(BurlixPreferencesStored, ReadersWritersAndTheirDefaults) {
    UserDefaults defaults;
    // Buffer size: only 256 and 512 stand for themselves.
    struct Frames {
        std::optional<UserDefaults::Value> stored;
        AudioBufferSize expected;
    };
    const std::vector<Frames> frames = {
        {UserDefaults::Value(std::int64_t{256}), AudioBufferSize::frames256},
        {UserDefaults::Value(std::int64_t{512}), AudioBufferSize::frames512},
        {UserDefaults::Value(std::int64_t{1024}), AudioBufferSize::frames1024},
        {UserDefaults::Value(std::int64_t{2048}), AudioBufferSize::frames1024},
        {UserDefaults::Value(std::string("512")), AudioBufferSize::frames1024},
        {std::nullopt, AudioBufferSize::frames1024},
    };
    for (const Frames& f : frames) {
        UserDefaults store;
        if (f.stored) {
            ASSERT_TRUE(store.set("audioBufferFrames", *f.stored));
        }
        EXPECT_EQ(BurlixPreferences::audioBufferSize(store), f.expected);
    }

    // Hiss scrolling: down at 900 unless a whole record is stored.
    EXPECT_EQ(BurlixPreferences::hissScrollSettings(defaults), (HissScrollSettings{HissScrollDirection::down, 900}));
    BurlixPreferences::setHissScrollSettings({HissScrollDirection::up, 450}, defaults);
    EXPECT_EQ(BurlixPreferences::hissScrollSettings(defaults), (HissScrollSettings{HissScrollDirection::up, 450}));
    ASSERT_TRUE(defaults.set("hissScrollSettings", bytes(R"({"direction":"up"})")));
    EXPECT_EQ(BurlixPreferences::hissScrollSettings(defaults), (HissScrollSettings{HissScrollDirection::down, 900}));

    // Cue styles: entries naming no style are left out.
    UserDefaults::Dictionary styles;
    styles.emplace("roviro.pop.none", std::string("spark"));
    styles.emplace("roviro.cluck.enter", std::string("sparkle"));
    styles.emplace("roviro.hiss.none", std::int64_t{3});
    ASSERT_TRUE(defaults.set("actionCursorStyles", styles));
    EXPECT_EQ(BurlixPreferences::actionCursorStyles(defaults),
              (std::map<std::string, CursorCueStyle>{{"roviro.pop.none", CursorCueStyle::spark}}));
    BurlixPreferences::setActionCursorStyles({{"a", CursorCueStyle::bellRing}}, defaults);
    const auto written = defaults.dictionary("actionCursorStyles");
    ASSERT_TRUE(written);
    ASSERT_EQ(written->size(), 1u);
    EXPECT_EQ(*written->at("a").string(), "bellRing");

    // The model choice is stored by raw name; other names read as standard.
    BurlixPreferences::setRoviroModel(RoviroModelChoice::guttural, defaults);
    EXPECT_EQ(defaults.string("roviroModel"), "guttural");
    EXPECT_EQ(BurlixPreferences::roviroModel(defaults), RoviroModelChoice::guttural);
    ASSERT_TRUE(defaults.set("roviroModel", std::string("Guttural")));
    EXPECT_EQ(BurlixPreferences::roviroModel(defaults), RoviroModelChoice::standard);

    // Per-sound settings: an array alternating sound and settings, read back whole.
    auto gulp = RoviroSoundSettings::defaults(RoviroSound::gulp);
    gulp.enabled = true;
    BurlixPreferences::setRoviroSoundSettings({{RoviroSound::gulp, gulp}}, defaults);
    const auto stored = nlohmann::json::parse(storedText(defaults, "roviroSoundSettings"));
    ASSERT_TRUE(stored.is_array());
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0], "gulp");
    EXPECT_EQ(BurlixPreferences::roviroSoundSettings(defaults).at(RoviroSound::gulp), gulp);
}

TEST(BurlixPreferencesMigration, CluckVetoes) {
    const RoviroSound& pop = RoviroSound::pop;
    const RoviroSound& background = RoviroSound::background;
    struct Case {
        const char* name;
        std::optional<RoviroSoundSet> blockedBy;
        std::optional<RoviroBlockerRule> popRule;
        std::optional<bool> popHold;  // expected hold of the pop rule after migrating
        RoviroBlockerRule expectedPop;
    };
    RoviroBlockerRule ownVeto{0.5f, std::nullopt, std::nullopt, true};
    RoviroBlockerRule heldPopVeto = RoviroBlockerRule::cluckPopVeto;
    heldPopVeto.recognitionHold = true;
    const std::vector<Case> cases = {
        {"no blockers: the plain veto", RoviroSoundSet{}, std::nullopt, std::nullopt, RoviroBlockerRule::cluckPopVeto},
        {"pop already blocks: the veto holds", RoviroSoundSet{pop}, std::nullopt, true, heldPopVeto},
        {"a duration-only rule is replaced", RoviroSoundSet{pop},
         RoviroBlockerRule{std::nullopt, std::nullopt, 0.3f, std::nullopt}, true, heldPopVeto},
        {"a veto of its own stays", RoviroSoundSet{pop}, ownVeto, true, ownVeto},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = RoviroSoundSettings::defaults(RoviroSound::cluck);
        settings.blockedBy = c.blockedBy;
        settings.blockerRules.reset();  // as a cluck stored before the vetoes existed
        if (c.popRule) settings.setBlockerRule(c.popRule, pop);
        const auto migrated = BurlixPreferences::migratedCluckVetoes(settings);
        EXPECT_EQ(migrated.blockerRule(pop), c.expectedPop);
        EXPECT_EQ(migrated.blockerRule(background), RoviroBlockerRule::cluckBackgroundVeto);
        ASSERT_TRUE(migrated.blockedBy);
        EXPECT_TRUE(migrated.blockedBy->contains(pop));
        EXPECT_TRUE(migrated.blockedBy->contains(background));
    }
}

TEST(BurlixPreferencesMigration, CluckSettingsComeFromTheOlderKeysOnce) {
    struct Case {
        const char* name;
        std::optional<std::string> legacyStyle;
        std::optional<bool> cluckEnabled;
        std::map<std::string, std::string> styles;
        std::map<std::string, std::string> expectedStyles;
        bool expectedEnabled;
    };
    const std::vector<Case> cases = {
        {"pending is not carried over", "pending", true, {}, {}, true},
        {"spark goes to actions that do not handle speech",
         "spark",
         std::nullopt,
         {{"cluck.enter", "orbit"}, {"roviro.cluck.previousWindow", "erase"}},
         {},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UserDefaults defaults;
        if (c.legacyStyle) {
            ASSERT_TRUE(defaults.set("cluckCursorStyle", *c.legacyStyle));
        }
        if (c.cluckEnabled) {
            ASSERT_TRUE(defaults.set("cluckEnabled", *c.cluckEnabled));
        }
        ASSERT_TRUE(defaults.set("cluckAction", std::string("enter")));
        UserDefaults::Dictionary styles;
        for (const auto& [key, value] : c.styles) styles.emplace(key, value);
        if (!styles.empty()) {
            ASSERT_TRUE(defaults.set("actionCursorStyles", styles));
        }
        RoviroRecognizerSettings recognizer = RoviroRecognizerSettings::defaults(RoviroModelChoice::standard);
        recognizer.cluckProbabilityThreshold = 0.8f;
        recognizer.cluckPowerThreshold = 33;
        recognizer.cluckCooldownSeconds = 0.25;
        auto recognizerJSON = recognizer.toJSON();
        recognizerJSON["cluckTargetRecall"] = 0.9;
        ASSERT_TRUE(defaults.set("nativeRoviroRecognizerSettings", bytes(recognizerJSON.dump())));

        BurlixPreferences::migrateCluckSettings(defaults);
        const auto cluck = BurlixPreferences::roviroSoundSettings(defaults).at(RoviroSound::cluck);
        EXPECT_EQ(cluck.enabled, c.expectedEnabled);
        EXPECT_EQ(cluck.action, RoviroSoundAction::enter);
        EXPECT_EQ(cluck.confidence, 0.8f);
        EXPECT_EQ(cluck.power, 33.0f);
        EXPECT_EQ(cluck.repeatCooldownSeconds, 0.25f);
        EXPECT_EQ(cluck.targetRecall, 0.9f);
        EXPECT_EQ(cluck.blockedBy, RoviroSoundSet{RoviroSound::speech});
        EXPECT_EQ(cluck.blockDurationSeconds, 0.5f);
        EXPECT_EQ(defaults.boolean("cluckSoundSettingsMigrated"), true);
        EXPECT_TRUE(defaults.string("cluckCursorStyle") == c.legacyStyle) << "older keys stay";

        const auto migratedStyles = BurlixPreferences::actionCursorStyles(defaults);
        if (c.legacyStyle == "pending") {
            EXPECT_TRUE(migratedStyles.empty());
        } else {
            EXPECT_EQ(migratedStyles.at("roviro.cluck.none"), CursorCueStyle::spark);
            EXPECT_EQ(migratedStyles.at("roviro.cluck.enter"), CursorCueStyle::orbit);           // the old key's style
            EXPECT_EQ(migratedStyles.at("roviro.cluck.previousWindow"), CursorCueStyle::erase);  // kept
            EXPECT_FALSE(migratedStyles.contains("roviro.cluck.cancelQuennivarUtterance"));      // handles speech
            EXPECT_FALSE(migratedStyles.contains("roviro.cluck.interruptCodexSession"));
        }

        // Once only: a later change of the older keys is not picked up.
        ASSERT_TRUE(defaults.set("cluckAction", std::string("none")));
        BurlixPreferences::migrateCluckSettings(defaults);
        EXPECT_EQ(BurlixPreferences::roviroSoundSettings(defaults).at(RoviroSound::cluck).action, RoviroSoundAction::enter);
    }
}

TEST(BurlixPreferencesMigration, EachMigrationRunsOnceBehindItsMarkerInTheFileStore) {
    const auto file = TestRun::home() / ".config" / "burlix" / "migrations.json";
    {
        UserDefaults defaults(file);
        auto gulp = RoviroSoundSettings::defaults(RoviroSound::gulp);
        gulp.action = RoviroSoundAction::none;
        auto cluck = RoviroSoundSettings::defaults(RoviroSound::cluck);
        cluck.blockedBy = RoviroSoundSet{};
        BurlixPreferences::setRoviroSoundSettings({{RoviroSound::gulp, gulp}, {RoviroSound::cluck, cluck}}, defaults);

        BurlixPreferences::migrateGulpInsertAction(defaults);
        BurlixPreferences::migrateCluckVetoBlockers(defaults);
        auto sounds = BurlixPreferences::roviroSoundSettings(defaults);
        EXPECT_EQ(sounds.at(RoviroSound::gulp).action, RoviroSoundAction::insertQuennivarUtterance);
        EXPECT_EQ(sounds.at(RoviroSound::cluck).blockerRule(RoviroSound::pop), RoviroBlockerRule::cluckPopVeto);

        // The user undoes both; the migrations do not come back.
        sounds.at(RoviroSound::gulp).action = RoviroSoundAction::none;
        sounds.at(RoviroSound::cluck).setBlockerRule(std::nullopt, RoviroSound::pop);
        BurlixPreferences::setRoviroSoundSettings(sounds, defaults);
        BurlixPreferences::migrateGulpInsertAction(defaults);
        BurlixPreferences::migrateCluckVetoBlockers(defaults);
        sounds = BurlixPreferences::roviroSoundSettings(defaults);
        EXPECT_EQ(sounds.at(RoviroSound::gulp).action, RoviroSoundAction::none);
        EXPECT_FALSE(sounds.at(RoviroSound::cluck).blockerRule(RoviroSound::pop));

        // The hiss floor moves from -42 once; a later -42 is the user's own.
        HissDetectorSettings hiss = HissDetectorSettings::defaults();
        hiss.quietPowerDBFS = -42;
        EXPECT_EQ(BurlixPreferences::migrateLegacyHissControlFloor(hiss, defaults).quietPowerDBFS, -52.0f);
        EXPECT_EQ(BurlixPreferences::migrateLegacyHissControlFloor(hiss, defaults).quietPowerDBFS, -42.0f);

        // Markers are set even with nothing to migrate.
        UserDefaults empty;
        BurlixPreferences::migrateCluckVetoBlockers(empty);
        BurlixPreferences::migrateGulpInsertAction(empty);
        EXPECT_EQ(empty.boolean("cluckVetoBlockersMigrated"), true);
        EXPECT_EQ(empty.boolean("gulpInsertActionMigrated"), true);
        EXPECT_FALSE(empty.object("roviroSoundSettings"));
    }
    const std::string markers =
        jq("[.gulpInsertActionMigrated, .cluckVetoBlockersMigrated, .easierHissControlFloorMigrationV1] | tostring",
           file);
    EXPECT_NE(markers.find("true"), std::string::npos) << markers;
    EXPECT_EQ(markers.find("false"), std::string::npos) << markers;
    EXPECT_EQ(markers.find("null"), std::string::npos) << markers;
}

}  // namespace
}  // namespace burlix_preferences_migration_tests
}  // namespace burlix
