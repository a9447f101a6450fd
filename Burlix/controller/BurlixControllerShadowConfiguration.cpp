// The running shadow kept in line with the settings: a new shadow key reaches the worker's model,
// every change of the live settings reaches its settings, the cluck and the comparator, and the
// scoreboard shown is always the one of the current live/shadow pair.
#include "Burlix/controller/BurlixControllerShadowSupport.h"
#include "Burlix/controller/WatchSection.h"
#include "Burlix/models/ShadowSoundSettings.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"

namespace burlix {

using namespace shadow_support;

namespace shadow_support {

std::string outputTitle(const ShadowModelRef& ref) {
    if (auto choice = ref.choice()) return ModelChoice::title(*choice);
    return CaptureNameAdmission::modelOutput(ref.libraryName()->value());
}

}  // namespace shadow_support

std::string BurlixController::liveModelName() const { return ModelChoice::title(*roviroModel); }

std::optional<std::string> BurlixController::shadowPairKey() const {
    const std::optional<ShadowModelRef> ref = shadowRef(*shadowModelKey);
    if (!ref) return std::nullopt;
    return liveModelName() + " \u2192 " + outputTitle(*ref);
}

void BurlixController::reloadShadowScoreboard() {
    WatchSection section(collaborators_.detection.watch, [] { return std::string("reloadShadowScoreboard"); });
    ShadowScoreboardStore& store = shadowScoreboards != nullptr ? *shadowScoreboards : ShadowScoreboardStore::shared();
    const std::optional<std::string> pair = shadowPairKey();
    shadowScoreboard.set(pair ? store.load(*pair, defaults()) : ShadowScoreboard{});
}

void BurlixController::shadowModelKeyChanged() {
    invalidateShadowComparison();
    reloadShadowScoreboard();
    // Without a running capture the next start configures the worker.
    if (!shadowConfigured) return;
    ListeningServices* listening = collaborators_.listening;
    if (listening == nullptr || listening->shadowWorker == nullptr) return;
    NativeAudioWorker& worker = *listening->shadowWorker;

    const std::optional<ShadowModelRef> ref = shadowRef(*shadowModelKey);
    const RoviroModelChoice choice = giveWorkerModel(worker, ref);
    const bool enabled = ref.has_value() && needsNativeRoviroModel();
    auto soundSettings = shadowSettings(ref ? ref->calibration() : std::nullopt, ref).second;
    // Drops the audio queued for the old model and loads the new one on the worker's queue.
    worker.selectModel(choice, enabled, std::move(soundSettings), true);
    shadowWorkerEnabled = enabled;
    refreshShadow();
}

void BurlixController::refreshShadow() {
    // While the live model switches, the switch refreshes once at its end.
    if (!shadowConfigured || isChangingRoviroModel) return;
    const std::optional<ShadowModelRef> ref = shadowRef(*shadowModelKey);
    auto [settings, soundSettings] = shadowSettings(ref ? ref->calibration() : std::nullopt, ref);
    const bool needed = ref.has_value() && needsNativeRoviroModel();

    // A changed card changes what the shadow runs with: earlier results no longer count.
    const std::string digest = ShadowSoundSettings::digest(cardOf(*this, ref));
    if (shadowTrialDigest != digest) {
        invalidateShadowComparison();
        shadowTrialDigest = digest;
    }
    ListeningServices* listening = collaborators_.listening;
    NativeAudioWorker* worker = listening != nullptr ? listening->shadowWorker : nullptr;
    if (needed != shadowWorkerEnabled) {
        shadowWorkerEnabled = needed;
        invalidateShadowComparison();
        if (worker != nullptr) worker->setEnabled(needed);
    }
    const std::set<std::string> only = shadowOnlySounds();
    if (worker != nullptr) {
        const bool cluck = cluckEnabled(*this, only, soundSettings);
        worker->updateSettings(settings);
        worker->updateSoundSettings(std::move(soundSettings));
        worker->setCluckEnabled(cluck);
    }
    comparatorOf(*this).configure(needed, shadowComparedSounds(), shadowSounds(*this), shadowComponentSounds(),
                                  shadowGeneration, shadowGenerationStartedAt);
    // The silent shadows follow the same settings and generation as the shadow.
    syncSilentShadows();
    bindShadowComparison();
}

}  // namespace burlix
