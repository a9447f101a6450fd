// Silent shadows: the further models named in "silentShadowModels" hear the microphone beside
// the live and the shadow model while a shadow model is configured. Here the controller works
// out which of them run, keeps their workers configured like the live model, binds their
// comparators to the shadow comparison's generation and records what they report.
#include <algorithm>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/controller/BurlixControllerIntake.h"
#include "Burlix/controller/BurlixControllerShadowSupport.h"
#include "Burlix/controller/ListeningPorts.h"
#include "Burlix/controller/SilentShadows.h"
#include "Burlix/models/ShadowDayLog.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "Platform/Log.h"
#include "Platform/Text.h"

namespace burlix {

namespace {

NativeRoviroProcessingWorker::ModelLoader loaderOf(const ShadowModelRef& ref) {
    return [load = ref.loader()]() -> std::expected<std::shared_ptr<RoviroModel>, std::string> {
        auto loaded = load();
        if (loaded) return *loaded;
        if (const auto* failure = std::get_if<RoviroModelFailure>(&loaded.error())) {
            return std::unexpected(describe(*failure));
        }
        return std::unexpected(std::get<ShadowModelRef::LoadError>(loaded.error()).description());
    };
}

}  // namespace

SilentShadowSet* BurlixController::silentShadowSet() const {
    ListeningServices* listening = collaborators_.listening;
    if (listening == nullptr || listening->silentShadows == nullptr) return nullptr;
    return listening->silentShadows->shadowSet();
}

std::string BurlixController::shadowOutputTitle(const ShadowModelRef& ref) { return shadow_support::outputTitle(ref); }

std::optional<ShadowModelRef> BurlixController::liveShadowRef() const {
    if (*roviroModel != RoviroModelChoice::trained) return ShadowModelRef::builtin(*roviroModel);
    const std::optional<std::string> active = activeLibraryModelName ? activeLibraryModelName() : std::nullopt;
    if (!active) return std::nullopt;
    std::optional<RawModelName> name = RawModelName::make(*active);
    if (!name) return std::nullopt;
    return ShadowModelRef::library(std::move(*name));
}

std::vector<ShadowModelRef> BurlixController::wantedSilentShadows() {
    const std::optional<ShadowModelRef> shadow =
        ShadowModelRef::fromKey(shadowModelKey->has_value() ? std::optional<std::string_view>(**shadowModelKey)
                                                            : std::nullopt);
    if (!shadow) return {};
    const std::optional<ShadowModelRef> live = liveShadowRef();
    std::vector<ShadowModelRef> wanted;
    std::set<std::string> taken;
    for (const std::string& key : *silentShadowKeys) {
        if (!SilentShadowStore::isUsableKey(key)) continue;
        const std::optional<ShadowModelRef> ref = ShadowModelRef::fromKey(key);
        if (!ref) continue;
        const std::string refKey = ref->key();
        if (refKey == shadow->key()) continue;
        if (live && *live == *ref) continue;
        if (!taken.insert(refKey).second) continue;
        wanted.push_back(*ref);
    }
    return wanted;
}

void BurlixController::syncSilentShadows() {
    SilentShadowSet* set = silentShadowSet();
    if (set == nullptr) return;
    const std::vector<ShadowModelRef> wanted = wantedSilentShadows();
    const SilentShadowSet::Shadows current = set->all();

    for (const std::shared_ptr<SilentShadow>& shadow : current) {
        if (std::ranges::find(wanted, shadow->ref) == wanted.end()) SilentShadowSet::retire(*shadow);
    }
    SilentShadowSet::Shadows next;
    for (const ShadowModelRef& ref : wanted) {
        auto kept = std::ranges::find_if(current, [&](const auto& shadow) { return shadow->ref == ref; });
        next.push_back(kept != current.end() ? *kept : set->make(ref));
    }
    for (const std::shared_ptr<SilentShadow>& shadow : next) {
        shadow->worker->setPowerScale(powerScaleSent);
        shadow->worker->setRoomRelativeDip(roomRelativeDipSent);
    }
    set->replace(next);

    const bool needed = needsNativeRoviroModel();
    const bool cluck = isRecognizing(RoviroSound::cluck);
    for (const std::shared_ptr<SilentShadow>& shadow : next) {
        auto [settings, soundSettings] = shadowSettings(shadow->calibration, std::nullopt);
        SilentShadowWorker& worker = *shadow->worker;
        if (shadow->configured) {
            if (shadow->enabled != needed) {
                shadow->enabled = needed;
                worker.setEnabled(needed);
            }
            worker.update(settings);
            worker.update(soundSettings);
            worker.setCluckEnabled(cluck);
            continue;
        }
        // Before capture starts there is no rate to configure for: the next sync does it.
        if (!shadowSampleRate) continue;
        worker.setModelLoader(loaderOf(shadow->ref));
        NativeRoviroProcessingWorker::Configuration configuration;
        configuration.inputSampleRate = *shadowSampleRate;
        configuration.settings = settings;
        configuration.enabled = needed;
        configuration.modelChoice = shadow->ref.runsAs();
        configuration.soundSettings = std::move(soundSettings);
        configuration.cluckEnabled = cluck;
        configuration.cluckVisualizationEnabled = false;
        configuration.liveMonitoringEnabled = false;
        // Detections reach the comparison through the binding; a silent shadow never acts.
        configuration.callbacks.onDetection = [](const RoviroDetection&, double, RoviroModelChoice) {};
        configuration.callbacks.onStatus = [title = shadowOutputTitle(shadow->ref)](
                                               const NativeRoviroWorkerStatus& status, RoviroModelChoice) {
            if (status.kind == NativeRoviroWorkerStatus::Kind::unavailable) {
                Log::line("Silent shadow " + title + " unavailable: " + status.text);
            }
        };
        worker.configure(std::move(configuration));
        shadow->configured = true;
        shadow->enabled = needed;
    }
}

void BurlixController::bindSilentShadows(std::function<void(const Uuid&)> onAudioGap) {
    SilentShadowSet* set = silentShadowSet();
    if (set == nullptr) return;
    ListeningServices* listening = collaborators_.listening;
    // A report heard while a clip plays back is the clip, not the room.
    const auto playingBack = [isPlayingBack = listening->isPlayingBack, uptime = collaborators_.uptime] {
        return isPlayingBack && isPlayingBack(uptime());
    };
    const Uuid generation = shadowGeneration;
    const std::weak_ptr<BurlixController> weak = weak_from_this();
    for (const std::shared_ptr<SilentShadow>& shadow : set->all()) {
        const bool active = shadowConfigured && shadow->enabled && shadow->configured;
        const std::shared_ptr<ShadowComparator> comparator = shadow->comparator;
        comparator->configure(active, comparedSounds(*shadow), {}, {}, generation, shadowGenerationStartedAt);
        comparator->setOutcomeHandler([weak, title = shadowOutputTitle(shadow->ref)](const ShadowPairing::Result& result) {
            if (auto controller = weak.lock()) controller->handleSilentShadowOutcome(result, title);
        });

        NativeRoviroProcessingWorker::ComparisonCallbacks callbacks;
        callbacks.onDetection = [comparator, playingBack](const RoviroDetection& detection, double at,
                                                          const Uuid& reported) {
            if (playingBack()) return;
            comparator->submit(ShadowPairing::Side::shadow, detection.label, at, detection.confidence, reported);
        };
        callbacks.onActivity = [](const RoviroSoundActivity&, double, const Uuid&) {};
        callbacks.onProgress = [comparator](double through, const Uuid& reported) {
            comparator->advance(ShadowPairing::Side::shadow, through, reported);
        };
        callbacks.onUnavailable = [comparator](const Uuid& reported) { comparator->suspend(reported); };
        callbacks.onAudioGap = onAudioGap;
        shadow->worker->setComparison(generation, std::move(callbacks));
    }
}

std::set<std::string> BurlixController::comparedSounds(const SilentShadow& shadow) {
    std::set<std::string> silentSide = shadow.labels;
    for (const std::string& nothing : ModelChoice::nothingLabels(shadow.ref.runsAs())) silentSide.erase(nothing);
    return shadow_support::liveSoundsComparedWith(*this, silentSide);
}

void BurlixController::handleSilentShadowOutcome(const ShadowPairing::Result& result, const std::string& model) {
    if (result.generation != shadowGeneration) return;
    const auto when = Intake::wallDate(result.event.at, uptimeClock());
    const std::string day = text::dayString(when);
    if (recordShadowDay) {
        recordShadowDay(model, false, liveModelName(), result, when);
    } else {
        ShadowDayLog::shared().record(model, false, liveModelName(), result, when);
    }
    if (result.outcome != ShadowPairing::Outcome::liveOnly) return;

    const std::string sound = result.event.sound;
    const double at = result.event.at;
    liveShadowCaptures.whenComplete(sound, at, [weak = weak_from_this(), model, sound, at,
                                                day](const std::optional<SavedPop>& clip) {
        if (!clip) return;
        auto controller = weak.lock();
        if (!controller) return;
        if (controller->attachShadowDay) {
            controller->attachShadowDay(model, sound, at, ShadowPairing::Outcome::liveOnly, day, clip->audioURL);
        } else {
            ShadowDayLog::shared().attach(model, sound, at, ShadowPairing::Outcome::liveOnly, day, clip->audioURL);
        }
    });
}

}  // namespace burlix
