// How the controller comes into being: every stored setting read with its silent fallback,
// first values given without running any effect, then the switches read in their order and the
// handlers installed on the shared objects, each holding the controller weakly.
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <utility>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/controller/SilentShadows.h"
#include "Burlix/controller/ControllerCollaborators.h"
#include "Burlix/controller/ListeningPorts.h"
#include "Burlix/controller/UnsetCollaborators.h"
#include "Burlix/controller/ShadowModelRef.h"
#include "BurlixCore/recognizer/ClipHarvest.h"
#include "BurlixCore/recognizer/QuietBoost.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/Files.h"
#include "Platform/Json.h"
#include "Platform/Log.h"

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

namespace {

using Collaborators = BurlixController::Collaborators;

// One entry per collaborator and detection service, in declaration order. `required`: the
// controller calls it without asking first, so it cannot be built without it.
struct CollaboratorEntry {
    const char* name;
    bool required;
    bool (*isSet)(const Collaborators&);
};

constexpr CollaboratorEntry collaboratorTable[] = {
    {"defaults", true, [](const Collaborators& c) { return c.defaults != nullptr; }},
    {"standardDefaults", true, [](const Collaborators& c) { return c.standardDefaults != nullptr; }},
    {"eventBridge", true, [](const Collaborators& c) { return c.eventBridge != nullptr; }},
    {"popSourcePolicy", true, [](const Collaborators& c) { return c.popSourcePolicy != nullptr; }},
    {"runawayAlert", true, [](const Collaborators& c) { return c.runawayAlert != nullptr; }},
    {"roviroContextGuard", true, [](const Collaborators& c) { return c.roviroContextGuard != nullptr; }},
    {"captureWorker", true, [](const Collaborators& c) { return c.captureWorker != nullptr; }},
    {"shadowWorker", true, [](const Collaborators& c) { return c.shadowWorker != nullptr; }},
    {"nativeRoviroWorker", true, [](const Collaborators& c) { return c.nativeRoviroWorker != nullptr; }},
    {"hissScrollEmitter", true, [](const Collaborators& c) { return c.hissScrollEmitter != nullptr; }},
    {"previewHissScrollEmitter", true, [](const Collaborators& c) { return c.previewHissScrollEmitter != nullptr; }},
    {"hissLight", true, [](const Collaborators& c) { return c.hissLight != nullptr; }},
    {"catchUpStack", true, [](const Collaborators& c) { return c.catchUpStack != nullptr; }},
    {"permissions", true, [](const Collaborators& c) { return c.permissions != nullptr; }},
    // The CPU ledger falls back to its shared registry.
    {"counters", false, [](const Collaborators& c) { return c.counters != nullptr; }},
    {"uptime", true, [](const Collaborators& c) { return bool(c.uptime); }},
    {"defaultInputDeviceName", false, [](const Collaborators& c) { return bool(c.defaultInputDeviceName); }},
    {"events", true, [](const Collaborators& c) { return c.events != nullptr; }},
    {"revealInFileManager", true, [](const Collaborators& c) { return bool(c.revealInFileManager); }},
    {"recordingsFolder", true, [](const Collaborators& c) { return !c.recordingsFolder.empty(); }},
    // Without these the controller does the part they serve no longer; it asks before each use.
    {"listening", false, [](const Collaborators& c) { return c.listening != nullptr; }},
    {"noteLiveModel", false, [](const Collaborators& c) { return bool(c.noteLiveModel); }},
    {"openInFileManager", false, [](const Collaborators& c) { return bool(c.openInFileManager); }},
    {"pointerLocation", false, [](const Collaborators& c) { return bool(c.pointerLocation); }},
    {"updateHeldVisual", false, [](const Collaborators& c) { return bool(c.updateHeldVisual); }},
    {"detection.barrier", false, [](const Collaborators& c) { return c.detection.barrier != nullptr; }},
    {"detection.journal", false, [](const Collaborators& c) { return c.detection.journal != nullptr; }},
    {"detection.cards", false, [](const Collaborators& c) { return c.detection.cards != nullptr; }},
    {"detection.pointer", false, [](const Collaborators& c) { return c.detection.pointer != nullptr; }},
    {"detection.speechActivity", false, [](const Collaborators& c) { return c.detection.speechActivity != nullptr; }},
    {"detection.outputEcho", false, [](const Collaborators& c) { return c.detection.outputEcho != nullptr; }},
    {"detection.clipWorker", false, [](const Collaborators& c) { return c.detection.clipWorker != nullptr; }},
    {"detection.nativeWorker", false, [](const Collaborators& c) { return c.detection.nativeWorker != nullptr; }},
    {"detection.cues", false, [](const Collaborators& c) { return c.detection.cues != nullptr; }},
    {"detection.performer", false, [](const Collaborators& c) { return c.detection.performer != nullptr; }},
    {"detection.watch", false, [](const Collaborators& c) { return c.detection.watch != nullptr; }},
    {"detection.recorder", false, [](const Collaborators& c) { return c.detection.recorder != nullptr; }},
    {"detection.shadowModelsRunning", false, [](const Collaborators& c) { return bool(c.detection.shadowModelsRunning); }},
};

std::vector<std::string> unsetEntries(const Collaborators& collaborators, bool requiredOnly) {
    std::vector<std::string> unset;
    for (const CollaboratorEntry& entry : collaboratorTable) {
        if ((entry.required || !requiredOnly) && !entry.isSet(collaborators)) unset.emplace_back(entry.name);
    }
    return unset;
}

}  // namespace

