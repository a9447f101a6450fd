// Live model switching: quiets what belongs to the old model, publishes and stores the new
// choice with its recogniser settings, and hands the model to the native worker with its audio
// mailbox closed first, so the worker never hears audio between the two models.
#include "Burlix/controller/BurlixController.h"
#include "Burlix/controller/ListeningPorts.h"
#include "BurlixCore/library/TrainedRoviroModel.h"

namespace burlix {

void BurlixController::setRoviroModel(RoviroModelChoice choice, bool reload) {
    // The echo guard's own recogniser follows every request, also one that changes nothing here.
    if (ListeningServices* listening = collaborators_.listening; listening != nullptr && listening->configureEcho) {
        listening->configureEcho(choice, reload);
    }
    // A trained model whose name cannot be used is never live: the standard model stands in.
    const RoviroModelChoice effective =
        choice == RoviroModelChoice::trained && TrainedRoviroModel::hasInvalidName() ? RoviroModelChoice::standard : choice;
    pendingSpeechVetoes.clear();
    if (effective == *roviroModel && !reload) return;

    // Results of the old model no longer count.
    invalidateShadowComparison();
    isChangingRoviroModel = true;
    resetSoundSequences();
    updateHeldVisual();
    if (isNativeRoviroUnavailable && !*isPopRunawayStopped) {
        isRoviroEnabled.set(BurlixPreferences::roviroEnabled(defaults(), true));
    }
    // Native pops wait until the new model reports that it listens.
    collaborators_.popSourcePolicy->setRoviroEnabled(false);
    setModelCompoundDefinitions({});
    roviroModel.set(effective);
    nativeRoviroSettings.set(BurlixPreferences::nativeRoviroSettings(effective, defaults()));
    applyActiveModelSettings(false);
    // Cutoffs set by catch rate follow the new model's calibration.
    applyCatchRates();

    NativeJudging* worker = collaborators_.detection.nativeWorker;
    if (worker != nullptr) worker->setCluckEnabled(isRecognizing(RoviroSound::cluck));
    roviroModelChangedAt = uptime();
    roviroSoundRequests.clear();
    roviroSoundStatus.set({});
    nativeRoviroConfidence.set(std::nullopt);
    isNativeRoviroListening = false;
    isNativeRoviroUnavailable = false;
    nativeRoviroStatus.set(needsNativeRoviroModel() ? "Loading personalized Roviro model…" : "Native Roviro disabled");
    BurlixPreferences::setRoviroModel(effective, defaults());
    reloadShadowScoreboard();
    isChangingRoviroModel = false;

    if (isCapturing) {
        if (worker != nullptr) worker->selectModel(effective, needsNativeRoviroModel(), activeRoviroSoundSettings(), reload);
    } else if (hasStarted) {
        startAudioCapture();
    }
    refreshLiveCompounds(false);
    refreshShadow();
}

}  // namespace burlix
