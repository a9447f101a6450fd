// How the controller comes into being: every stored setting read with its silent fallback,
// first values given without running any effect, then the switches read in their order and the
// handlers installed on the shared objects, each holding the controller weakly.
#include <nlohmann/json.hpp>

#include <cmath>
#include <utility>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/models/ShadowModelRef.h"
#include "Platform/Dispatch.h"
#include "Platform/Json.h"

namespace burlix {

namespace {

// The JSON document stored as data under `key`; none when absent, not data or not JSON.
std::optional<json::Value> storedJSON(const UserDefaults& defaults, std::string_view key) {
    auto data = defaults.data(key);
    if (!data) return std::nullopt;
    auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

template <class Settings>
Settings decodedOr(const UserDefaults& defaults, std::string_view key, Settings fallback) {
    if (auto document = storedJSON(defaults, key)) {
        if (auto decoded = Settings::fromJSON(*document)) return *decoded;
    }
    return fallback;
}

// A stored number, finite; none for anything else (NaN or infinity would stick a timer).
std::optional<double> finiteNumber(const UserDefaults& defaults, std::string_view key) {
    auto number = defaults.number(key);
    if (!number || !std::isfinite(*number)) return std::nullopt;
    return number;
}

BurlixController::PopCards storedPopCards(const UserDefaults& standard) {
    if (auto text = standard.string("popCards")) {
        if (auto cards = BurlixController::popCardsFromRawValue(*text)) return *cards;
    }
    if (auto legacy = standard.boolean("labelPopDetections"); legacy && !*legacy) return BurlixController::PopCards::off;
    return BurlixController::PopCards::whenStill;
}

}  // namespace

std::shared_ptr<BurlixController> BurlixController::make(Collaborators collaborators) {
    std::shared_ptr<BurlixController> controller(new BurlixController(std::move(collaborators)));
    controller->construct();
    return controller;
}

void BurlixController::construct() {
    readStoredState();

    // The switches, in the order their dependencies need.
    isEnabled.initialize(BurlixPreferences::recognizerEnabled(defaults()));
    syncSpeechFramesPower();
    isRoviroEnabled.initialize(BurlixPreferences::roviroEnabled(defaults(), true));
    nativeRoviroStatus.initialize(needsNativeRoviroModel() ? "Loading personalized Roviro model…" : "Native Roviro disabled");

    isHissEnabled.initialize(BurlixPreferences::hissRecognizerEnabled(defaults()));
    isHissExtendEnabled.initialize(BurlixPreferences::hissExtendsQuennivar(defaults()));
    const bool storedScroll = BurlixPreferences::hissScrollEnabled(defaults());
    isHissScrollEnabled.initialize(storedScroll && *isHissEnabled);
    // Scrolling without the hiss recogniser could never fire: the store learns it is off.
    if (storedScroll && !*isHissEnabled) (void)defaults().set("hissScrollEnabled", false);

    collaborators_.roviroContextGuard->setSettings(*roviroGuardSettings);
    collaborators_.eventBridge->updateSequenceSettings(settingsFor(RoviroSound::pop), nativeRoviroSettings->popCooldownSeconds);

    collaborators_.popSourcePolicy->setNativeEnabled(*isEnabled);
    collaborators_.popSourcePolicy->setRoviroEnabled(*isRoviroEnabled);

    // From here on every assignment, whoever makes it, runs its effect.
    installEffects();
    installHandlers();
    applyActiveModelSettings(false);
}

// Gives the stored properties their values without running any effect (none is installed yet),
// so that construction stores nothing it only read.
void BurlixController::readStoredState() {
    UserDefaults& store = defaults();
    UserDefaults& standard = *collaborators_.standardDefaults;

    falsePositiveBadgeSeconds.initialize(finiteNumber(standard, "falsePositiveBadgeSeconds").value_or(4));
    popCards.initialize(storedPopCards(standard));
    popCardStillSeconds.initialize(finiteNumber(standard, "popCardStillSeconds").value_or(3));
    inputDeviceUID.initialize(standard.string("inputDeviceUID"));

    auto gate = store.string("speechGate");
    speechGate.initialize(gate ? fromRawValue<SpeechGate>(*gate).value_or(SpeechGate::both) : SpeechGate::both);

    auto shadow = ShadowModelRef::fromKey(store.string("shadowModel"));
    shadowModelKey.initialize(shadow ? std::optional<std::string>(shadow->key()) : std::nullopt);
    if (shadow && store.string("shadowModel") != shadow->key()) (void)store.set("shadowModel", shadow->key());

    partnerLookbackLive.initialize(store.boolean("partnerLookbackLive").value_or(false));
    partnerLookbackSettings.initialize(PartnerLookbackSettings::load(store));
    std::vector<std::string> silent;
    if (auto list = store.array("silentShadowModels")) {
        for (const auto& item : *list) {
            if (const std::string* key = item.string()) silent.push_back(*key);
        }
    }
    silentShadowKeys.initialize(std::move(silent));
    soundBlockersEnabled.initialize(store.boolean("soundBlockersEnabled").value_or(true));
    showsSpeechLight.initialize(store.boolean("speechLightEnabled").value_or(false));
    roviroGateFollowsSpeechLabel.initialize(store.boolean("roviroGateFollowsSpeechLabel").value_or(false));
    roviroGateEnabled.initialize(store.boolean("roviroGateEnabled").value_or(true));
    roviroGateSettings.initialize(decodedOr(store, "roviroGateSettings", RoviroSpeechGateSettings::defaults()).sanitized());

    std::map<std::string, std::string> heldStyles;
    if (auto stored = store.dictionary("heldSoundCueStyles")) {
        for (const auto& [sound, style] : *stored) {
            const std::string* text = style.string();
            if (text == nullptr) {
                heldStyles.clear();  // one value that is not a string spoils the whole map
                break;
            }
            heldStyles.emplace(sound, *text);
        }
    }
    heldCueStyles.initialize(std::move(heldStyles));

    roviroModel.initialize(BurlixPreferences::roviroModel(store));
    roviroSoundSettings.initialize(BurlixPreferences::roviroSoundSettings(store));

    settings.initialize(decodedOr(store, "detectorSettings", PopDetectorSettings{}));
    roviroGuardSettings.initialize(BurlixPreferences::roviroGuardSettings(store));
    nativeRoviroSettings.initialize(BurlixPreferences::nativeRoviroSettings(*roviroModel, store));

    const HissDetectorSettings readHiss = decodedOr(store, "hissDetectorSettings", HissDetectorSettings::defaults());
    const HissDetectorSettings migratedHiss = BurlixPreferences::migrateLegacyHissControlFloor(readHiss, store);
    hissSettings.initialize(migratedHiss);
    if (!(migratedHiss == readHiss)) storeJSON("hissDetectorSettings", migratedHiss.toJSON());

    audioBufferSize.initialize(BurlixPreferences::audioBufferSize(store));

    const auto defaultName = collaborators_.defaultInputDeviceName ? collaborators_.defaultInputDeviceName() : std::nullopt;
    defaultInputName.initialize(defaultName ? (defaultName->empty() ? "Microphone" : *defaultName) : "none");
}

void BurlixController::installHandlers() {
    std::weak_ptr<BurlixController> weak = weak_from_this();

    // The emergency stop takes hold on the tripping thread at once; the rest waits for the
    // main actor and only for a controller that still exists.
    std::shared_ptr<PopSourceSwitches> policy = collaborators_.popSourcePolicy;
    collaborators_.eventBridge->setRunawayHandler([weak, policy](PopEventSource source, double) {
        policy->setEmergencyStopped(true);
        MainActor::async([weak, source] {
            if (auto controller = weak.lock()) controller->handlePopRunawayStop(source);
        });
    });

    const auto scrollFailed = [weak] {
        MainActor::async([weak] {
            if (auto controller = weak.lock()) controller->hissScrollFailed();
        });
    };
    collaborators_.hissScrollEmitter->setFailureHandler(scrollFailed);
    collaborators_.previewHissScrollEmitter->setFailureHandler(scrollFailed);
}

}  // namespace burlix
