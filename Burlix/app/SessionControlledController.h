#pragma once
// SessionControlledController: the control socket's view of the session's current controller.
// The dispatch reads a `ControlledController`; this one answers from whatever controller the
// session holds at the moment of the request, so a settings import that replaces the
// controller is followed without re-installing anything.
//
// Main actor only, like the controller it reads.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Burlix/controller/ControlledController.h"

namespace burlix {

class BurlixController;
class BurlixSession;

class SessionControlledController final : public ControlledController {
public:
    explicit SessionControlledController(std::shared_ptr<BurlixController> controller);

    // The view of `session`'s current controller, or null while the session has none (before
    // its first controller, or during an import between two controllers). The view stays valid
    // until the next call.
    static ControlledController* current(BurlixSession& session);

    RoviroModelChoice roviroModel() const override;
    RoviroSoundMap<RoviroSoundSettings> roviroSoundSettings() const override;
    RoviroRecognizerSettings nativeRoviroSettings() const override;
    std::vector<std::string> modelSettingsLog() const override;
    RoviroSoundSettings settings(const RoviroSound& sound) const override;
    std::vector<BlockerSpanLog::Entry> blockerSpans() const override;
    bool partnerLookbackLive() const override;
    PartnerLookbackSettings partnerLookbackSettings() const override;
    std::optional<json::Value> preferences(const json::Value& request) override;
    json::Value preferenceValue(const std::string& key) const override;
    void setRoviroModel(RoviroModelChoice choice, bool reload) override;
    void setRoviroSoundSettings(const RoviroSoundSettings& settings, const RoviroSound& sound) override;
    void setNativeRoviroSettings(const RoviroRecognizerSettings& settings) override;
    void setCatchRate(std::optional<float> recall, const RoviroSound& sound) override;
    bool applyActiveModelSettings(bool force) override;
    std::optional<std::string> shadowModelKey() const override;
    void setShadowModelKey(std::optional<std::string> key) override;
    std::vector<std::string> silentShadowKeys() const override;
    void setSilentShadowKeys(std::vector<std::string> keys) override;
    ShadowScoreboard shadowScoreboard() const override;
    std::set<std::string> shadowOnlySounds() const override;
    std::set<std::string> shadowComponentSounds() const override;
    std::string liveModelName() const override;
    std::vector<std::string> runningSilentShadows() const override;
    void prepareMissedCall(std::function<void(std::optional<PreparedMissedCall>)> done) override;
    void discardMissedCall(const Uuid& token, std::function<void(bool)> done) override;
    void recordMissedCall(MissedCallSaved done) override;
    void commitMissedCall(const Uuid& token, MissedCallSaved done) override;

private:
    std::shared_ptr<BurlixController> controller_;
};

}  // namespace burlix
