// The shadow model: it hears the same audio as the live model on a worker of its own and never
// acts. Here the controller works out which sounds the two models share, what the shadow runs
// with, configures its worker for each capture, ties both workers' reports to the comparator
// for one comparison generation, and opens holds for the shadow's lasting sounds.
#include <algorithm>
#include <variant>

#include "BurlixCore/telemetry/CPULedger.h"
#include "Burlix/controller/BurlixController.h"
#include "Burlix/controller/BurlixControllerShadowSupport.h"
#include "Burlix/controller/ListeningPorts.h"
#include "Burlix/controller/SilentShadows.h"
#include "Burlix/models/ShadowDayLog.h"
#include "Burlix/controller/ShadowSoundSettings.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "Platform/Bundle.h"
#include "Platform/Log.h"

namespace burlix {

namespace {

std::set<std::string> labelSet(RoviroModelChoice choice) {
    const std::vector<std::string> labels = ModelChoice::labels(choice);
    return {labels.begin(), labels.end()};
}

std::set<std::string> without(std::set<std::string> set, const std::set<std::string>& removed) {
    for (const std::string& each : removed) set.erase(each);
    return set;
}

// One pairing queue for the process; made once and never destroyed, since comparators may
// still queue work while the process exits.
std::shared_ptr<Executor> shadowPairingExecutor() {
    static SerialQueue* const queue = new SerialQueue(std::string(Bundle::identifier) + ".shadow-pairing");
    return queue->executor();
}

}  // namespace

namespace shadow_support {

std::optional<ShadowModelRef> shadowRef(const std::optional<std::string>& key) {
    return ShadowModelRef::fromKey(key ? std::optional<std::string_view>(*key) : std::nullopt);
}

std::optional<ModelCard> cardOf(const BurlixController& controller, const std::optional<ShadowModelRef>& ref) {
    if (!ref || ref->isBuiltin() || !controller.modelCard) return std::nullopt;
    return controller.modelCard(ref->libraryName()->value());
}

std::set<std::string> shadowOnlyLabels(RoviroModelChoice live, const ShadowModelRef& ref) {
    return ShadowSoundSettings::labels(labelSet(live), ref.labels(), ModelChoice::nothingLabels(ref.runsAs()));
}

ShadowComparator& comparatorOf(BurlixController& controller) {
    if (!controller.shadowComparator) {
        controller.shadowComparator = ShadowComparator::make(shadowPairingExecutor(), MainActor::executor());
    }
    return *controller.shadowComparator;
}

RoviroModelChoice giveWorkerModel(NativeAudioWorker& worker, const std::optional<ShadowModelRef>& ref) {
    std::string identity = "inactive";
    if (ref && ref->isBuiltin()) identity = ref->key();
    if (ref && !ref->isBuiltin()) identity = "library:" + CaptureNameAdmission::modelOutput(ref->libraryName()->value());
    worker.setCPUBucket(CPULedger::shared().shadowBucket(identity));

    NativeRoviroProcessingWorker::ModelLoader loader;
    if (ref) {
        loader = [load = ref->loader()]() -> std::expected<std::shared_ptr<RoviroModel>, std::string> {
            auto loaded = load();
            if (loaded) return *loaded;
            if (const auto* failure = std::get_if<RoviroModelFailure>(&loaded.error())) {
                return std::unexpected(describe(*failure));
            }
            return std::unexpected(std::get<ShadowModelRef::LoadError>(loaded.error()).description());
        };
    }
    worker.setModelLoader(std::move(loader));
    return ref ? ref->runsAs() : RoviroModelChoice::standard;
}

bool cluckEnabled(BurlixController& controller, const std::set<std::string>& shadowOnly,
                  const RoviroSoundMap<RoviroSoundSettings>& soundSettings) {
    if (controller.isRecognizing(RoviroSound::cluck)) return true;
    if (!shadowOnly.contains(RoviroSound::cluck.rawValue())) return false;
    auto entry = soundSettings.find(RoviroSound::cluck);
    return entry != soundSettings.end() && entry->second.enabled;
}

std::set<std::string> shadowSounds(BurlixController& controller) {
    std::set<std::string> sounds = controller.shadowOnlySounds();
    const std::set<std::string> components = controller.shadowComponentSounds();
    sounds.insert(components.begin(), components.end());
    return sounds;
}

std::set<std::string> liveSoundsComparedWith(const BurlixController& controller, const std::set<std::string>& otherSide) {
    const std::set<std::string> liveNothing = ModelChoice::nothingLabels(*controller.roviroModel);
    std::vector<RoviroSound> live = ModelChoice::sounds(*controller.roviroModel);
    live.insert(live.end(), controller.modelCompoundSounds.begin(), controller.modelCompoundSounds.end());
    std::set<std::string> compared;
    for (const RoviroSound& sound : live) {
        if (liveNothing.contains(sound.rawValue()) || !controller.isRecognizing(sound)) continue;
        if (otherSide.contains(sound.rawValue())) compared.insert(sound.rawValue());
    }
    return compared;
}

}  // namespace shadow_support

using namespace shadow_support;

std::vector<ShadowCompositeConfiguration> BurlixController::shadowComposites() {
    const std::optional<ShadowModelRef> ref = shadowRef(*shadowModelKey);
    if (!ref) return {};
    const std::set<std::string> labels = without(ref->labels(), ModelChoice::nothingLabels(ref->runsAs()));
    std::vector<ShadowCompositeConfiguration> composites =
        ShadowSoundSettings::compositeConfigurations(cardOf(*this, ref), labels);
    // A composite named like a live label would hide that live sound: the live sound is compared.
    const std::set<std::string> liveLabels = labelSet(*roviroModel);
    std::erase_if(composites, [&](const ShadowCompositeConfiguration& composite) {
        return liveLabels.contains(composite.definition.name);
    });
    return composites;
}

std::set<std::string> BurlixController::shadowDetectorComponents() {
    std::set<std::string> components;
    for (const ShadowCompositeConfiguration& composite : shadowComposites()) {
        components.insert(composite.definition.components.begin(), composite.definition.components.end());
    }
    return components;
}

std::set<std::string> BurlixController::shadowComponentSounds() {
    const std::optional<ShadowModelRef> ref = shadowRef(*shadowModelKey);
    if (!ref) return {};
    const std::set<std::string> components = shadowDetectorComponents();
    std::set<std::string> result;
    for (const std::string& label : shadowOnlyLabels(*roviroModel, *ref)) {
        if (components.contains(label)) result.insert(label);
    }
    return result;
}

std::set<std::string> BurlixController::shadowOnlySounds() {
    const std::optional<ShadowModelRef> ref = shadowRef(*shadowModelKey);
    if (!ref) return {};
    const std::optional<ModelCard> card = cardOf(*this, ref);
    const std::set<std::string> components = shadowComponentSounds();
    std::set<std::string> result;
    for (const std::string& label : shadowOnlyLabels(*roviroModel, *ref)) {
        if (ShadowSoundSettings::isEnabled(label, card) && !components.contains(label)) result.insert(label);
    }
    std::set<std::string> liveCompounds;
    for (const RoviroSound& sound : modelCompoundSounds) liveCompounds.insert(sound.rawValue());
    for (const ShadowCompositeConfiguration& composite : shadowComposites()) {
        if (!liveCompounds.contains(composite.definition.name)) result.insert(composite.definition.name);
    }
    return result;
}

std::set<std::string> BurlixController::shadowComparedSounds() {
    const std::optional<ShadowModelRef> ref = shadowRef(*shadowModelKey);
    if (!ref) return {};
    std::set<std::string> shadowSide = ref->labels();
    for (const ShadowCompositeConfiguration& composite : shadowComposites()) shadowSide.insert(composite.definition.name);
    shadowSide = without(std::move(shadowSide), ModelChoice::nothingLabels(ref->runsAs()));
    return liveSoundsComparedWith(*this, shadowSide);
}

std::pair<RoviroRecognizerSettings, RoviroSoundMap<RoviroSoundSettings>> BurlixController::shadowSettings(
    const std::optional<RoviroCalibration>& calibration, const std::optional<ShadowModelRef>& shadow) {
    RoviroRecognizerSettings settings = *nativeRoviroSettings;
    if (settings.popTargetRecall && calibration) {
        if (auto point = calibration->point(RoviroSound::pop.rawValue(), *settings.popTargetRecall)) {
            settings.popProbabilityThreshold = point->cutoff;
        }
    }
    RoviroSoundMap<RoviroSoundSettings> soundSettings = activeRoviroSoundSettings();
    for (auto& [sound, entry] : soundSettings) {
        if (!entry.targetRecall || !calibration) continue;
        if (auto point = calibration->point(sound.rawValue(), *entry.targetRecall)) {
            entry.confidence = point->cutoff;
            entry.continuationConfidence = std::min(point->cutoff, entry.continuationConfidence);
        }
    }
    if (!shadow) return {settings, soundSettings};

    const std::optional<ModelCard> card = cardOf(*this, shadow);
    const std::set<std::string> only = shadowOnlyLabels(*roviroModel, *shadow);
    if (only.contains(RoviroSound::pop.rawValue())) {
        // The live pop thresholds belong to the live model: a shadow-only pop runs with its own.
        const RoviroRecognizerSettings own = RoviroRecognizerSettings::defaults(shadow->runsAs());
        settings.popProbabilityThreshold = own.popProbabilityThreshold;
        settings.popPowerThreshold = own.popPowerThreshold;
        settings.popCooldownSeconds = own.popCooldownSeconds;
        settings.popTargetRecall.reset();
    }
    for (const std::string& label : only) {
        const RoviroSound sound(label);
        soundSettings.insert_or_assign(sound, ShadowSoundSettings::configuration(sound, card, calibration));
    }
    return {settings, soundSettings};
}

void BurlixController::invalidateShadowComparison() {
    shadowGeneration = Uuid::random();
    // The monitor's shadow rows belong to the old generation: gone until the next binding.
    liveSounds.clearShadow();
    liveSounds.configureShadow({});
    shadowLiveEpoch = Uuid::random();
    if (ListeningServices* listening = collaborators_.listening; listening != nullptr && listening->shadowWorker != nullptr) {
        listening->shadowWorker->setShadowLiveMonitoring({}, {});
    }
    shadowGenerationStartedAt = uptime();
    comparatorOf(*this).reset();
    if (SilentShadowSet* silent = silentShadowSet()) {
        for (const auto& shadow : silent->all()) shadow->comparator->reset();
    }
    // Held shadow captures of the old generation end now.
    const std::vector<Uuid> held = shadowHolds.reset();
    ListeningServices* listening = collaborators_.listening;
    if (held.empty() || listening == nullptr || listening->intake == nullptr || !listening->intake->clipRequests) return;
    const double now = uptime();
    for (const Uuid& id : held) listening->intake->clipRequests->endHeld(id, now);
}

void BurlixController::handleShadowDetection(const RoviroDetection& detection, double at, const Uuid& generation) {
    if (generation != shadowGeneration) return;
    // `!(at >= start)` also turns away times that are not numbers.
    if (!(at >= shadowGenerationStartedAt)) return;
    const std::string& label = detection.label;
    if (!shadowComparedSounds().contains(label) && !shadowOnlySounds().contains(label)) return;
    const std::optional<ShadowModelRef> ref = shadowRef(*shadowModelKey);
    if (!ref) return;
    const RoviroSound sound(label);
    bool lasts = false;
    // A label only the shadow model has, beside the built-in sounds.
    const bool ownLabel = !sound.isBuiltIn() && shadowOnlyLabels(*roviroModel, *ref).contains(label);
    if (!ownLabel) {
        lasts = sound.isContinuous();
    } else if (!ref->isBuiltin()) {
        // A library model's own label lasts only when its card says so.
        const std::optional<ModelCard> card = cardOf(*this, ref);
        if (!card || !card->sounds) return;
        auto info = card->sounds->find(label);
        if (info == card->sounds->end()) return;
        lasts = info->second.continuous.value_or(false);
    }
    if (lasts) shadowHolds.began(label, at);
}

void BurlixController::bindShadowComparison() {
    updateShadowLiveMonitoring();
    ListeningServices* listening = collaborators_.listening;
    if (listening == nullptr || listening->shadowWorker == nullptr) return;
    const std::shared_ptr<ShadowComparator> comparator = comparatorOf(*this).shared_from_this();
    const Uuid generation = shadowGeneration;
    const std::weak_ptr<BurlixController> weak = weak_from_this();
    const std::set<std::string> components = shadowDetectorComponents();
    // A report heard while a clip plays back is the clip, not the room.
    const auto playingBack = [isPlayingBack = listening->isPlayingBack, uptime = collaborators_.uptime] {
        return isPlayingBack && isPlayingBack(uptime());
    };

    // Which of the shadow's own sounds last.
    RoviroSoundMap<bool> kinds;
    if (const std::optional<ShadowModelRef> ref = shadowRef(*shadowModelKey)) {
        const std::optional<ModelCard> card = cardOf(*this, ref);
        for (const std::string& label : shadowOnlyLabels(*roviroModel, *ref)) {
            const RoviroSound sound(label);
            bool continuous = false;
            if (sound.isBuiltIn()) {
                continuous = sound.isContinuous();
            } else if (card && card->sounds) {
                auto info = card->sounds->find(label);
                continuous = info != card->sounds->end() && info->second.continuous.value_or(false);
            }
            kinds[sound] = continuous;
        }
    }
    NativeAudioWorker& shadowWorker = *listening->shadowWorker;
    shadowWorker.setSoundKinds(std::move(kinds));
    shadowWorker.setShadowComposites(
        shadowComposites(), generation,
        [comparator, playingBack](const ShadowCompositeDetection& detection, const Uuid& reported) {
            if (playingBack()) return;
            comparator->submit(ShadowPairing::Side::shadow, detection.sound, detection.at, detection.confidence,
                               reported, detection.captureCompletedAt());
        });
    comparator->setOutcomeHandler([weak](const ShadowPairing::Result& result) {
        if (auto controller = weak.lock()) controller->handleShadowOutcome(result);
    });

    // A worker that lost audio spoils the generation: suspend it at once, and start a fresh one
    // on the main actor while the shadow still runs.
    auto onAudioGap = [comparator, weak](const Uuid& reported) {
        comparator->suspend(reported);
        MainActor::async([weak, reported] {
            auto controller = weak.lock();
            if (!controller || controller->shadowGeneration != reported) return;
            if (!controller->shadowConfigured || !controller->shadowWorkerEnabled) return;
            controller->invalidateShadowComparison();
            comparatorOf(*controller).configure(true, controller->shadowComparedSounds(), shadowSounds(*controller),
                                                controller->shadowComponentSounds(), controller->shadowGeneration,
                                                controller->shadowGenerationStartedAt);
            controller->bindShadowComparison();
        });
    };

    if (listening->liveWorker != nullptr) {
        // The live side of every silent shadow's comparison is the live worker's too.
        std::vector<std::shared_ptr<ShadowComparator>> silent;
        if (SilentShadowSet* set = silentShadowSet()) {
            for (const auto& shadow : set->all()) silent.push_back(shadow->comparator);
        }
        NativeRoviroProcessingWorker::ComparisonCallbacks live;
        live.onDetection = [comparator, silent, playingBack](const RoviroDetection& detection, double at,
                                                             const Uuid& reported) {
            if (playingBack()) return;
            comparator->submit(ShadowPairing::Side::live, detection.label, at, detection.confidence, reported);
            for (const auto& each : silent) {
                each->submit(ShadowPairing::Side::live, detection.label, at, detection.confidence, reported);
            }
        };
        live.onActivity = [](const RoviroSoundActivity&, double, const Uuid&) {};
        live.onProgress = [comparator, silent](double through, const Uuid& reported) {
            comparator->advance(ShadowPairing::Side::live, through, reported);
            for (const auto& each : silent) each->advance(ShadowPairing::Side::live, through, reported);
        };
        live.onUnavailable = [comparator, silent](const Uuid& reported) {
            comparator->suspend(reported);
            for (const auto& each : silent) each->suspend(reported);
        };
        live.onAudioGap = onAudioGap;
        listening->liveWorker->setComparison(generation, std::move(live));
    }
    bindSilentShadows(onAudioGap);

    NativeRoviroProcessingWorker::ComparisonCallbacks shadow;
    shadow.onDetection = [comparator, playingBack, weak, components](const RoviroDetection& detection, double at,
                                                                      const Uuid& reported) {
        if (playingBack()) return;
        MainActor::async([weak, detection, at, reported] {
            if (auto controller = weak.lock()) controller->handleShadowDetection(detection, at, reported);
        });
        // A component reaches the comparison only as part of its composite.
        if (components.contains(detection.label)) return;
        comparator->submit(ShadowPairing::Side::shadow, detection.label, at, detection.confidence, reported);
    };
    shadow.onActivity = [weak](const RoviroSoundActivity& activity, double at, const Uuid& reported) {
        MainActor::async([weak, activity, at, reported] {
            if (auto controller = weak.lock()) controller->handleShadowActivity(activity, at, reported);
        });
    };
    shadow.onProgress = [comparator](double through, const Uuid& reported) {
        comparator->advance(ShadowPairing::Side::shadow, through, reported);
    };
    shadow.onUnavailable = [comparator](const Uuid& reported) { comparator->suspend(reported); };
    shadow.onAudioGap = onAudioGap;
    shadowWorker.setComparison(generation, std::move(shadow));
}

void BurlixController::configureShadow(double inputSampleRate) {
    invalidateShadowComparison();
    shadowSampleRate = inputSampleRate;
    if (shadowRef(*shadowModelKey)) ShadowDayLog::shared().startTimer();

    const std::optional<ShadowModelRef> ref = shadowRef(*shadowModelKey);
    const std::optional<RoviroCalibration> calibration = ref ? ref->calibration() : std::nullopt;
    auto [settings, soundSettings] = shadowSettings(calibration, ref);
    const std::optional<ModelCard> card = cardOf(*this, ref);
    // Stored without invalidating again: the generation was renewed above.
    shadowTrialDigest = ShadowSoundSettings::digest(card);
    shadowWorkerEnabled = ref.has_value() && needsNativeRoviroModel();
    shadowConfigured = true;

    const std::set<std::string> components = shadowComponentSounds();
    const std::set<std::string> only = shadowOnlySounds();
    comparatorOf(*this).configure(shadowWorkerEnabled, shadowComparedSounds(), shadowSounds(*this), components,
                                  shadowGeneration, shadowGenerationStartedAt);

    ListeningServices* listening = collaborators_.listening;
    if (listening == nullptr || listening->shadowWorker == nullptr) return;
    NativeAudioWorker& worker = *listening->shadowWorker;

    const RoviroModelChoice choice = giveWorkerModel(worker, ref);
    // The shadow hears the cluck when the live model does, or when it is a shadow-only sound
    // its own settings leave on.
    const bool cluck = cluckEnabled(*this, only, soundSettings);

    NativeRoviroProcessingWorker::Configuration configuration;
    configuration.inputSampleRate = inputSampleRate;
    configuration.settings = settings;
    configuration.enabled = shadowWorkerEnabled;
    configuration.modelChoice = choice;
    configuration.soundSettings = std::move(soundSettings);
    configuration.cluckEnabled = cluck;
    configuration.cluckVisualizationEnabled = false;
    configuration.liveMonitoringEnabled = false;
    // Shadow detections reach the comparison through the binding below; they never act.
    configuration.callbacks.onDetection = [](const RoviroDetection&, double, RoviroModelChoice) {};
    configuration.callbacks.onStatus = [](const NativeRoviroWorkerStatus& status, RoviroModelChoice) {
        if (status.kind == NativeRoviroWorkerStatus::Kind::unavailable) {
            Log::line("Shadow model unavailable: " + status.text);
        }
    };
    worker.configure(std::move(configuration));
    syncSilentShadows();
    bindShadowComparison();
}

}  // namespace burlix
