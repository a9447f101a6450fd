#include "Burlix/app/SessionControlledController.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <utility>

#include "Burlix/app/MissedCall.h"
#include "Burlix/app/MissedCallCommands.h"
#include "Burlix/app/MissedCallLocator.h"
#include "Burlix/clips/PopAudioPipeline.h"
#include "Burlix/controller/BurlixController.h"
#include "Burlix/controller/BurlixSession.h"
#include "Burlix/controller/SilentShadows.h"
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

std::optional<std::string> SessionControlledController::shadowModelKey() const { return *controller_->shadowModelKey; }

void SessionControlledController::setShadowModelKey(std::optional<std::string> key) {
    controller_->shadowModelKey.set(std::move(key));
}

std::vector<std::string> SessionControlledController::silentShadowKeys() const { return *controller_->silentShadowKeys; }

void SessionControlledController::setSilentShadowKeys(std::vector<std::string> keys) {
    controller_->silentShadowKeys.set(std::move(keys));
}

ShadowScoreboard SessionControlledController::shadowScoreboard() const { return *controller_->shadowScoreboard; }

std::set<std::string> SessionControlledController::shadowOnlySounds() const { return controller_->shadowOnlySounds(); }

std::set<std::string> SessionControlledController::shadowComponentSounds() const {
    return controller_->shadowComponentSounds();
}

std::string SessionControlledController::liveModelName() const { return controller_->liveModelName(); }

std::vector<std::string> SessionControlledController::runningSilentShadows() const {
    std::vector<std::string> keys;
    if (SilentShadowSet* set = controller_->silentShadowSet()) {
        for (const auto& shadow : set->all()) {
            if (shadow->enabled) keys.push_back(shadow->ref.outputKey());
        }
    }
    return keys;
}

namespace {

bool hotKeyRegistered() { return MissedCall::hotKeyRegistered && MissedCall::hotKeyRegistered(); }

// The socket's one reply, shared by the two roads that may give it: whichever comes first takes it.
using OneReply = std::shared_ptr<ControlledController::MissedCallSaved>;

// The controller's save outcome as the control socket replies it, unless a hold was replied.
BurlixController::MissedCallDone savedReply(OneReply reply) {
    return [reply = std::move(reply)](const SavedPop* saved, const MissedCallLocator::Explained* explained) {
        const auto done = std::exchange(*reply, nullptr);
        if (!done) return;
        if (saved == nullptr) return done(std::nullopt);
        done(MissedCallCommands::savedReply(saved->audioURL, explained, MissedCall::isHotKeyEnabled(), hotKeyRegistered()));
    };
}

// A save that waits for room is replied at once: the client does not wait for as long as the
// disk stays full. The save and its explanation go on, and log their lines, when it ends.
BurlixController::MissedCallHeld heldReply(OneReply reply) {
    return [reply = std::move(reply)](const std::string& reason, const std::filesystem::path& folder) {
        const auto done = std::exchange(*reply, nullptr);
        if (done) done(MissedCallCommands::heldReply(folder, reason, MissedCall::isHotKeyEnabled(), hotKeyRegistered()));
    };
}

}  // namespace

void SessionControlledController::prepareMissedCall(std::function<void(std::optional<PreparedMissedCall>)> done) {
    controller_->prepareMissedCall([done = std::move(done)](std::optional<BurlixController::PreparedMissedCall> prepared) {
        if (!prepared) return done(std::nullopt);
        // The window of interest reaches 0.35 s further back than the lookback.
        const auto lead = std::chrono::duration<double>(MissedCallLocator::clipLeadSeconds + prepared->seconds);
        const auto from = prepared->pressed - std::chrono::duration_cast<std::chrono::system_clock::duration>(lead);
        MissedCallCommands::listHorseCalls(from, prepared->pressed,
                                           [done, token = prepared->token, seconds = prepared->seconds](
                                               std::vector<std::string> horseCalls) {
                                               done(PreparedMissedCall{token, seconds, std::move(horseCalls)});
                                           });
    });
}

void SessionControlledController::discardMissedCall(const Uuid& token, std::function<void(bool)> done) {
    controller_->discardMissedCall(token, std::move(done));
}

void SessionControlledController::recordMissedCall(MissedCallSaved done) {
    auto reply = std::make_shared<MissedCallSaved>(std::move(done));
    controller_->recordMissedCall(savedReply(reply), heldReply(reply));
}

void SessionControlledController::commitMissedCall(const Uuid& token, MissedCallSaved done) {
    auto reply = std::make_shared<MissedCallSaved>(std::move(done));
    controller_->commitMissedCall(token, false, savedReply(reply), heldReply(reply));
}

}  // namespace burlix
