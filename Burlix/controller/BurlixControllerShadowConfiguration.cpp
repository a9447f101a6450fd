// The running shadow kept in line with the settings: a new shadow key reaches the worker's model,
// every change of the live settings reaches its settings, the cluck and the comparator, and the
// scoreboard shown is always the one of the current live/shadow pair.
#include <algorithm>

#include "Burlix/controller/BurlixControllerShadowSupport.h"
#include "BurlixCore/telemetry/WatchSection.h"
#include "Burlix/controller/ShadowSoundSettings.h"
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
    // Without a running capture the next start configures the worker; the monitor's shadow rows,
    // which the new generation just took away, show the new shadow's sounds at once.
    if (!shadowConfigured) {
        updateShadowLiveMonitoring();
        return;
    }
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

void BurlixController::updateShadowLiveMonitoring() {
    shadowLiveEpoch = Uuid::random();
    const Uuid epoch = shadowLiveEpoch;
    const Uuid generation = shadowGeneration;

    // Rows only while the monitor shows: a hidden monitor costs the shadow worker nothing.
    std::vector<RoviroShadowLiveRow> rows;
    const std::optional<ShadowModelRef> ref = shadowRef(*shadowModelKey);
    if (isLiveSoundsVisible && ref) {
        const std::vector<ShadowCompositeConfiguration> composites = shadowComposites();
        std::set<std::string> compositeNames;
        for (const auto& composite : composites) compositeNames.insert(composite.definition.name);
        const RoviroSoundMap<RoviroSoundSettings> soundSettings = shadowSettings(ref->calibration(), ref).second;

        std::set<std::string> plain = shadowOnlySounds();  // ordered by name
        plain.merge(shadowComponentSounds());
        for (const std::string& sound : plain) {
            if (compositeNames.contains(sound)) continue;
            // A component shows against the thresholds its first compound detects it with.
            const auto owner = std::find_if(composites.begin(), composites.end(), [&](const auto& composite) {
                return composite.components.contains(sound);
            });
            if (owner != composites.end()) {
                const auto& component = owner->components.at(sound);
                rows.push_back({RoviroSound(sound), RoviroLiveThreshold{component.confidence, component.power}, true});
            } else if (auto own = soundSettings.find(RoviroSound(sound)); own != soundSettings.end()) {
                rows.push_back({RoviroSound(sound), RoviroLiveThreshold{own->second.confidence, own->second.power}, false});
            }
        }
        for (const std::string& name : compositeNames) rows.push_back({RoviroSound(name), std::nullopt, false});
    }
    liveSounds.configureShadow(rows);

    ListeningServices* listening = collaborators_.listening;
    if (listening == nullptr || listening->shadowWorker == nullptr) return;
    if (rows.empty()) {
        listening->shadowWorker->setShadowLiveMonitoring({}, {});
        return;
    }
    // Frames come on the worker's queue; only those of this epoch and generation, captured since
    // the generation began, reach a monitor that still shows.
    listening->shadowWorker->setShadowLiveMonitoring(
        std::move(rows), [weak = weak_from_this(), epoch, generation](const RoviroLiveFrame& frame, double capturedAt) {
            MainActor::async([weak, epoch, generation, frame, capturedAt] {
                const auto controller = weak.lock();
                if (!controller || !controller->isLiveSoundsVisible) return;
                if (controller->shadowGeneration != generation || controller->shadowLiveEpoch != epoch) return;
                if (!(capturedAt >= controller->shadowGenerationStartedAt)) return;
                controller->liveSounds.updateShadow(frame, capturedAt);
            });
        });
}

}  // namespace burlix
