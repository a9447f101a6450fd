#include "Burlix/app/SessionControlledController.h"

#include <optional>

#include <nlohmann/json.hpp>
#include <utility>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/controller/BurlixSession.h"
#include "Burlix/settings/ControlPrefs.h"

namespace burlix {

SessionControlledController::SessionControlledController(std::shared_ptr<BurlixController> controller)
    : controller_(std::move(controller)) {}

ControlledController* SessionControlledController::current(BurlixSession& session) {
    // One view for the process, pointed at the session's controller on every request: the
    // dispatch uses the pointer only while it answers on the main actor.
    static std::optional<SessionControlledController> view;
    std::shared_ptr<BurlixController> controller = *session.controller;
    if (controller == nullptr) {
        view.reset();
        return nullptr;
    }
    view.emplace(std::move(controller));
    return &*view;
}

RoviroModelChoice SessionControlledController::roviroModel() const { return *controller_->roviroModel; }

RoviroSoundMap<RoviroSoundSettings> SessionControlledController::roviroSoundSettings() const {
    return *controller_->roviroSoundSettings;
}

RoviroRecognizerSettings SessionControlledController::nativeRoviroSettings() const {
    return *controller_->nativeRoviroSettings;
}

std::vector<std::string> SessionControlledController::modelSettingsLog() const {
    const auto& log = controller_->modelSettingsLog();
    return {log.begin(), log.end()};
}

RoviroSoundSettings SessionControlledController::settings(const RoviroSound& sound) const {
    return controller_->settingsFor(sound);
}

std::vector<BlockerSpanLog::Entry> SessionControlledController::blockerSpans() const {
    return controller_->blockerLog.entries();
}

bool SessionControlledController::partnerLookbackLive() const { return *controller_->partnerLookbackLive; }

PartnerLookbackSettings SessionControlledController::partnerLookbackSettings() const {
    return *controller_->partnerLookbackSettings;
}

std::optional<json::Value> SessionControlledController::preferences(const json::Value& request) {
    return ControlPrefs::handle(request, *controller_);
}

json::Value SessionControlledController::preferenceValue(const std::string& key) const {
    const ControlPrefs::Pref* pref = ControlPrefs::find(key);
    return pref != nullptr ? pref->get(*controller_) : json::Value(nullptr);
}

void SessionControlledController::setRoviroModel(RoviroModelChoice choice, bool reload) {
    controller_->setRoviroModel(choice, reload);
}

void SessionControlledController::setRoviroSoundSettings(const RoviroSoundSettings& settings, const RoviroSound& sound) {
    controller_->setRoviroSoundSettings(settings, sound, false);
}

void SessionControlledController::setNativeRoviroSettings(const RoviroRecognizerSettings& settings) {
    controller_->nativeRoviroSettings.set(settings);
}

void SessionControlledController::setCatchRate(std::optional<float> recall, const RoviroSound& sound) {
    controller_->setCatchRate(recall, sound);
}

bool SessionControlledController::applyActiveModelSettings(bool force) { return controller_->applyActiveModelSettings(force); }

}  // namespace burlix
