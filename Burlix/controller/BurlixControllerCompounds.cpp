// Compound sounds on the controller's side: which compounds are live, handing them to the native
// worker under a generation, taking each frame's compound and component detections, claiming
// the component detections a compound completes, and releasing the component actions held back
// for a compound that never came. The road is silent: what the user sees of a compound comes
// from ordinary detection handling once a detection is handed on.
#include <algorithm>
#include <set>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/controller/BurlixControllerIntake.h"
#include "Burlix/controller/ListeningPorts.h"
#include "Burlix/audio/PlaybackGuard.h"
#include "BurlixCore/library/TrainedRoviroModel.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "Platform/Dispatch.h"

namespace burlix {

namespace {

// How much of the recent frames a compound's evidence may come from (seconds).
constexpr double frameHistorySeconds = 8.0;
// Past a deferred action's deadline, the largest reorder delay plus this must pass (seconds).
constexpr double releaseTolerance = 1e-9;
// A released action starts this long after the frame that released it (seconds).
constexpr double releaseDelay = 0.075;
// A compound's clip runs this long past its latest component (seconds).
constexpr double compoundPostRoll = 0.45;
// Frames to seconds.
constexpr double frameSeconds = 0.015;

// Component timing the sound's settings leave open.
constexpr std::int64_t defaultMinFrames = 2;
constexpr double defaultRearmMs = 45.0;
constexpr double defaultRefractoryMs = 120.0;

bool isPlaying(const PlaybackGuard::State& playback, const ShadowCompositeDetection& detection) {
    if (playback.isPlaying(detection.at)) return true;
    return std::any_of(detection.components.begin(), detection.components.end(),
                       [&](const ShadowCompositeDetection& part) { return playback.isPlaying(part.at); });
}

}  // namespace

std::vector<ShadowCompositeDefinition> BurlixController::compoundDefinitions() const {
    // Only the model's compounds can be compounds; the user's definition replaces the model's.
    std::vector<ShadowCompositeDefinition> definitions;
    for (const auto& [name, modelDefinition] : modelCompoundDefinitions()) {
        const RoviroSoundSettings settings = settingsFor(RoviroSound(name));
        definitions.push_back(settings.composite ? *settings.composite : modelDefinition);
    }
    return definitions;
}

std::optional<ShadowCompositeConfiguration> BurlixController::liveCompoundConfiguration(
    const ShadowCompositeDefinition& definition) const {
    std::set<std::string> labels;
    for (const std::string& label : ModelChoice::labels(*roviroModel)) labels.insert(label);
    if (!ShadowCompositeDefinition::validated(definition, labels)) return std::nullopt;
    if (!isRecognizing(RoviroSound(definition.name))) return std::nullopt;

    ShadowCompositeConfiguration configuration;
    configuration.definition = definition;
    for (const std::string& name : definition.components) {
        if (configuration.components.contains(name)) continue;
        const RoviroSoundSettings settings = settingsFor(RoviroSound(name));
        ShadowCompositeConfiguration::Component component;
        component.confidence = settings.confidence;
        component.power = settings.power;
        component.minFrames = settings.minFrames.value_or(defaultMinFrames);
        component.rearmMs = settings.rearmMs.value_or(defaultRearmMs);
        component.refractoryMs = settings.refractoryMs.value_or(defaultRefractoryMs);
        configuration.components.emplace(name, component);
    }
    if (!configuration.fitsCaptureHistory()) return std::nullopt;
    return configuration;
}

void BurlixController::clearCompoundState() {
    compoundActionRouter.completed.clear();
    compoundFrameHistory.clear();
    deferredCompoundActions.clear();
}

void BurlixController::refreshLiveCompounds(bool force) {
    std::vector<ShadowCompositeConfiguration> configurations;
    for (const ShadowCompositeDefinition& definition : compoundDefinitions()) {
        if (auto configuration = liveCompoundConfiguration(definition)) configurations.push_back(std::move(*configuration));
    }
    // Settings change often; while the live compounds stay the same nothing is reset.
    if (!force && configurations == liveCompoundConfigurations) return;

    liveCompoundConfigurations = configurations;
    liveCompoundGeneration = Uuid::random();
    clearCompoundState();

    NativeJudging* worker = collaborators_.detection.nativeWorker;
    if (worker == nullptr) return;
    std::weak_ptr<BurlixController> weak = weak_from_this();
    worker->setLiveCompounds(
        std::move(configurations), liveCompoundGeneration,
        [weak](const std::vector<ShadowCompositeDetection>& detections, const NativeRoviroRecognizer::RawFrame& frame,
               const Uuid& generation) {
            MainActor::async([weak, detections, frame, generation] {
                if (auto controller = weak.lock()) controller->handleLiveCompoundFrame(detections, frame, generation);
            });
        },
        [weak](const Uuid& generation) {
            MainActor::async([weak, generation] {
                if (auto controller = weak.lock()) controller->liveCompoundsUnavailable(generation);
            });
        });
}

void BurlixController::liveCompoundsUnavailable(const Uuid& generation) {
    if (generation == liveCompoundGeneration) clearCompoundState();
}

std::string BurlixController::activeModelName() const {
    const std::string name(burlix::rawValue(*roviroModel));
    return TrainedRoviroModel::specificName(name).value_or(name);
}

void BurlixController::handleLiveCompoundFrame(const std::vector<ShadowCompositeDetection>& detections,
                                               const NativeRoviroRecognizer::RawFrame& frame, const Uuid& generation) {
    // 1. Frames of a replaced generation, without a time, after the stop or from before the
    // model change are not ours.
    if (generation != liveCompoundGeneration || !frame.at || isShuttingDown || !(*frame.at >= roviroModelChangedAt)) {
        return;
    }
    const double frameAt = *frame.at;

    // 2. While the program plays audio, frames are dropped whole, held actions with them.
    const PlaybackGuard::State playback = PlaybackGuard::snapshot();
    if (playback.isPlaying(uptime()) || playback.isPlaying(frameAt)) {
        clearCompoundState();
        return;
    }

    // 3. The recent frames, for the evidence of compounds completed later.
    compoundFrameHistory.insert_or_assign(frameAt, frame);
    compoundFrameHistory.erase(compoundFrameHistory.begin(), compoundFrameHistory.lower_bound(frameAt - frameHistorySeconds));

    // 4. Acceptance, each detection with its evidence frame.
    struct Accepted {
        const ShadowCompositeDetection* detection;
        const NativeRoviroRecognizer::RawFrame* evidence;
    };
    std::vector<Accepted> accepted;
    for (const ShadowCompositeDetection& detection : detections) {
        const NativeRoviroRecognizer::RawFrame* evidence = &frame;
        if (!detection.component && !detection.components.empty()) {
            auto stored = compoundFrameHistory.find(detection.components.back().completedAt);
            if (stored == compoundFrameHistory.end()) continue;
            evidence = &stored->second;
        }
        if (evidence->blockedSounds.contains(detection.sound)) continue;
        if (isPlaying(playback, detection)) continue;
        accepted.push_back({&detection, evidence});
    }

    // 5. A completed compound claims its components: their held actions never run.
    for (const Accepted& entry : accepted) {
        if (entry.detection->component) continue;
        for (const ShadowCompositeDetection& part : entry.detection->components) {
            const DetectionKey key{part.sound, part.at};
            compoundActionRouter.completed.insert(key);
            deferredCompoundActions.erase(key);
        }
    }

    // 6. Each accepted detection becomes an ordinary one.
    for (const Accepted& entry : accepted) {
        const ShadowCompositeDetection& detection = *entry.detection;
        const RoviroSound sound(detection.sound);
        if (!isRecognizing(sound)) continue;
        captureCompoundDetection(detection);

        RoviroSoundMap<double> blockerAges;
        if (auto ages = entry.evidence->blockerAgeFrames.find(detection.sound); ages != entry.evidence->blockerAgeFrames.end()) {
            for (const auto& [blocker, frames] : ages->second) blockerAges.insert_or_assign(blocker, frames * frameSeconds);
        }
        const std::optional<double> compoundCompletion =
            detection.component ? std::nullopt : std::optional<double>(detection.decisionAvailableAt);
        handleRoviroSound(sound, detection.confidence, entry.evidence->power, detection.at, *roviroModel, blockerAges,
                          compoundCompletion, false);
    }

    // 7. Held component actions whose compound can no longer come are released, oldest first.
    double maxDelay = 0;
    for (const ShadowCompositeConfiguration& configuration : liveCompoundConfigurations) {
        maxDelay = std::max(maxDelay, configuration.reorderDelay());
    }
    const double cutoff = frameAt - maxDelay;
    std::vector<std::pair<DetectionKey, DeferredCompoundAction>> due;
    for (const auto& [key, held] : deferredCompoundActions) {
        if (held.deadline < cutoff - releaseTolerance) due.emplace_back(key, held);
    }
    std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) {
        return a.first.at != b.first.at ? a.first.at < b.first.at : a.first.sound < b.first.sound;
    });
    for (auto& [key, held] : due) {
        // An earlier release may have emptied the compound state.
        if (deferredCompoundActions.erase(key) == 0) continue;
        if (held.action) held.action(frameAt + releaseDelay);
    }
}

