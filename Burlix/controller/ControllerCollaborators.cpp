// The real objects behind the controller's ports.
#include "Burlix/controller/ControllerCollaborators.h"

#include <utility>

#include "Burlix/audio/CoreAudioInputCapture.h"
#include "Burlix/audio/InputDeviceDescription.h"
#include "Burlix/audio/NativeRoviroProcessingWorker.h"
#include "Burlix/guards/RoviroSpeechFeed.h"
#include "Burlix/models/ScoreboardStore.h"
#include "BurlixCore/library/ModelLibrary.h"
#include "BurlixCore/library/ModelSlot.h"
#include "BurlixCore/sound/CaptureNameAdmission.h"
#include "Platform/Audio.h"
#include "Platform/Dispatch.h"
#include "Platform/InputEvents.h"
#include "Platform/Log.h"

namespace burlix {

SystemControllerPermissions::SystemControllerPermissions()
    : SystemControllerPermissions(audio::AudioHardware::system(), InputEvents::shared()) {}

SystemControllerPermissions::SystemControllerPermissions(audio::AudioHardware& hardware, InputEvents& inputEvents)
    : hardware_(hardware), inputEvents_(inputEvents) {}

ControllerPermissions::Microphone SystemControllerPermissions::microphone() {
    // A server that can name its default input (or say it has none) is one that will record.
    return hardware_.defaultInputDevice() ? Microphone::authorized : Microphone::unavailable;
}

void SystemControllerPermissions::requestMicrophone(std::function<void(bool granted)> answer) {
    answer(microphone() == Microphone::authorized);
}

bool SystemControllerPermissions::isTrusted(bool prompt) {
    const bool trusted = inputEvents_.isTrusted();
    // Nothing here can ask the user; say what is missing where the request would be.
    if (!trusted && prompt) Log::line("input-trust-missing", {{"needs", "display-with-xtest"}});
    return trusted;
}

void NativeRoviroWorkerPort::update(const RoviroRecognizerSettings& settings) { worker_.update(settings); }
void NativeRoviroWorkerPort::setSpeechFramesPower(std::optional<float> threshold) { worker_.setSpeechFramesPower(threshold); }
void NativeRoviroWorkerPort::setPartnerLookback(const PartnerLookbackSettings& settings) {
    worker_.setPartnerLookback(settings);
}
void NativeRoviroWorkerPort::setPowerScale(float scale) { worker_.setPowerScale(scale); }
void NativeRoviroWorkerPort::setRoomRelativeDip(bool roomRelative) { worker_.setRoomRelativeDip(roomRelative); }
void NativeRoviroWorkerPort::setJudgesEveryWindow(bool judges) { worker_.setJudgesEveryWindow(judges); }

void NativeRoviroJudgingPort::whenJudged(double through, double timeout, std::function<void(bool)> done) {
    worker_.whenJudged(through, timeout, std::move(done));
}

void NativeRoviroJudgingPort::speechFrames(double from, double to, double timeout,
                                           std::function<void(std::optional<std::vector<SpeechFrame>>)> done) {
    worker_.speechFrames(from, to, timeout,
                         [done = std::move(done)](std::optional<std::vector<NativeRoviroProcessingWorker::SpeechFrame>> frames) {
                             if (!frames) return done(std::nullopt);
                             std::vector<SpeechFrame> judged;
                             judged.reserve(frames->size());
                             for (const auto& frame : *frames) judged.push_back({frame.at, frame.probability, frame.power});
                             done(std::move(judged));
                         });
}

void NativeRoviroJudgingPort::updateSoundSettings(const RoviroSoundMap<RoviroSoundSettings>& settings) {
    worker_.update(settings);
}

void NativeRoviroJudgingPort::setLiveMonitoringEnabled(bool enabled) { worker_.setLiveMonitoringEnabled(enabled); }

void NativeRoviroJudgingPort::setEnabled(bool enabled) { worker_.setEnabled(enabled); }

void NativeRoviroJudgingPort::setSpeechGate(const std::optional<RoviroSpeechGateSettings>& settings) {
    worker_.setSpeechGate(speechFeed_ ? settings : std::nullopt, speechFeed_);
}

void NativeRoviroJudgingPort::setCluckEnabled(bool enabled) { worker_.setCluckEnabled(enabled); }

void NativeRoviroJudgingPort::setSoundVisualization(const std::optional<RoviroSound>& sound) {
    worker_.setSoundVisualization(sound);
}

void NativeRoviroJudgingPort::setCluckVisualizationEnabled(bool enabled) { worker_.setCluckVisualizationEnabled(enabled); }

void NativeRoviroJudgingPort::selectModel(RoviroModelChoice choice, bool enabled,
                                          const RoviroSoundMap<RoviroSoundSettings>& settings, bool reload) {
    worker_.mailbox().close();
    worker_.selectModel(choice, enabled, settings, reload);
}

void NativeRoviroJudgingPort::setLiveCompounds(std::vector<ShadowCompositeConfiguration> configurations,
                                               const Uuid& generation, LiveCompoundFrame onFrame,
                                               std::function<void(const Uuid&)> onUnavailable) {
    worker_.setLiveCompounds(std::move(configurations), generation, std::move(onFrame), std::move(onUnavailable));
}

SystemControllerEvents::SystemControllerEvents(std::shared_ptr<ModelLibrary> library,
                                               HistoryPersistence::ScoreboardStore* scoreboards)
    : library_(std::move(library)), scoreboards_(scoreboards) {}

ControllerSubscription SystemControllerEvents::observeCatalog(std::function<void()> changed) {
    const auto token = library_->catalog.subscribe([changed = std::move(changed)](const auto&) { changed(); });
    return ControllerSubscription([weak = std::weak_ptr<ModelLibrary>(library_), token] {
        if (auto library = weak.lock()) library->catalog.unsubscribe(token);
    });
}

ControllerSubscription SystemControllerEvents::observeSlotRecovery(
    std::function<void(const std::optional<std::filesystem::path>& location)> recovered) {
    // The slot tells of a restore on the restoring thread with its locks held: hop first.
    auto observation = std::make_shared<ModelSlot::Observation>(ModelSlot::observeDidRecover(
        [recovered = std::move(recovered)](const std::filesystem::path& root, const std::string&) {
            MainActor::async([recovered, root] { recovered(root); });
        }));
    return ControllerSubscription([observation] {});
}

std::filesystem::path SystemControllerEvents::trainedDirectory() const { return library_->trainedDirectory(); }

std::optional<std::string> SystemControllerEvents::activeModelName() const { return library_->activeName(); }

std::optional<ModelCard> SystemControllerEvents::modelCard(std::string_view name) const { return library_->card(name); }

ControllerSubscription SystemControllerEvents::observeScoreboardsDidLoad(std::function<void()> loaded) {
    if (scoreboards_ == nullptr) return {};
    const auto id = scoreboards_->addScoreboardsDidLoadObserver(std::move(loaded));
    return ControllerSubscription([store = scoreboards_, id] { store->removeScoreboardsDidLoadObserver(id); });
}

void SystemControllerEvents::setSpeechFeedSubscribersChanged(std::function<void(bool subscribed)> hook) {
    // The feed calls the hook on the main actor.
    RoviroSpeechFeed::shared().setSubscribersChanged(std::move(hook));
}

bool SystemControllerEvents::speechFeedHasSubscribers() const { return RoviroSpeechFeed::shared().hasSubscribers(); }

std::optional<std::string> systemDefaultInputName() {
    auto device = CoreAudioInputCapture::defaultInputDevice();
    if (!device) return std::nullopt;
    const InputDevice description = describeInputDevice(*device);
    if (!description.name || !CaptureNameAdmission::displayName(*description.name)) return std::string();
    return description.name;
}

}  // namespace burlix
