// The shadow worker's configuration for each capture: the shadow model hears the same audio as
// the live model on a worker of its own and never acts.
#include "Burlix/controller/BurlixController.h"
#include "Burlix/controller/ListeningPorts.h"
#include "Burlix/models/ShadowModelRef.h"
#include "Platform/Log.h"

#include <variant>

namespace burlix {

void BurlixController::configureShadow(double inputSampleRate) {
    ListeningServices* listening = collaborators_.listening;
    shadowSampleRate = inputSampleRate;
    const std::optional<ShadowModelRef> ref =
        ShadowModelRef::fromKey(shadowModelKey->has_value() ? std::optional<std::string_view>(**shadowModelKey)
                                                            : std::nullopt);
    shadowWorkerEnabled = ref.has_value() && needsNativeRoviroModel();
    shadowConfigured = true;
    if (listening == nullptr || listening->shadowWorker == nullptr) return;

    const RoviroModelChoice choice =
        !ref ? RoviroModelChoice::standard : ref->choice().value_or(RoviroModelChoice::trained);
    NativeAudioWorker& worker = *listening->shadowWorker;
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

    NativeRoviroProcessingWorker::Configuration configuration;
    configuration.inputSampleRate = inputSampleRate;
    configuration.settings = RoviroRecognizerSettings::defaults(choice);
    configuration.enabled = shadowWorkerEnabled;
    configuration.modelChoice = choice;
    configuration.cluckEnabled = settingsFor(RoviroSound::cluck).enabled;
    configuration.cluckVisualizationEnabled = false;
    configuration.liveMonitoringEnabled = false;
    // Shadow detections only feed the comparison; they never act.
    configuration.callbacks.onDetection = [](const RoviroDetection&, double, RoviroModelChoice) {};
    configuration.callbacks.onStatus = [](const NativeRoviroWorkerStatus& status, RoviroModelChoice) {
        if (status.kind == NativeRoviroWorkerStatus::Kind::unavailable) {
            Log::line("Shadow model unavailable: " + status.text);
        }
    };
    worker.configure(std::move(configuration));
}

}  // namespace burlix
