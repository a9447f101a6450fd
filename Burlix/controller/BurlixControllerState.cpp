// The controller's published state: first values, the counter of each property and the effect
// of every assignment, and the speech-frames power synchronisation.
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>

#include "BurlixCore/telemetry/CPULedgerPublications.h"
#include "Burlix/controller/BurlixController.h"
#include "Burlix/controller/ShadowModelRef.h"
#include "Platform/Dispatch.h"
#include "Platform/Json.h"

namespace burlix {

namespace {

PublicationCounters& registryOf(const BurlixController::Collaborators& collaborators) {
    return collaborators.counters != nullptr ? *collaborators.counters : CPULedgerPublications::shared();
}

constexpr std::array<BurlixController::PopCards, 3> popCardCases{
    BurlixController::PopCards::off, BurlixController::PopCards::whenStill, BurlixController::PopCards::always};

// Keys the effects write; construction reads the same ones.
constexpr std::string_view detectorSettingsKey = "detectorSettings";
constexpr std::string_view hissDetectorSettingsKey = "hissDetectorSettings";
constexpr std::string_view silentShadowModelsKey = "silentShadowModels";
constexpr std::string_view shadowModelKeyKey = "shadowModel";

// A shadow key in its normal form: parsable keys as `ShadowModelRef` writes them, others kept
// as they are (the shadow comparison ignores what it cannot parse).
std::string normalisedShadowKey(const std::string& key) {
    auto reference = ShadowModelRef::fromKey(key);
    return reference ? reference->key() : key;
}

}  // namespace

RoviroGuardStatus::RoviroGuardStatus(PublicationCounters& counters)
    : text("Starting pop guards…", "RoviroGuardStatus.text", counters) {}

std::string_view BurlixController::rawValue(PopCards cards) {
    switch (cards) {
        case PopCards::off: return "off";
        case PopCards::whenStill: return "whenStill";
        case PopCards::always: return "always";
    }
    return "whenStill";
}

std::span<const BurlixController::PopCards> BurlixController::allPopCards() { return popCardCases; }

std::optional<BurlixController::PopCards> BurlixController::popCardsFromRawValue(std::string_view text) {
    for (PopCards cards : popCardCases) {
        if (rawValue(cards) == text) return cards;
    }
    return std::nullopt;
}

#define BURLIX_COUNTED(name, initial) name(initial, "BurlixController." #name, registryOf(collaborators))

BurlixController::BurlixController(Collaborators collaborators)
    : BURLIX_COUNTED(isEnabled, false),
      BURLIX_COUNTED(isRoviroEnabled, false),
      BURLIX_COUNTED(roviroModel, RoviroModelChoice::standard),
      BURLIX_COUNTED(roviroSoundSettings, {}),
      BURLIX_COUNTED(roviroSoundStatus, {}),
      BURLIX_COUNTED(cursorCueStyles, {}),
      BURLIX_COUNTED(heldCueStyles, {}),
      BURLIX_COUNTED(isPopRunawayStopped, false),
      BURLIX_COUNTED(nativeRoviroStatus, "Loading personalized Roviro model…"),
      BURLIX_COUNTED(nativeRoviroConfidence, std::nullopt),
      BURLIX_COUNTED(roviroGuardSettings, {}),
      BURLIX_COUNTED(isHissEnabled, false),
      BURLIX_COUNTED(isHissScrollEnabled, false),
      isHissExtendEnabled(true),
      BURLIX_COUNTED(isListening, false),
      BURLIX_COUNTED(status, "Starting native pop recognition"),
      BURLIX_COUNTED(detectionCount, 0),
      BURLIX_COUNTED(savedCount, 0),
      BURLIX_COUNTED(lastDistance, std::nullopt),
      BURLIX_COUNTED(lastPowerDBFS, std::nullopt),
      BURLIX_COUNTED(recentSignals, {}),
      BURLIX_COUNTED(audioBufferSize, AudioBufferSize::frames1024),
      BURLIX_COUNTED(actualAudioCallbackFrames, std::nullopt),
      BURLIX_COUNTED(audioInputSampleRate, std::nullopt),
      BURLIX_COUNTED(recognizerTimingSummary, {}),
      BURLIX_COUNTED(settings, {}),
      BURLIX_COUNTED(visualizationSettings, {}),
      BURLIX_COUNTED(falsePositiveBadgeSeconds, 4),
      BURLIX_COUNTED(popCards, PopCards::whenStill),
      BURLIX_COUNTED(popCardStillSeconds, 3),
      BURLIX_COUNTED(runawaySettings, {}),
      BURLIX_COUNTED(nativeRoviroSettings, RoviroRecognizerSettings::defaults(RoviroModelChoice::standard)),
      BURLIX_COUNTED(hissSettings, HissDetectorSettings::defaults()),
      BURLIX_COUNTED(hissScrollSettings, {}),
      BURLIX_COUNTED(silentShadowKeys, {}),
      BURLIX_COUNTED(shadowModelKey, std::nullopt),
      BURLIX_COUNTED(partnerLookbackLive, false),
      BURLIX_COUNTED(partnerLookbackSettings, {}),
      BURLIX_COUNTED(shadowScoreboard, {}),
      BURLIX_COUNTED(lidMicWarning, std::nullopt),
      BURLIX_COUNTED(roviroSoundPausedForTuning, std::nullopt),
      BURLIX_COUNTED(speechGate, SpeechGate::both),
      BURLIX_COUNTED(soundBlockersEnabled, true),
      BURLIX_COUNTED(showsSpeechLight, false),
      BURLIX_COUNTED(roviroGateEnabled, true),
      BURLIX_COUNTED(roviroGateFollowsSpeechLabel, false),
      BURLIX_COUNTED(roviroGateSettings, RoviroSpeechGateSettings::defaults()),
      BURLIX_COUNTED(roviroGateSubscribed, false),
      BURLIX_COUNTED(inputDeviceUID, std::nullopt),
      BURLIX_COUNTED(currentInputName, ""),
      BURLIX_COUNTED(defaultInputName, ""),
      BURLIX_COUNTED(micSiblingSettings, {}),
      BURLIX_COUNTED(micSiblingNames, {}),
      BURLIX_COUNTED(micSiblingPrimaryUID, std::nullopt),
      liveSounds(registryOf(collaborators)),
      speechPower(registryOf(collaborators)),
      hissTelemetry(true, registryOf(collaborators)),
      collaborators_(std::move(collaborators)),
      guardStatus_(registryOf(collaborators_)) {
    if (collaborators_.counters == nullptr) collaborators_.counters = &CPULedgerPublications::shared();
}

#undef BURLIX_COUNTED

BurlixController::~BurlixController() {
    if (defaultsObserver_) defaults().removeObserver(*defaultsObserver_);
}

void BurlixController::storeJSON(std::string_view key, const json::Value& value) {
    auto text = json::compact(value);
    // An encoding failure (a value JSON cannot carry) leaves the stored value as it was.
    if (!text) return;
    UserDefaults::Value::Data data(text->begin(), text->end());
    (void)defaults().set(key, std::move(data));
}

// Effects run after the value is stored, subscribers have heard of it and its counter counted.
void BurlixController::installEffects() {
    isEnabled.setEffect([this](const bool&) { syncSpeechFramesPower(); });

    roviroSoundSettings.setEffect([this](const RoviroSoundMap<RoviroSoundSettings>&) { replacePopBlockedCaptures(); });

    roviroGuardSettings.setEffect([this](const RoviroGuardSettings& old) {
        if (*roviroGuardSettings == old) return;
        BurlixPreferences::setRoviroGuardSettings(*roviroGuardSettings, defaults());
        collaborators_.roviroContextGuard->setSettings(*roviroGuardSettings);
        // The speech guard also holds pops inside the recognisers, the shadow's too.
        if (roviroGuardSettings->speech != old.speech) {
            handActiveSoundSettingsToWorker();
            refreshShadow();
        }
    });

    settings.setEffect([this](const PopDetectorSettings&) {
        storeJSON(detectorSettingsKey, settings->toJSON());
        collaborators_.captureWorker->update(*settings);
        syncSpeechFramesPower();
    });

    visualizationSettings.setEffect([this](const PopVisualizationSettings&) {
        storeJSON("visualizationSettings", visualizationSettings->toJSON());
    });

    falsePositiveBadgeSeconds.setEffect([this](const double&) {
        const double seconds = *falsePositiveBadgeSeconds;
        (void)defaults().set("falsePositiveBadgeSeconds", seconds);
        CatchUpStackSwitch& stack = *collaborators_.catchUpStack;
        // NaN is not above 0: the stack goes off rather than staying up for ever.
        const bool shown = seconds > 0;
        if (stack.isShown() == shown) return;
        stack.setShown(shown);
        if (shown) {
            stack.presentIfNeeded();
        } else {
            stack.hidePanel();
        }
    });

    popCards.setEffect([this](const PopCards&) { (void)defaults().set("popCards", rawValue(*popCards)); });
    popCardStillSeconds.setEffect([this](const double&) { (void)defaults().set("popCardStillSeconds", *popCardStillSeconds); });

    runawaySettings.setEffect([this](const PopRunawaySettings&) {
        BurlixPreferences::setRunawaySettings(*runawaySettings, defaults());
        collaborators_.eventBridge->updateRunawaySettings(*runawaySettings);
    });

    nativeRoviroSettings.setEffect([this](const RoviroRecognizerSettings&) {
        BurlixPreferences::setNativeRoviroSettings(*nativeRoviroSettings, *roviroModel, defaults());
        roviroDiagnosticsSettings->replace(*nativeRoviroSettings);
        collaborators_.nativeRoviroWorker->update(*nativeRoviroSettings);
        refreshShadow();
        collaborators_.eventBridge->updateSequenceSettings(settingsFor(RoviroSound::pop),
                                                           nativeRoviroSettings->popCooldownSeconds);
    });

    hissSettings.setEffect([this](const HissDetectorSettings&) {
        storeJSON(hissDetectorSettingsKey, hissSettings->toJSON());
        collaborators_.captureWorker->updateHiss(*hissSettings);
        hissSequence_.calls.clear();
        hissSequence_.blockedUntil = -std::numeric_limits<double>::infinity();
        hissSequence_.isActive = false;
    });

    hissScrollSettings.setEffect([this](const HissScrollSettings&) {
        BurlixPreferences::setHissScrollSettings(*hissScrollSettings, defaults());
        collaborators_.hissScrollEmitter->reset();
    });

    silentShadowKeys.setEffect([this](const std::vector<std::string>& old) {
        std::vector<std::string> normalised;
        for (const std::string& key : *silentShadowKeys) normalised.push_back(normalisedShadowKey(key));
        if (normalised != *silentShadowKeys) {
            silentShadowKeys.set(std::move(normalised));
            return;
        }
        if (*silentShadowKeys == old) return;
        UserDefaults::Value::Array list;
        for (const std::string& key : *silentShadowKeys) list.emplace_back(key);
        (void)defaults().set(silentShadowModelsKey, std::move(list));
        refreshShadow();
    });

    shadowModelKey.setEffect([this](const std::optional<std::string>& old) {
        if (*shadowModelKey) {
            std::string normalised = normalisedShadowKey(**shadowModelKey);
            if (normalised != **shadowModelKey) {
                shadowModelKey.set(std::move(normalised));
                return;
            }
        }
        if (*shadowModelKey == old) return;
        if (*shadowModelKey) {
            (void)defaults().set(shadowModelKeyKey, **shadowModelKey);
        } else {
            (void)defaults().remove(shadowModelKeyKey);
        }
        shadowModelKeyChanged();
    });

    partnerLookbackLive.setEffect([this](const bool& old) {
        if (*partnerLookbackLive == old) return;
        (void)defaults().set("partnerLookbackLive", *partnerLookbackLive);
        resetSoundSequence(RoviroSound::horseCall);
    });

    partnerLookbackSettings.setEffect([this](const PartnerLookbackSettings& old) {
        PartnerLookbackSettings sanitised = partnerLookbackSettings->sanitized();
        if (!(sanitised == *partnerLookbackSettings)) {
            partnerLookbackSettings.set(std::move(sanitised));
            return;
        }
        if (*partnerLookbackSettings == old) return;
        storeJSON("partnerLookbackSettings", partnerLookbackSettings->toJSON());
        collaborators_.nativeRoviroWorker->setPartnerLookback(*partnerLookbackSettings);
        resetSoundSequence(RoviroSound::horseCall);
    });

    const auto gateRefreshes = [this] {
        handActiveSoundSettingsToWorker();
        refreshLiveCompounds(false);
        refreshShadow();
    };
    speechGate.setEffect([this, gateRefreshes](const SpeechGate&) {
        (void)defaults().set("speechGate", burlix::rawValue(*speechGate));
        gateRefreshes();
    });
    soundBlockersEnabled.setEffect([this, gateRefreshes](const bool&) {
        (void)defaults().set("soundBlockersEnabled", *soundBlockersEnabled);
        gateRefreshes();
    });

    showsSpeechLight.setEffect([this](const bool& old) {
        if (*showsSpeechLight == old) return;
        (void)defaults().set("speechLightEnabled", *showsSpeechLight);
        updateSpeechLight(needsNativeRoviroModel());
    });

    roviroGateEnabled.setEffect([this](const bool& old) {
        if (*roviroGateEnabled == old) return;
        (void)defaults().set("roviroGateEnabled", *roviroGateEnabled);
        applyRoviroGate(old && *roviroGateSubscribed ? true : needsNativeRoviroModel());
    });
    roviroGateFollowsSpeechLabel.setEffect([this](const bool& old) {
        if (*roviroGateFollowsSpeechLabel == old) return;
        (void)defaults().set("roviroGateFollowsSpeechLabel", *roviroGateFollowsSpeechLabel);
        applyRoviroGate(needsNativeRoviroModel());
    });
    roviroGateSettings.setEffect([this](const RoviroSpeechGateSettings& old) {
        RoviroSpeechGateSettings sanitised = roviroGateSettings->sanitized();
        if (!(sanitised == *roviroGateSettings)) {
            roviroGateSettings.set(std::move(sanitised));
            return;
        }
        if (*roviroGateSettings == old) return;
        storeJSON("roviroGateSettings", roviroGateSettings->toJSON());
        applyRoviroGate(needsNativeRoviroModel());
    });

    inputDeviceUID.setEffect([this](const std::optional<std::string>& old) {
        if (*inputDeviceUID == old) return;
        if (*inputDeviceUID) {
            (void)defaults().set("inputDeviceUID", **inputDeviceUID);
        } else {
            (void)defaults().remove("inputDeviceUID");
        }
        startAudioCapture();
    });

    micSiblingSettings.setEffect([this](const MicSiblingSettings& old) {
        if (*micSiblingSettings == old) return;
        (void)defaults().set(MicSiblingSettings::enabledKey, micSiblingSettings->enabled);
        UserDefaults::Dictionary choices;
        for (const auto& [uid, chosen] : micSiblingSettings->choices) choices.emplace(uid, chosen);
        (void)defaults().set(MicSiblingSettings::choicesKey, std::move(choices));
        updateMicSiblings();
    });
}

// The capture side files a blocked pop only for the categories the pop's settings choose.
void BurlixController::replacePopBlockedCaptures() {
    popBlockedCaptures->setCategories(settingsFor(RoviroSound::pop).blockedCaptureCategories(RoviroSound::pop));
}

void BurlixController::syncSpeechFramesPower() {
    if (!defaultsObserver_) {
        std::weak_ptr<BurlixController> weak = weak_from_this();
        defaultsObserver_ = defaults().observeAll([weak](std::string_view) {
            // Changes may be made on any thread; the synchronisation runs on the main actor.
            MainActor::async([weak] {
                auto controller = weak.lock();
                if (!controller) return;
                controller->userDefaultsChanged();
            });
        });
    }

    std::optional<float> wanted;
    if (*isEnabled && settings->roviroVetoThreshold > 0) {
        wanted = 0.0f;
    } else if (defaults().boolean("horseDoubleSpeechVeto").value_or(false)) {
        wanted = settingsFor(RoviroSound::speech).power;
    }
    if (speechFramesPowerSent_) {
        const std::optional<float>& sent = *speechFramesPowerSent_;
        // NaN never equals itself; without this a NaN threshold would be sent on every change.
        const bool unchanged = sent.has_value() == wanted.has_value() &&
                               (!wanted || *sent == *wanted || (std::isnan(*sent) && std::isnan(*wanted)));
        if (unchanged) return;
    }
    speechFramesPowerSent_ = wanted;
    collaborators_.nativeRoviroWorker->setSpeechFramesPower(wanted);
}

}  // namespace burlix