std::vector<std::string> unsetCollaborators(const Collaborators& collaborators) {
    return unsetEntries(collaborators, false);
}

std::vector<std::string> missingRequiredCollaborators(const Collaborators& collaborators) {
    return unsetEntries(collaborators, true);
}

std::shared_ptr<BurlixController> BurlixController::make(Collaborators collaborators) {
    // What the controller calls without asking first must be there: a missing one is a fault of
    // whoever builds it, said once and plainly rather than found later as a crash.
    if (const std::vector<std::string> missing = missingRequiredCollaborators(collaborators); !missing.empty()) {
        std::string names;
        for (const std::string& name : missing) names += (names.empty() ? "" : ", ") + name;
        Log::line("BurlixController built without " + names);
        std::abort();
    }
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
    collaborators_.eventBridge->updateRunawaySettings(*runawaySettings);
    collaborators_.eventBridge->updateSequenceSettings(settingsFor(RoviroSound::pop), nativeRoviroSettings->popCooldownSeconds);
    roviroDiagnosticsSettings->replace(*nativeRoviroSettings);

    collaborators_.popSourcePolicy->setNativeEnabled(*isEnabled);
    collaborators_.popSourcePolicy->setRoviroEnabled(*isRoviroEnabled);

    // From here on every assignment, whoever makes it, runs its effect.
    installEffects();
    installHandlers();
}

