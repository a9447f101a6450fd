// Recommended settings of a trained model's card: what is applied, what stays the user's across
// card versions, the record kept per card and the log of decisions.
#include "DetectionFixture.h"

#include <nlohmann/json.hpp>

#include "Burlix/controller/RoviroCalibration.h"
#include "Burlix/controller/RoviroCatchRateKeeper.h"
#include "Burlix/models/ModelSettingsApplication.h"
#include "BurlixCore/library/TrainedModelFacts.h"
#include "BurlixCore/library/TrainedRoviroModel.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "Platform/Digest.h"
#include "tests/Burlix/controller/LeavesNoTrainedModel.h"
#include "tests/support/TestSupport.h"

namespace burlix::detectiontest {
namespace controller_recommended_settings_tests {
namespace {

// The model library as the controller sees it: the active model's name and the cards.
struct LibraryEvents final : ControllerEvents {
    std::optional<std::string> active;
    std::map<std::string, ModelCard> cards;
    std::function<void()> catalogChanged;  // the controller's catalogue observer

    ControllerSubscription observeCatalog(std::function<void()> changed) override {
        catalogChanged = std::move(changed);
        return {};
    }
    ControllerSubscription observeSlotRecovery(
        std::function<void(const std::optional<std::filesystem::path>&)>) override {
        return {};
    }
    std::filesystem::path trainedDirectory() const override { return {}; }
    ControllerSubscription observeScoreboardsDidLoad(std::function<void()>) override { return {}; }
    void setSpeechFeedSubscribersChanged(std::function<void(bool)>) override {}
    bool speechFeedHasSubscribers() const override { return false; }
    std::optional<std::string> activeModelName() const override { return active; }
    std::optional<ModelCard> modelCard(std::string_view name) const override {
        const auto found = cards.find(std::string(name));
        if (found == cards.end()) return std::nullopt;
        return found->second;
    }
};

ModelCard::SoundSettings soundSettings(const nlohmann::json& object) {
    ModelCard::SoundSettings settings;
    for (const auto& [key, value] : object.items()) settings.insert_or_assign(key, *ModelSettingValue::fromJSON(value));
    return settings;
}

// A card named "mk" for cluck, hiss and hum with the given recommendations (sound → object).
ModelCard card(const nlohmann::json& settings, std::vector<nlohmann::json> previous = {}) {
    ModelCard result;
    result.name = "mk";
    result.labels = std::vector<std::string>{"cluck", "hiss", "hum"};
    if (!settings.is_null()) {
        ModelCard::Settings all;
        for (const auto& [sound, object] : settings.items()) all.insert_or_assign(sound, soundSettings(object));
        result.settings = all;
    }
    if (!previous.empty()) {
        result.previousSettings.emplace();
        for (const nlohmann::json& earlier : previous) {
            ModelCard::Settings all;
            for (const auto& [sound, object] : earlier.items()) all.insert_or_assign(sound, soundSettings(object));
            result.previousSettings->push_back(all);
        }
    }
    return result;
}

// The trained model's calibration: 90 % of clucks are caught at the cutoff 0.93.
void writeTrainedCalibration() {
    const auto manifest = TrainedRoviroModel::manifestURL();
    std::filesystem::create_directories(manifest.parent_path());
    test::writeFile(manifest,
                    nlohmann::json{{"labels", {"cluck", "hiss", "hum"}},
                                   {"calibration",
                                    {{"source", "held-out"}, {"model", "mk"}, {"sets", {"a"}}, {"hours", 2.0},
                                     {"sounds",
                                      {{"cluck",
                                        {{"cutoffs", {0.5, 0.93, 0.99}},
                                         {"recall", {0.99, 0.9, 0.5}},
                                         {"falsePerHour", {10, 1, 0.1}},
                                         {"testCount", 40}}}}}}}}
                        .dump());
    RoviroCalibration::invalidateCache();
}

class ControllerRecommendedSettings : public DetectionFixture {
protected:
    test::LeavesNoTrainedModel noTrainedModelAfter;  // the tests write the trained calibration
    void SetUp() override {
        DetectionFixture::SetUp();
        events = &library;
        library.active = "mk";
    }

    BurlixController& live() { return build(RoviroModelChoice::trained); }

