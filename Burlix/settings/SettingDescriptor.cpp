#include "Burlix/settings/SettingDescriptor.h"

#include <array>

#include "Burlix/controller/RoviroCalibration.h"

namespace burlix {

namespace {

constexpr std::string_view classificationFloorSentence =
    " Below the other sounds' gates this lowers the classification floor, so Burlix judges quieter windows, "
    "which costs CPU.";

// Spaces and tabs (whitespace other than line breaks) at either end go.
std::string trimmedOfBlanks(const std::string& text) {
    const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

constexpr std::array<std::string_view, 12> sectionNames = {
    "general", "sequence", "thresholds", "timing", "blocking", "cards",
    "capture", "partnerLookback", "quennivarGate", "compound", "componentTiming", "insertSend",
};

}  // namespace

SoundCapabilities staticCapabilities(const RoviroSound& sound) {
    SoundCapabilities caps;
    if (sound.usesRecognitionSettings()) caps.insert(SoundCapabilities::recognition | SoundCapabilities::plainRecognition);
    if (sound.usesSoundActions()) caps.insert(SoundCapabilities::actions | SoundCapabilities::plainActions);
    if (sound.isBlockerOnly()) caps.insert(SoundCapabilities::blockerOnly);
    caps.insert(sound.isContinuous() ? SoundCapabilities::continuous : SoundCapabilities::discrete);
    if (sound.isMatchedGenerically()) caps.insert(SoundCapabilities::generic);
    return caps;
}

SoundCapabilities capabilities(const RoviroSound& sound, const RoviroSoundSettings& settings,
                               std::size_t calibrationPoints) {
    SoundCapabilities caps = staticCapabilities(sound);
    if (calibrationPoints >= 2) caps.insert(SoundCapabilities::calibrated);
    if (sound.usesSoundActions()) {
        if (settings.action == RoviroSoundAction::insertQuennivarUtterance) {
            caps.insert(SoundCapabilities::insertUtterance | SoundCapabilities::insertOrSend);
        } else if (settings.action == RoviroSoundAction::insertOrSendQuennivar) {
            caps.insert(SoundCapabilities::insertOrSend);
        }
    }
    if (settings.composite) {
        caps.remove(SoundCapabilities::plainActions | SoundCapabilities::plainRecognition |
                    SoundCapabilities::calibrated | SoundCapabilities::generic);
        caps.insert(SoundCapabilities::compound);
    }
    if (settings.minFrames || settings.rearmMs || settings.refractoryMs) caps.insert(SoundCapabilities::tunedComponents);
    return caps;
}

SoundCapabilities capabilities(const RoviroSound& sound, const RoviroSoundSettings& settings, RoviroModelChoice model) {
    std::size_t points = 0;
    if (auto calibration = RoviroCalibration::load(model)) points = calibration->points(sound.rawValue()).size();
    return capabilities(sound, settings, points);
}

SettingPresentation SettingDescriptor::presentationFor(SoundCapabilities caps) const {
    SettingPresentation adjusted = presentation;
    for (const auto& variant : variants) {
        if (caps.contains(variant.when) && variant.patch) variant.patch(adjusted);
    }
    if (flags.contains(SettingFlags::lowersFloor)) {
        adjusted.help = trimmedOfBlanks(adjusted.help + std::string(classificationFloorSentence));
    }
    return adjusted;
}

std::string_view rawValue(SettingDescriptor::Scope scope) {
    return scope == SettingDescriptor::Scope::sound ? "sound" : "global";
}

std::string_view rawValue(SettingDescriptor::Tier tier) {
    return tier == SettingDescriptor::Tier::basic ? "basic" : "advanced";
}

std::string_view rawValue(SettingDescriptor::Section section) {
    return sectionNames[static_cast<std::size_t>(section)];
}

const std::vector<SettingDescriptor::Section>& allSections() {
    static const std::vector<SettingDescriptor::Section> sections = [] {
        std::vector<SettingDescriptor::Section> all;
        for (std::size_t index = 0; index < sectionNames.size(); ++index) {
            all.push_back(static_cast<SettingDescriptor::Section>(index));
        }
        return all;
    }();
    return sections;
}

std::optional<SettingDescriptor::Section> sectionFromRawValue(std::string_view text) {
    for (std::size_t index = 0; index < sectionNames.size(); ++index) {
        if (sectionNames[index] == text) return static_cast<SettingDescriptor::Section>(index);
    }
    return std::nullopt;
}

}  // namespace burlix
