#pragma once
// The real objects behind the controller's ports where the port's owner does not implement it
// itself: the system's permissions (the sound server and the display), the live and shadow
// native workers, and the shared objects whose news the controller follows (the model library,
// the scoreboards). The session builds these and hands them to `BurlixController::make`; tests
// hand in fakes instead.
#include <memory>
#include <optional>
#include <string>

#include "Burlix/audio/NativeRoviroProcessingWorker.h"
#include "Burlix/controller/ControllerPorts.h"
#include "Burlix/controller/DetectionPorts.h"

namespace burlix {

class InputEvents;
class ModelLibrary;
namespace audio {
class AudioHardware;
}
namespace HistoryPersistence {
class ScoreboardStore;
}

// The microphone is authorised when the sound server answers (it has a default input to name,
// or none), and unavailable when it does not; nothing here ever waits for the user or refuses.
// Clicks and scrolls are trusted when a display is open with the XTest extension; a prompt
// cannot be raised, so asking logs what is missing instead.
class SystemControllerPermissions final : public ControllerPermissions {
public:
    SystemControllerPermissions();  // the system's sound server and $DISPLAY
    SystemControllerPermissions(audio::AudioHardware& hardware, InputEvents& inputEvents);

    Microphone microphone() override;
    // Answers at once, on the calling thread, with whether the microphone is authorised.
    void requestMicrophone(std::function<void(bool granted)> answer) override;
    bool isTrusted(bool prompt) override;

private:
    audio::AudioHardware& hardware_;
    InputEvents& inputEvents_;
};

// A native processing worker as the controller drives it. The worker must outlive the port.
class NativeRoviroWorkerPort final : public NativeProcessing {
public:
    explicit NativeRoviroWorkerPort(NativeRoviroProcessingWorker& worker) : worker_(worker) {}
    void update(const RoviroRecognizerSettings& settings) override;
    void setSpeechFramesPower(std::optional<float> threshold) override;
    void setPartnerLookback(const PartnerLookbackSettings& settings) override;
    void setPowerScale(float scale) override;
    void setRoomRelativeDip(bool roomRelative) override;
    void setJudgesEveryWindow(bool judges) override;

private:
    NativeRoviroProcessingWorker& worker_;
};

// The live native worker as detection handling and the settings drive it: its queries, the
// sound settings, the cluck switch, the model speech gate, the live compounds and the model
// switch. The worker must outlive the port. `speechFeed` is where the model speech gate is
// published; without one the gate stays off.
class NativeRoviroJudgingPort final : public NativeJudging {
public:
    NativeRoviroJudgingPort(NativeRoviroProcessingWorker& worker,
                            std::shared_ptr<NativeRoviroProcessingWorker::SpeechFeed> speechFeed)
        : worker_(worker), speechFeed_(std::move(speechFeed)) {}

    void whenJudged(double through, double timeout, std::function<void(bool)> done) override;
    void speechFrames(double from, double to, double timeout,
                      std::function<void(std::optional<std::vector<SpeechFrame>>)> done) override;
    void updateSoundSettings(const RoviroSoundMap<RoviroSoundSettings>& settings) override;
    void setLiveMonitoringEnabled(bool enabled) override;
    void setEnabled(bool enabled) override;
    void setSpeechGate(const std::optional<RoviroSpeechGateSettings>& settings) override;
    void setCluckEnabled(bool enabled) override;
    void setSoundVisualization(const std::optional<RoviroSound>& sound) override;
    void setCluckVisualizationEnabled(bool enabled) override;
    // The mailbox is closed here, on the caller's thread, before the switch is queued: audio
    // that arrives meanwhile is refused until the new model opens it again.
    void selectModel(RoviroModelChoice choice, bool enabled, const RoviroSoundMap<RoviroSoundSettings>& settings,
                     bool reload) override;
    void setLiveCompounds(std::vector<ShadowCompositeConfiguration> configurations, const Uuid& generation,
                          LiveCompoundFrame onFrame, std::function<void(const Uuid&)> onUnavailable) override;

private:
    NativeRoviroProcessingWorker& worker_;
    std::shared_ptr<NativeRoviroProcessingWorker::SpeechFeed> speechFeed_;
};

// The model library's catalogue and trained-model folder, the model slot's recovery notices,
// the scoreboards' load notices and the process's speech feed's subscribers. Main actor.
class SystemControllerEvents final : public ControllerEvents {
public:
    // `scoreboards` may be null (then nothing is ever told of a load); it must outlive every
    // subscription made here.
    SystemControllerEvents(std::shared_ptr<ModelLibrary> library, HistoryPersistence::ScoreboardStore* scoreboards);

    ControllerSubscription observeCatalog(std::function<void()> changed) override;
    ControllerSubscription observeSlotRecovery(
        std::function<void(const std::optional<std::filesystem::path>& location)> recovered) override;
    std::filesystem::path trainedDirectory() const override;
    std::optional<std::string> activeModelName() const override;
    std::optional<ModelCard> modelCard(std::string_view name) const override;
    ControllerSubscription observeScoreboardsDidLoad(std::function<void()> loaded) override;
    void setSpeechFeedSubscribersChanged(std::function<void(bool subscribed)> hook) override;
    bool speechFeedHasSubscribers() const override;

private:
    std::shared_ptr<ModelLibrary> library_;
    HistoryPersistence::ScoreboardStore* scoreboards_;
};

// The name of the system's default input as the controller shows it: none when the sound server
// names no default input, the empty text when the device's name is missing or not fit to show.
std::optional<std::string> systemDefaultInputName();

}  // namespace burlix
