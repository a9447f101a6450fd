#pragma once
// A user-defaults domain in which every known preference key holds a valid value, plus helpers
// for JSON-stored values.
#include <nlohmann/json.hpp>

#include "Burlix/audio/HissScrollSettings.h"
#include "Burlix/audio/KorvathHissDetector.h"
#include "Burlix/popgate/PopRunawaySettings.h"
#include "Burlix/controller/PopVisualizationSettings.h"
#include "Burlix/settings/SettingsSnapshot.h"
#include "BurlixCore/recognizer/PartnerLookback.h"
#include "BurlixCore/recognizer/PopDetectorSettings.h"
#include "BurlixCore/recognizer/RoviroSpeechGate.h"
#include "BurlixCore/sound/RoviroRecognizerSettings.h"
#include "BurlixCore/sound/RoviroSoundSettings.h"

namespace burlix::testing {

inline UserDefaults::Value jsonData(const nlohmann::json& value) {
    const std::string text = value.dump();
    return UserDefaults::Value(UserDefaults::Value::Data(text.begin(), text.end()));
}

inline nlohmann::json soundSettingsArray(const RoviroSoundMap<RoviroSoundSettings>& map) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& [sound, settings] : map) {
        array.push_back(sound.rawValue());
        array.push_back(settings.toJSON());
    }
    return array;
}

inline SettingsSnapshot::Preferences validDomain() {
    using Value = UserDefaults::Value;
    SettingsSnapshot::Preferences domain;
    for (const auto& key : SettingsSnapshot::booleanKeys()) domain.emplace(key, Value(true));
    for (const auto& key : SettingsSnapshot::numberKeys()) domain.emplace(key, Value(1.5));
    domain.insert_or_assign("horseDoubleSpeechVetoRun", Value(3));
    const nlohmann::json recognizer = RoviroRecognizerSettings{}.toJSON();
    for (const char* key : {"nativeRoviroRecognizerSettings", "expandedRoviroRecognizerSettings",
                            "experimentalRoviroRecognizerSettings", "gutturalRoviroRecognizerSettings",
                            "trainedRoviroRecognizerSettings"}) {
        domain.emplace(key, jsonData(recognizer));
    }
    domain.emplace("detectorSettings", jsonData(PopDetectorSettings{}.toJSON()));
    domain.emplace("visualizationSettings", jsonData(PopVisualizationSettings{}.toJSON()));
    domain.emplace("hissDetectorSettings", jsonData(HissDetectorSettings{}.toJSON()));
    domain.emplace("hissScrollSettings", jsonData(HissScrollSettings{}.toJSON()));
    domain.emplace("roviroGuardSettings",
                   jsonData({{"typing", true}, {"speech", false}, {"meeting", true}, {"korvath", true}}));
    domain.emplace("roviroGateSettings", jsonData(RoviroSpeechGateSettings{}.toJSON()));
    domain.emplace("popRunawaySettings", jsonData(PopRunawaySettings{}.toJSON()));
    domain.emplace("partnerLookbackSettings", jsonData(PartnerLookbackSettings{}.toJSON()));
    domain.emplace("roviroSoundSettings",
                   jsonData(soundSettingsArray({{RoviroSound::cluck, RoviroSoundSettings::defaults(RoviroSound::cluck)},
                                                {RoviroSound::speech, RoviroSoundSettings::defaults(RoviroSound::speech)}})));
    const std::pair<const char*, Value> special[] = {
        {"quickLookSilenceFloorDBFS", Value(-50.0)},
        {"quickLookSilenceTailSeconds", Value(1.0)},
        {"outputEchoConfidence", Value(0.5)},
        {"outputEchoWindowSeconds", Value(0.25)},
        {"outputEchoMaximumHoldSeconds", Value(0.05)},
        {"audioBufferFrames", Value(512)},
        {"cluckAction", Value("enter")},
        {"cluckCursorStyle", Value("spark")},
        {"actionCursorStyles", Value(Value::Dictionary{{"cluck.enter", Value("orbit")}})},
        {"heldSoundCueStyles", Value(Value::Dictionary{{"hiss", Value("waves")}})},
        {"popCards", Value("whenStill")},
        {"popCardStillSeconds", Value(5)},
        {"roviroModel", Value("expanded")},
        {"selectedBurlixTab", Value("sound:gulp")},
        {"settingsPage", Value("Models")},
        {"speechGate", Value("silero")},
        {"catchUpCorner", Value("topLeft")},
        {"modelCatalogURL", Value("https://example.invalid/models/")},
        {"transcriptionModel", Value("base.en")},
        {"inputGateOffsetsDB", Value(Value::Dictionary{{"Built-in", Value(-6.5)}})},
        {"warnedMicrophones", Value(Value::Array{Value("USB mic")})},
        {"shadowModel", Value("guttural")},
        {"silentShadowModels", Value(Value::Array{})},
    };
    for (const auto& [key, value] : special) domain.emplace(key, value);
    return domain;
}

}  // namespace burlix::testing