    bool apply(const ModelCard& given, bool force = false) {
        library.cards.insert_or_assign(given.name, given);
        return controller->applyActiveModelSettings(force);
    }
    std::vector<std::string> log() const {
        return {controller->modelSettingsLog().begin(), controller->modelSettingsLog().end()};
    }
    std::map<std::string, ModelSettingsApplication> records() const {
        const auto data = defaults.data(ModelSettingsApplication::applicationsKey);
        if (!data) return {};
        return *ModelSettingsApplication::decodeRecords(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    }
    // Changes one sound's settings the way the user does.
    void userSets(const RoviroSound& sound, const std::function<void(RoviroSoundSettings&)>& change) {
        RoviroSoundSettings settings = controller->settingsFor(sound);
        change(settings);
        ASSERT_EQ(controller->changeRoviroSoundSettings(settings, sound, false), std::nullopt);
    }

    LibraryEvents library;
    // The card's name is not one that may leave the process: the log shows its opaque form.
    const std::string shown = CaptureNameAdmission::modelOutput("mk");
    std::string line(const std::string& rest) const { return "Model settings " + shown + " " + rest; }
};

TEST_F(ControllerRecommendedSettings, NothingAppliesWithoutATrainedModelACardOrRecommendations) {
    ASSERT_TRUE(shown.starts_with("model-"));
    build(RoviroModelChoice::standard);
    const RoviroSoundSettings before = controller->settingsFor(RoviroSound::cluck);
    EXPECT_FALSE(apply(card({{"cluck", {{"confidence", 0.7}}}}), true));
    EXPECT_EQ(controller->settingsFor(RoviroSound::cluck), before);

    restart(RoviroModelChoice::trained);
    library.active.reset();
    EXPECT_FALSE(controller->applyActiveModelSettings(true));
    library.active = "mk";
    EXPECT_FALSE(apply(card(nullptr)));
    EXPECT_TRUE(log().empty());
    EXPECT_FALSE(defaults.data(ModelSettingsApplication::applicationsKey));
    EXPECT_FALSE(defaults.array(ModelSettingsApplication::appliedNamesKey));

    // Only the pop's thresholds, which live with the recogniser settings: one unsupported entry.
    EXPECT_FALSE(apply(card({{"pop", {{"confidence", 0.7}}}})));
    EXPECT_EQ(log(), std::vector<std::string>{line("skipped: 1 unsupported entries")});
}

TEST_F(ControllerRecommendedSettings, FirstApplicationSetsRecordsAndTheSameCardAgainDoesNothing) {
    live();
    const ModelCard given = card({{"cluck", {{"confidence", 0.7}, {"power", 40}}},
                                  {"no_such_sound", {{"confidence", 0.5}}},
                                  {"hiss", {{"noSuchKey", 1}, {"minFrames", 2.5}}}});
    EXPECT_TRUE(apply(given));
    const RoviroSoundSettings cluck = controller->settingsFor(RoviroSound::cluck);
    EXPECT_EQ(cluck.confidence, 0.7f);
    EXPECT_EQ(cluck.power, 40);
    EXPECT_EQ(BurlixPreferences::roviroSoundSettings(defaults).at(RoviroSound::cluck), cluck);
    ASSERT_EQ(log().size(), 2u);
    EXPECT_EQ(log()[0], line("skipped: 3 unsupported entries"));
    EXPECT_TRUE(log()[1].starts_with(line("sound=cluck applied digest="))) << log()[1];
    EXPECT_EQ(log()[1].size(), line("sound=cluck applied digest=").size() + 64);

    const auto stored = records();
    ASSERT_TRUE(stored.contains("mk"));
    EXPECT_EQ(stored.at("mk").values.at("cluck").at("confidence"), ModelSettingValue{0.7});
    EXPECT_EQ(defaults.array(ModelSettingsApplication::appliedNamesKey),
              std::optional(UserDefaults::Value::Array{UserDefaults::Value("mk")}));

    EXPECT_TRUE(apply(given));
    EXPECT_EQ(log().size(), 2u);
    EXPECT_EQ(records(), stored);
}

TEST_F(ControllerRecommendedSettings, AValueTheUserChangedStaysAcrossCardVersionsUnlessForced) {
    const nlohmann::json v1 = {{"cluck", {{"confidence", 0.7}}}};
    const nlohmann::json v2 = {{"cluck", {{"confidence", 0.6}}}};
    struct Row {
        const char* what;
        std::optional<float> user;  // the user's own cutoff after v1
        bool recordKept;            // false: the name is listed but the record is gone
        bool force;
        float expected;
        bool keptLine;
    };
    const std::vector<Row> rows{
        {"model still owns it", std::nullopt, true, false, 0.6f, false},
        {"user raised it", 0.8f, true, false, 0.8f, true},
        {"user raised it, forced", 0.8f, true, true, 0.6f, false},
        {"no record: v1 is the baseline", std::nullopt, false, false, 0.6f, false},
        {"no record, user raised it", 0.8f, false, false, 0.8f, true},
    };
    for (const Row& row : rows) {
        restart(RoviroModelChoice::trained);
        ASSERT_TRUE(apply(card(v1))) << row.what;
        if (row.user) userSets(RoviroSound::cluck, [&](RoviroSoundSettings& s) { s.confidence = *row.user; });
        if (!row.recordKept) (void)defaults.remove(ModelSettingsApplication::applicationsKey);
        const auto before = log().size();
        // Nothing applied when the one recommendation stays the user's.
        EXPECT_EQ(apply(card(v2, {v1}), row.force), !row.keptLine) << row.what;
        EXPECT_EQ(controller->settingsFor(RoviroSound::cluck).confidence, row.expected) << row.what;
        const std::vector<std::string> all = log();
        const bool kept = std::find(all.begin() + std::ptrdiff_t(before), all.end(),
                                    line("kept user value: cluck.confidence")) != all.end();
        EXPECT_EQ(kept, row.keptLine) << row.what;
    }
}

TEST_F(ControllerRecommendedSettings, CatchRatesGovernTheCutoff) {
    writeTrainedCalibration();
    live();

    // A catch rate with a confidence: the confidence yields to the calibrated cutoff.
    EXPECT_TRUE(apply(card({{"cluck", {{"targetRecall", 0.9}, {"confidence", 0.6}}}})));
    EXPECT_EQ(controller->settingsFor(RoviroSound::cluck).targetRecall, 0.9f);
    EXPECT_FLOAT_EQ(controller->settingsFor(RoviroSound::cluck).confidence, 0.93f);

    // A confidence alone for a sound that follows a catch rate changes nothing.
    EXPECT_FALSE(apply(card({{"cluck", {{"confidence", 0.6}}}}), true));
    EXPECT_FLOAT_EQ(controller->settingsFor(RoviroSound::cluck).confidence, 0.93f);

    // A null catch rate removes it, and the recommended confidence applies.
    EXPECT_TRUE(apply(card({{"cluck", {{"targetRecall", nullptr}, {"confidence", 0.6}}}}), true));
    EXPECT_EQ(controller->settingsFor(RoviroSound::cluck).targetRecall, std::nullopt);
    EXPECT_EQ(controller->settingsFor(RoviroSound::cluck).confidence, 0.6f);
}

TEST_F(ControllerRecommendedSettings, ACompoundGetsItsDefinitionAndItsComponentsDefaultTiming) {
    live();
    const nlohmann::json composite = {{"components", {"cluck", "hiss"}},
                                      {"ordered", true},
                                      {"pairWindowMs", {0, 300}},
                                      {"completionCooldownMs", 200}};
    EXPECT_TRUE(apply(card({{"cluck_hiss", {{"composite", composite}}}, {"hiss", {{"rearmMs", 30}}}})));
    ASSERT_EQ(controller->modelCompoundDefinitions().size(), 1u);
    EXPECT_EQ(controller->modelCompoundSounds, std::vector<RoviroSound>{RoviroSound("cluck_hiss")});
    const auto compound = controller->settingsFor(RoviroSound("cluck_hiss")).composite;
    ASSERT_TRUE(compound);
    EXPECT_EQ(compound->components, (std::vector<std::string>{"cluck", "hiss"}));
    const RoviroSoundSettings cluck = controller->settingsFor(RoviroSound::cluck);
    EXPECT_EQ(cluck.minFrames, 2);
    EXPECT_EQ(cluck.rearmMs, 45);
    EXPECT_EQ(cluck.refractoryMs, 120);
    EXPECT_EQ(controller->settingsFor(RoviroSound::hiss).rearmMs, 30);
}

TEST_F(ControllerRecommendedSettings, ALinkedValueTheUserOwnsHoldsBackTheChangeThatWouldMoveIt) {
    ASSERT_TRUE(RoviroSound::hum.isContinuous());
    live();
    ASSERT_TRUE(apply(card({{"hum", {{"confidence", 0.8}}}})));
    userSets(RoviroSound::hum, [](RoviroSoundSettings& s) { s.continuationConfidence = 0.6f; });
    // A lower start would pull the user's continuation down with it.
    EXPECT_FALSE(apply(card({{"hum", {{"confidence", 0.5}}}})));
    EXPECT_EQ(controller->settingsFor(RoviroSound::hum).confidence, 0.8f);
    EXPECT_EQ(controller->settingsFor(RoviroSound::hum).continuationConfidence, 0.6f);
    EXPECT_EQ(log().back(), line("kept user value: hum.continuationConfidence"));
}

TEST_F(ControllerRecommendedSettings, AnUnreadableRecordFailsAndStaysAsItWas) {
    live();
    const RoviroSoundSettings before = controller->settingsFor(RoviroSound::cluck);
    const std::string damaged = R"({"mk":{"digest":"x"}})";
    ASSERT_TRUE(defaults.set(ModelSettingsApplication::applicationsKey,
                             UserDefaults::Value::Data(damaged.begin(), damaged.end())));
    EXPECT_FALSE(apply(card({{"cluck", {{"confidence", 0.7}}}})));
    EXPECT_EQ(log(), std::vector<std::string>{line("failed")});
    EXPECT_EQ(controller->settingsFor(RoviroSound::cluck), before);
    const auto data = defaults.data(ModelSettingsApplication::applicationsKey);
    ASSERT_TRUE(data);
    EXPECT_EQ(std::string(data->begin(), data->end()), damaged);
}

TEST_F(ControllerRecommendedSettings, TheKeeperDerivesCatchRateCutoffsAtOnceAndAfterEachModelChange) {
    writeTrainedCalibration();
    // The trained model hears clucks.
    const auto summary = TrainedModelHook::summary;
    TrainedModelHook::summary = [] { return TrainedModelFacts{{"cluck"}, {RoviroSound::cluck}}; };
    live();
    RoviroSoundSettings cluck = acting();
    cluck.targetRecall = 0.9f;
    setSettings(RoviroSound::cluck, cluck);

    auto keeper = std::make_unique<RoviroCatchRateKeeper>(controller);
    // The delivery waits for the main actor, so that a new model is in place first.
    EXPECT_EQ(controller->settingsFor(RoviroSound::cluck).confidence, 0.5f);
    runMain();
    EXPECT_FLOAT_EQ(controller->settingsFor(RoviroSound::cluck).confidence, 0.93f);

    setSettings(RoviroSound::cluck, cluck);
    controller->roviroModel.set(RoviroModelChoice::trained);
    runMain();
    EXPECT_FLOAT_EQ(controller->settingsFor(RoviroSound::cluck).confidence, 0.93f);

    // A delivery that finds the controller gone does nothing.
    controller->roviroModel.set(RoviroModelChoice::trained);
    keeper.reset();
    controller.reset();
    runMain();
    TrainedModelHook::summary = summary;
}

TEST(ModelSettingsApplication, DigestsIgnoreOrderAndRecordsRoundTrip) {
    EXPECT_EQ(*ModelSettingsApplication::digestOf({}), Digest::sha256Hex(std::string_view("{}")));
    RoviroSoundSettings a = RoviroSoundSettings::defaults(RoviroSound::cluck);
    RoviroSoundSettings b = a;
    a.blockedBy = RoviroSoundSet{RoviroSound::speech, RoviroSound::hiss};
    b.blockedBy = RoviroSoundSet{RoviroSound::hiss, RoviroSound::speech};
    EXPECT_EQ(*ModelSettingsApplication::fields(a), *ModelSettingsApplication::fields(b));
    EXPECT_EQ(*ModelSettingsApplication::canonicalData(nlohmann::json{{"p", "a/b"}}), R"({"p":"a/b"})");

    const ModelSettingsApplication record{std::string(64, 'a'), {{"cluck", {{"confidence", ModelSettingValue{0.5}},
                                                                            {"speechGate", ModelSettingValue{}}}}}};
    EXPECT_EQ(ModelSettingsApplication::fromJSON(record.toJSON()), record);
    EXPECT_FALSE(ModelSettingsApplication::fromJSON(nlohmann::json{{"digest", "x"}}));
}

}  // namespace
}  // namespace controller_recommended_settings_tests
}  // namespace burlix::detectiontest
