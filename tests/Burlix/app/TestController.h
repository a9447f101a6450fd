#pragma once
// A controller for control-dispatch tests: plain fields that the test sets, read through the
// interface the dispatch uses.
#include <utility>
#include <vector>

#include "Burlix/controller/ControlledController.h"

namespace burlix::test {

class TestController final : public ControlledController {
public:
    RoviroModelChoice model = RoviroModelChoice::standard;
    RoviroSoundMap<RoviroSoundSettings> stored;
    RoviroRecognizerSettings recognizer = RoviroRecognizerSettings::defaults();
    std::vector<std::string> settingsLog;

    RoviroModelChoice roviroModel() const override { return model; }
    RoviroSoundMap<RoviroSoundSettings> roviroSoundSettings() const override { return stored; }
    RoviroRecognizerSettings nativeRoviroSettings() const override { return recognizer; }
    std::vector<std::string> modelSettingsLog() const override { return settingsLog; }
    std::vector<BlockerSpanLog::Entry> spans;
    bool lookbackLive = false;
    PartnerLookbackSettings lookback;
    std::vector<BlockerSpanLog::Entry> blockerSpans() const override { return spans; }
    bool partnerLookbackLive() const override { return lookbackLive; }
    PartnerLookbackSettings partnerLookbackSettings() const override { return lookback; }
    // No controller behind it: "prefs" is refused and preference rows describe as null.
    std::optional<json::Value> preferences(const json::Value&) override { return std::nullopt; }
    json::Value preferenceValue(const std::string&) const override { return nullptr; }
    RoviroSoundSettings settings(const RoviroSound& sound) const override {
        const auto found = stored.find(sound);
        return found != stored.end() ? found->second : RoviroSoundSettings::defaults(sound);
    }
    // The changes: applied to the fields above, each noted.
    std::vector<std::pair<RoviroModelChoice, bool>> modelChanges;
    bool refusing = false;  // a compound would not admit a settings change: nothing is stored
    void setRoviroModel(RoviroModelChoice choice, bool reload) override {
        modelChanges.emplace_back(choice, reload);
        model = choice;
    }
    void setRoviroSoundSettings(const RoviroSoundSettings& settings, const RoviroSound& sound) override {
        if (!refusing) stored.insert_or_assign(sound, settings);
    }
    void setNativeRoviroSettings(const RoviroRecognizerSettings& settings) override { recognizer = settings; }
    std::vector<std::pair<std::optional<float>, RoviroSound>> catchRates;
    void setCatchRate(std::optional<float> recall, const RoviroSound& sound) override {
        catchRates.emplace_back(recall, sound);
    }
    // What `applyActiveModelSettings` answers, and the force of each call.
    bool modelSettingsInForce = false;
    std::vector<bool> modelSettingsApplications;
    // The shadow state: plain fields, set as given.
    std::optional<std::string> shadowKey;
    std::vector<std::string> silentKeys;
    ShadowScoreboard scoreboard;
    std::set<std::string> shadowOnly;
    std::set<std::string> shadowComponents;
    std::string liveName = "Standard";
    std::vector<std::string> running;
    std::optional<std::string> shadowModelKey() const override { return shadowKey; }
    void setShadowModelKey(std::optional<std::string> key) override { shadowKey = std::move(key); }
    std::vector<std::string> silentShadowKeys() const override { return silentKeys; }
    void setSilentShadowKeys(std::vector<std::string> keys) override { silentKeys = std::move(keys); }
    ShadowScoreboard shadowScoreboard() const override { return scoreboard; }
    std::set<std::string> shadowOnlySounds() const override { return shadowOnly; }
    std::set<std::string> shadowComponentSounds() const override { return shadowComponents; }
    std::string liveModelName() const override { return liveName; }
    std::vector<std::string> runningSilentShadows() const override { return running; }
    bool applyActiveModelSettings(bool force) override {
        modelSettingsApplications.push_back(force);
        return modelSettingsInForce;
    }
    // No capture worker: nothing is prepared, saved or discarded.
    void prepareMissedCall(std::function<void(std::optional<PreparedMissedCall>)> done) override { done(std::nullopt); }
    void discardMissedCall(const Uuid&, std::function<void(bool)> done) override { done(false); }
    void recordMissedCall(MissedCallSaved done) override { done(std::nullopt); }
    void commitMissedCall(const Uuid&, MissedCallSaved done) override { done(std::nullopt); }
};

}  // namespace burlix::test
