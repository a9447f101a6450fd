#pragma once
// A controller for control-dispatch tests: plain fields that the test sets, read through the
// interface the dispatch uses.
#include "Burlix/app/ControlledController.h"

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
    RoviroSoundSettings settings(const RoviroSound& sound) const override {
        const auto found = stored.find(sound);
        return found != stored.end() ? found->second : RoviroSoundSettings::defaults(sound);
    }
};

}  // namespace burlix::test