// Gives the stored properties their values without running any effect (none is installed yet),
// so that construction stores nothing it only read.
void BurlixController::readStoredState() {
    UserDefaults& store = defaults();
    UserDefaults& standard = *collaborators_.standardDefaults;

    // The harvest and quiet-boost caches follow the standard store.
    Harvest::reload(standard);
    QuietBoost::reload(standard);
    harvestWanted = Harvest::anyEnabled() || QuietBoost::current().enabled;
    recordingsURL_ = collaborators_.recordingsFolder;

    falsePositiveBadgeSeconds.initialize(finiteNumber(standard, "falsePositiveBadgeSeconds").value_or(4));
    popCards.initialize(storedPopCards(standard));
    popCardStillSeconds.initialize(finiteNumber(standard, "popCardStillSeconds").value_or(3));
    inputDeviceUID.initialize(standard.string("inputDeviceUID"));
    micSiblingSettings.initialize(MicSiblingSettings::load(store));

    auto gate = store.string("speechGate");
    speechGate.initialize(gate ? fromRawValue<SpeechGate>(*gate).value_or(SpeechGate::both) : SpeechGate::both);

    auto shadow = ShadowModelRef::fromKey(store.string("shadowModel"));
    shadowModelKey.initialize(shadow ? std::optional<std::string>(shadow->key()) : std::nullopt);
    if (shadow && store.string("shadowModel") != shadow->key()) (void)store.set("shadowModel", shadow->key());

    partnerLookbackLive.initialize(store.boolean("partnerLookbackLive").value_or(false));
    partnerLookbackSettings.initialize(PartnerLookbackSettings::load(store));
    silentShadowKeys.initialize(SilentShadowStore::load(store));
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

    BurlixPreferences::migrateCluckSettings(store);
    BurlixPreferences::migrateCluckVetoBlockers(store);
    BurlixPreferences::migrateGulpInsertAction(store);
    cursorCueStyles.initialize(BurlixPreferences::actionCursorStyles(store));
    roviroModel.initialize(BurlixPreferences::roviroModel(store));
    roviroSoundSettings.initialize(BurlixPreferences::roviroSoundSettings(store));
    replacePopBlockedCaptures();

    settings.initialize(decodedOr(store, "detectorSettings", PopDetectorSettings{}));
    visualizationSettings.initialize(decodedOr(store, "visualizationSettings", PopVisualizationSettings{}));
    runawaySettings.initialize(BurlixPreferences::runawaySettings(store));
    roviroGuardSettings.initialize(BurlixPreferences::roviroGuardSettings(store));
    nativeRoviroSettings.initialize(BurlixPreferences::nativeRoviroSettings(*roviroModel, store));

    const HissDetectorSettings readHiss = decodedOr(store, "hissDetectorSettings", HissDetectorSettings::defaults());
    const HissDetectorSettings migratedHiss = BurlixPreferences::migrateLegacyHissControlFloor(readHiss, store);
    hissSettings.initialize(migratedHiss);
    if (!(migratedHiss == readHiss)) storeJSON("hissDetectorSettings", migratedHiss.toJSON());
    hissScrollSettings.initialize(BurlixPreferences::hissScrollSettings(store));
    hissTelemetry.setVisualizationEnabled(BurlixPreferences::hissVisualizationEnabled(store));

    audioBufferSize.initialize(BurlixPreferences::audioBufferSize(store));

    const auto defaultName = collaborators_.defaultInputDeviceName ? collaborators_.defaultInputDeviceName() : std::nullopt;
    // A name that could identify the user or the device is never shown.
    defaultInputName.initialize(defaultName ? inputDisplayName(*defaultName) : "none");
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

    // The feed's hook is one slot: the newest controller's is the one that runs.
    ControllerEvents& events = *collaborators_.events;
    events.setSpeechFeedSubscribersChanged([weak](bool subscribed) {
        if (auto controller = weak.lock()) controller->setRoviroGateSubscribed(subscribed);
    });
    if (events.speechFeedHasSubscribers()) setRoviroGateSubscribed(true);

    observeModelCatalog();

    scoreboardRecoverySubscription_ = events.observeScoreboardsDidLoad([weak] {
        auto controller = weak.lock();
        if (controller && !controller->isShuttingDown) controller->reloadShadowScoreboard();
    });
}

void BurlixController::observeModelCatalog() {
    if (modelCatalogSubscription_) return;
    std::weak_ptr<BurlixController> weak = weak_from_this();
    ControllerEvents& events = *collaborators_.events;

    modelCatalogSubscription_ = events.observeCatalog([weak] {
        MainActor::async([weak] {
            auto controller = weak.lock();
            if (!controller) return;
            controller->applyActiveModelSettings(false);
            controller->refreshShadow();
        });
    });

    modelRecoverySubscription_ = events.observeSlotRecovery([weak](const std::optional<std::filesystem::path>& location) {
        auto controller = weak.lock();
        if (!controller || controller->isShuttingDown || *controller->roviroModel != RoviroModelChoice::trained) return;
        // Only the slot the live trained model is loaded from matters.
        if (!location) return;
        const std::filesystem::path trained = controller->collaborators_.events->trainedDirectory();
        if (trained.empty() || location->lexically_normal() != trained.lexically_normal()) return;
        controller->setRoviroModel(RoviroModelChoice::trained, true);
    });

    applyActiveModelSettings(false);
}

}  // namespace burlix
