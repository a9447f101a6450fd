// Per-sound settings: a sound's effective settings, their normalisation, the compound admission
// of a change and the store of a sound's new settings with every refresh that follows it.
#include <algorithm>
#include <map>
#include <set>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/settings/CompoundSettingsControls.h"

namespace burlix {

namespace {

// Timing a compound's components take when they set none of their own.
constexpr std::int64_t componentMinFrames = 2;
constexpr double componentRearmMs = 45;
constexpr double componentRefractoryMs = 120;

}  // namespace

RoviroSoundSettings BurlixController::settingsFor(const RoviroSound& sound) const {
    auto found = roviroSoundSettings->find(sound);
    RoviroSoundSettings settings = found != roviroSoundSettings->end() ? found->second : RoviroSoundSettings::defaults(sound);
    // Speech and background only ever block other sounds.
    if (sound.isBlockerOnly()) {
        settings.enabled = false;
        settings.action = RoviroSoundAction::none;
    }
    return settings;
}

RoviroSoundSettings BurlixController::normalizedRoviroSoundSettings(const RoviroSoundSettings& settings,
                                                                    const RoviroSound& sound,
                                                                    bool applyingCatchRate) const {
    RoviroSoundSettings result = settings;
    const RoviroSoundSettings current = settingsFor(sound);
    // A cutoff set by hand replaces the catch rate it was derived from.
    if (!applyingCatchRate && result.confidence != current.confidence && result.targetRecall == current.targetRecall) {
        result.targetRecall.reset();
    }
    if (sound.isBlockerOnly()) {
        result.enabled = false;
        result.action = RoviroSoundAction::none;
    }
    if (sound.isContinuous()) {
        result.continuationConfidence = std::min(result.continuationConfidence, result.confidence);
        result.continuationPower = std::min(result.continuationPower, result.power);
    }
    return result;
}

void BurlixController::setModelCompoundDefinitions(std::map<std::string, ShadowCompositeDefinition> definitions) {
    modelCompoundDefinitions_ = std::move(definitions);
    modelCompoundSounds.clear();
    // The map keeps its names sorted.
    for (const auto& [name, definition] : modelCompoundDefinitions_) modelCompoundSounds.emplace_back(name);
}

std::optional<std::string> BurlixController::compoundAdmissionError(const ShadowCompositeDefinition& definition,
                                                                    const RoviroSound& sound,
                                                                    const RoviroSoundSettings& settings) const {
    std::map<std::string, RoviroSoundSettings> components;
    for (const std::string& name : definition.components) {
        const RoviroSound component(name);
        components.insert_or_assign(name, component == sound ? settings : settingsFor(component));
    }
    std::set<std::string> labels;
    for (const std::string& label : ModelChoice::labels(*roviroModel)) labels.insert(label);
    for (const auto& [name, compound] : modelCompoundDefinitions()) {
        labels.insert(compound.components.begin(), compound.components.end());
    }
    return CompoundSettingsControls::admissionError(definition, labels, components);
}

void BurlixController::setRoviroSoundSettings(const RoviroSoundSettings& settings, const RoviroSound& sound,
                                              bool applyingCatchRate) {
    (void)changeRoviroSoundSettings(settings, sound, applyingCatchRate);
}

std::optional<std::string> BurlixController::changeRoviroSoundSettings(const RoviroSoundSettings& settings,
                                                                       const RoviroSound& sound,
                                                                       bool applyingCatchRate) {
    const RoviroSoundSettings n =
        normalizedRoviroSoundSettings(settings, sound, applyingCatchRate || isApplyingCatchRate);
    const RoviroSoundSettings old = settingsFor(sound);
    if (n == old) return std::nullopt;

    // A change that would break a compound is refused, and the caller learns why.
    if (n.composite) {
        if (n.composite->name != sound.rawValue()) return "Invalid compound definition";
        if (auto error = compoundAdmissionError(*n.composite, sound, n)) return error;
    }
    for (const RoviroSound& compound : modelCompoundSounds) {
        if (compound == sound) continue;
        const auto& definition = settingsFor(compound).composite;
        if (!definition) continue;
        const auto& names = definition->components;
        if (std::find(names.begin(), names.end(), sound.rawValue()) == names.end()) continue;
        if (auto error = compoundAdmissionError(*definition, sound, n)) return error;
    }

    resetSoundSequence(sound);
    const bool wasNeeded = needsNativeRoviroModel();
    if (old.action != n.action) cancelCursorPreview(CursorCueTarget::roviro(sound, old.action));
    if (old.action != n.action && n.action == RoviroSoundAction::enter) {
        // Asked once, with the system's prompt; the settings are stored whatever the answer.
        (void)collaborators_.permissions->isTrusted(true);
    }

    {
        auto all = *roviroSoundSettings;
        all.insert_or_assign(sound, n);
        roviroSoundSettings.set(std::move(all));
    }
    if (n.composite) {
        std::set<std::string> seen;
        for (const std::string& name : n.composite->components) {
            if (!seen.insert(name).second) continue;
            const RoviroSound component(name);
            RoviroSoundSettings c = settingsFor(component);
            c.minFrames = c.minFrames.value_or(componentMinFrames);
            c.rearmMs = c.rearmMs.value_or(componentRearmMs);
            c.refractoryMs = c.refractoryMs.value_or(componentRefractoryMs);
            auto all = *roviroSoundSettings;
            all.insert_or_assign(component, std::move(c));
            roviroSoundSettings.set(std::move(all));
        }
    }

    NativeJudging* worker = collaborators_.detection.nativeWorker;
    if (sound == RoviroSound::cluck && worker != nullptr) worker->setCluckEnabled(isRecognizing(RoviroSound::cluck));
    if (!isRecognizing(sound)) {
        updateHeldVisual(sound, HeldSoundCueStyle::off);
    }
    if (old.action != n.action || old.enabled != n.enabled) {
        roviroSoundRequests.erase(sound);
        std::erase_if(pendingSpeechVetoes, [&sound](const auto& entry) { return entry.second == sound; });
    }
    BurlixPreferences::setRoviroSoundSettings(*roviroSoundSettings, defaults());
    if (sound == RoviroSound::pop) {
        collaborators_.eventBridge->updateSequenceSettings(n, nativeRoviroSettings->popCooldownSeconds);
    }
    if (sound == RoviroSound::hiss) resetHissSequenceAsOfNow();
    handActiveSoundSettingsToWorker();
    refreshLiveCompounds(false);
    if (sound == RoviroSound::speech && worker != nullptr) {
        const bool gateOn = *roviroGateEnabled && *roviroGateSubscribed;
        worker->setSpeechGate(gateOn ? std::optional<RoviroSpeechGateSettings>(effectiveRoviroGateSettings()) : std::nullopt);
    }
    refreshShadow();
    updateNativeRoviroModel(wasNeeded, n.enabled);
    return std::nullopt;
}

}  // namespace burlix