void BurlixController::captureCompoundDetection(const ShadowCompositeDetection& detection) {
    const CaptureIntake* intake = collaborators_.listening != nullptr ? collaborators_.listening->intake : nullptr;
    if (intake == nullptr || !intake->tickets || !intake->clipRequests) return;

    const std::string model(burlix::rawValue(*roviroModel));
    const std::string modelName = activeModelName();
    std::shared_ptr<IntakeTicket> ticket = intake->tickets->open(CaptureNameAdmission::modelOutput(model),
                                                                 CaptureNameAdmission::modelOutput(modelName));
    ticket->disposition(false, "awaiting disposition");
    registerCapture(ticket, RoviroSound(detection.sound), detection.at);

    ClipRequest request;
    request.source = PopEventSource::roviro;
    request.detectorName = "native-roviro";
    request.sound = detection.sound;
    request.model = model;
    request.modelName = modelName;
    request.detectionID = ticket->id();
    request.confidence = detection.confidence;
    request.held = RoviroSound(detection.sound).isContinuous();
    request.triggerUptime = detection.at;
    if (!detection.component) {
        request.postSeconds = std::max(detection.captureCompletedAt() - detection.at, 0.0) + compoundPostRoll;
    }
    request.awaitsRoviro = false;
    request.holdsForSequence = sequenceClipSounds->contains(detection.sound);
    // A compound's clip is a live detection's clip: a live-only disagreement may wait for it.
    request.onCompletion = [ticket, weak = weak_from_this(), completions = shadowCompletions, sound = detection.sound,
                            at = detection.at](const SavedPop* clip) {
        ticket->complete(clip);
        completeLiveShadowCapture(weak, *completions, sound, at, clip != nullptr ? std::optional(*clip) : std::nullopt);
    };
    intake->clipRequests->capture(std::move(request));
}

}  // namespace burlix
