#include "Burlix/views/BlockerPageModel.h"

#include <fmt/format.h>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/views/SoundPageModel.h"
#include "BurlixCore/sound/RoviroSoundAction.h"

namespace burlix::BlockerPageModel {

SpeechGate speechGateFor(const RoviroSoundSettings& settings, SpeechGate global) {
    if (global == SpeechGate::off) return SpeechGate::off;
    if (settings.speechGate) {
        if (const auto own = fromRawValue<SpeechGate>(*settings.speechGate)) return *own;
    }
    return global;
}

bool speechBlocks(const RoviroSoundSettings& settings, SpeechGate global) {
    if (global == SpeechGate::off) return false;
    if (settings.speechGate && *settings.speechGate == rawValue(SpeechGate::off)) return false;
    return !SoundAction::handlesSpeech(settings.action);
}

std::string blockedSummary(const RoviroSound& page, const SummaryInputs& inputs) {
    const bool speechPage = page == RoviroSound::speech;
    std::string text;
    bool listsCluck = false;
    for (const ModelSound& entry : inputs.sounds) {
        if (entry.sound == page || !entry.recognizing) continue;
        const RoviroSoundSet active = entry.settings.activeBlockers(
            entry.sound, speechBlocks(entry.settings, inputs.speechGate), inputs.soundBlockersEnabled);
        if (!active.contains(page)) continue;
        if (!text.empty()) text += " · ";
        text += entry.sound.title() + " " + SoundPageModel::millisecondsText(entry.settings.blockDurationSeconds) + " ms";
        if (speechPage) {
            const SpeechGate own = speechGateFor(entry.settings, inputs.speechGate);
            if (own != inputs.speechGate) text += " (" + std::string(SoundPageModel::title(own)) + ")";
        }
        listsCluck = listsCluck || entry.sound == RoviroSound::cluck;
    }
    if (page == RoviroSound::background && inputs.cluckRecognizing && !listsCluck) {
        if (!text.empty()) text += " · ";
        text += "Cluck (veto)";
    }
    return text.empty() ? "None" : text;
}

std::string blockedSummary(const BurlixController& controller, const RoviroSound& page) {
    SummaryInputs inputs;
    inputs.speechGate = *controller.speechGate;
    inputs.soundBlockersEnabled = *controller.soundBlockersEnabled;
    inputs.cluckRecognizing = controller.isRecognizing(RoviroSound::cluck);
    for (const RoviroSound& sound : ModelChoice::sounds(*controller.roviroModel)) {
        inputs.sounds.push_back({sound, controller.settingsFor(sound), controller.isRecognizing(sound)});
    }
    return blockedSummary(page, inputs);
}

std::string windowsAsMilliseconds(long long windows) {
    // 15 ms windows; a count this large was never stored by a stepper.
    if (windows > 1'000'000'000'000LL || windows < -1'000'000'000'000LL) return std::string(SoundPageModel::noNumber);
    return fmt::format("{} ms", windows * 15);
}

std::string windowsText(long long windows) { return fmt::format("{} windows", windows); }

std::string blocksHelp(const RoviroSound& page) {
    std::string help = "Sounds in use that " + SoundPageModel::lowerTitle(page) + " blocks, each with how long it " +
                       "keeps blocking after last heard (Blocked by, on each sound's page).";
    if (page == RoviroSound::speech) help += " The speech light's ring lasts the longest of these model-gated holds.";
    return help;
}

}  // namespace burlix::BlockerPageModel
