// Speech gates and detection-side settings: each sound's gate and blockers, the settings the
// native worker is handed, the speech light's hold and live frames, the model speech gate's
// subscription, resetting one sound's call sequence and the capture-ticket registry.
#include <algorithm>
#include <cmath>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/guards/RoviroGuardSettings.h"
#include "BurlixCore/library/TrainedRoviroModel.h"

namespace burlix {

namespace {

// Tickets are kept for the newest 2048 registrations.
constexpr std::size_t keptTickets = 2048;

// The "Speaking" guard holds pops on the live model's own speech label too, not only on the
// dictation application's voice reports: those come too late for a plosive that opens an
// utterance, and without the application they never come. The recogniser then holds a pop on a
// frame whose speech label is heard (the model already hears a few windows past the frame) and
// for the guard's tail after the last such frame.
void holdPopWhileSpeaking(RoviroSoundSettings& pop) {
    RoviroSoundSet blockedBy = pop.blockedBy.value_or(RoviroSoundSet{});
    blockedBy.insert(RoviroSound::speech);
    pop.blockedBy = std::move(blockedBy);
    // A plain hold of at least the tail: the pop has no speech veto of its own.
    auto rules = pop.blockerRules.value_or(std::map<std::string, RoviroBlockerRule>{});
    const std::optional<RoviroBlockerRule> own = pop.blockerRule(RoviroSound::speech);
    RoviroBlockerRule hold;
    hold.durationSeconds = std::max(own ? own->durationSeconds.value_or(0.0f) : 0.0f, static_cast<float>(speechTailSeconds));
    rules.insert_or_assign(RoviroSound::speech.rawValue(), hold);
    pop.blockerRules = std::move(rules);
}

// The live model's sounds followed by its compound sounds.
std::vector<RoviroSound> liveSoundList(RoviroModelChoice model, const std::vector<RoviroSound>& compounds) {
    std::vector<RoviroSound> list = ModelChoice::sounds(model);
    list.insert(list.end(), compounds.begin(), compounds.end());
    return list;
}

}  // namespace

void BurlixController::setRoviroSoundTuning(const std::optional<RoviroSound>& sound, bool applicationIsActive) {
    const std::vector<RoviroSound> live = liveSoundList(*roviroModel, modelCompoundSounds);
    const std::optional<RoviroSound> visible =
        sound && std::ranges::find(live, *sound) != live.end() ? sound : std::nullopt;
    const std::optional<RoviroSound> paused = applicationIsActive ? visible : std::nullopt;
    if (visible == roviroSoundVisibleForPlot && paused == *roviroSoundPausedForTuning) return;

    const std::optional<RoviroSound> old = *roviroSoundPausedForTuning;
    if (paused != old) {
        if (old) resetSoundSequence(*old);
        if (paused) resetSoundSequence(*paused);
    }
    const bool wasNeeded = needsNativeRoviroModel();
    NativeJudging* worker = collaborators_.detection.nativeWorker;
    if (visible != roviroSoundVisibleForPlot) {
        roviroSoundVisibleForPlot = visible;
        if (worker != nullptr) {
            worker->setSoundVisualization(visible);
            worker->setCluckVisualizationEnabled(visible == RoviroSound::cluck);
        }
    }
    roviroSoundPausedForTuning.set(paused);
    if (worker != nullptr) worker->setCluckEnabled(isRecognizing(RoviroSound::cluck));
    if (old && !isRecognizing(*old)) {
        updateHeldVisual(*old, HeldSoundCueStyle::off);
    }
    handActiveSoundSettingsToWorker();
    refreshLiveCompounds(false);
    refreshShadow();
    updateNativeRoviroModel(wasNeeded, paused.has_value());
}

bool BurlixController::isRecognizing(const RoviroSound& sound) const {
    if (roviroSoundPausedForTuning->has_value() && **roviroSoundPausedForTuning == sound) return true;
    const std::vector<RoviroSound> list = liveSoundList(*roviroModel, modelCompoundSounds);
    if (std::find(list.begin(), list.end(), sound) == list.end()) return false;
    if (sound == RoviroSound::pop) return *isRoviroEnabled;
    return settingsFor(sound).enabled;
}

SpeechGate BurlixController::speechGateFor(const RoviroSound& sound) const {
    if (*speechGate == SpeechGate::off) return SpeechGate::off;
    if (const auto& own = settingsFor(sound).speechGate) {
        if (auto gate = fromRawValue<SpeechGate>(*own)) return *gate;
    }
    return *speechGate;
}

RoviroSoundSet BurlixController::effectiveBlockers(const RoviroSound& sound) const {
    const RoviroSoundSettings settings = settingsFor(sound);
    const bool speechBlocks = speechGateFor(sound) != SpeechGate::off && !SoundAction::handlesSpeech(settings.action);
    return settings.activeBlockers(sound, speechBlocks, *soundBlockersEnabled);
}

RoviroSoundMap<RoviroSoundSettings> BurlixController::activeRoviroSoundSettings() {
    const std::vector<RoviroSound> list = liveSoundList(*roviroModel, modelCompoundSounds);
    RoviroSoundSet recognised;
    for (const RoviroSound& sound : list) {
        if (isRecognizing(sound)) recognised.insert(sound);
    }

    // Blockers some recognised sound needs: a switched-off sound still runs as a blocker.
    RoviroSoundSet needed;
    for (const RoviroSound& sound : recognised) {
        const RoviroSoundSettings settings = settingsFor(sound);
        for (const RoviroSound& blocker : effectiveBlockers(sound)) {
            const auto rule = settings.blockerRule(blocker);
            const bool setsThreshold = rule && (rule->confidence || rule->power);
            if (!setsThreshold || (*soundBlockersEnabled && settings.blocksFromRecognition(blocker))) {
                needed.insert(blocker);
            }
        }
    }

    RoviroSoundMap<RoviroSoundSettings> all;
    for (const RoviroSound& sound : list) all.emplace(sound, settingsFor(sound));
    sequenceClipSounds->replace(SequenceClipSounds::sounds(all));

    RoviroSoundMap<RoviroSoundSettings> result;
    for (const RoviroSound& sound : list) {
        RoviroSoundSettings settings = all.at(sound);
        RoviroSoundSet blockedBy = effectiveBlockers(sound);
        // Only the model gates hand speech to the recogniser; Silero is the controller's check.
        if (!usesModel(speechGateFor(sound))) blockedBy.erase(RoviroSound::speech);
        settings.blockedBy = std::move(blockedBy);
        settings.applySoundBlockersSwitch(*soundBlockersEnabled);
        if (sound == RoviroSound::pop && roviroGuardSettings->speech) holdPopWhileSpeaking(settings);
        const bool isRecognised = recognised.contains(sound);
        settings.enabled = isRecognised || needed.contains(sound);
        settings.blockedCaptures = isRecognised ? settings.blockedCaptureCategories(sound) : BlockedCaptureCategorySet{};
        result.insert_or_assign(sound, std::move(settings));
    }
    return result;
}

void BurlixController::handActiveSoundSettingsToWorker() {
    RoviroSoundMap<RoviroSoundSettings> settings = activeRoviroSoundSettings();
    if (NativeJudging* worker = collaborators_.detection.nativeWorker) worker->updateSoundSettings(settings);
}

double BurlixController::speechLightHoldSeconds() const {
    double hold = 0;
    for (const RoviroSound& sound : ModelChoice::sounds(*roviroModel)) {
        if (!isRecognizing(sound) || !usesModel(speechGateFor(sound))) continue;
        if (!effectiveBlockers(sound).contains(RoviroSound::speech)) continue;
        hold = std::max(hold, double(settingsFor(sound).blockDuration(RoviroSound::speech)));
    }
    return hold;
}

bool BurlixController::needsNativeRoviroModelIgnoringGate() const {
    if (liveFramesWanted || harvestWanted) return true;
    const std::vector<RoviroSound> list = liveSoundList(*roviroModel, modelCompoundSounds);
    return std::any_of(list.begin(), list.end(), [this](const RoviroSound& sound) { return isRecognizing(sound); });
}

bool BurlixController::needsNativeRoviroModel() const {
    return needsNativeRoviroModelIgnoringGate() || (*roviroGateEnabled && *roviroGateSubscribed);
}

RoviroSpeechGateSettings BurlixController::effectiveRoviroGateSettings() const {
    if (!*roviroGateFollowsSpeechLabel) return *roviroGateSettings;
    const RoviroSoundSettings speech = settingsFor(RoviroSound::speech);
    RoviroSpeechGateSettings settings = *roviroGateSettings;
    settings.openConfidence = speech.confidence;
    settings.closeConfidence = std::min(speech.continuationConfidence, speech.confidence);
    settings.power = speech.power;
    settings.followsSpeechLabel = true;
    return settings.sanitized();
}

void BurlixController::applyRoviroGate(bool wasNeeded) {
    const bool on = *roviroGateEnabled && *roviroGateSubscribed;
    if (NativeJudging* worker = collaborators_.detection.nativeWorker) {
        worker->setSpeechGate(on ? std::optional<RoviroSpeechGateSettings>(effectiveRoviroGateSettings()) : std::nullopt);
    }
    updateNativeRoviroModel(wasNeeded, false);
}

void BurlixController::updateNativeRoviroModel(bool wasNeeded, bool retryIfUnavailable) {
    const bool needed = needsNativeRoviroModel();
    if (needed == wasNeeded && !(retryIfUnavailable && needed && isNativeRoviroUnavailable)) {
        refreshShadow();
        syncSpeechFramesPower();
        return;
    }
    isNativeRoviroListening = false;
    if (needed) {
        nativeRoviroStatus.set("Loading personalized Roviro model…");
    } else {
        isNativeRoviroUnavailable = false;
        nativeRoviroStatus.set("Native Roviro disabled");
    }
    if (isCapturing) {
        if (NativeJudging* worker = collaborators_.detection.nativeWorker) worker->setEnabled(needed);
    } else {
        startAudioCapture();
    }
    refreshShadow();
    syncSpeechFramesPower();
}

void BurlixController::updateLiveFramesWanted() {
    const bool wanted = isLiveSoundsVisible || *showsSpeechLight || isSpeechPageVisible || isHarvestMeterVisible;
    if (wanted == liveFramesWanted) return;
    liveFramesWanted = wanted;
    if (NativeJudging* worker = collaborators_.detection.nativeWorker) worker->setLiveMonitoringEnabled(wanted);
}

void BurlixController::routeLiveFrame(const RoviroLiveFrame& frame, double at) {
    if (isLiveSoundsVisible) liveSounds.update(frame, at);
    if (isSpeechPageVisible || isHarvestMeterVisible) speechPower.update(frame, at, settingsFor(RoviroSound::speech).confidence);
    DetectionCues* cues = collaborators_.detection.cues;
    if (cues != nullptr && *showsSpeechLight) cues->updateSpeechLight(frame, at, speechLightHoldSeconds());
}

void BurlixController::updateSpeechLight(bool wasNeeded) {
    updateLiveFramesWanted();
    if (DetectionCues* cues = collaborators_.detection.cues) cues->showSpeechLight(*showsSpeechLight && hasStarted);
    updateNativeRoviroModel(wasNeeded, false);
}

void BurlixController::setRoviroGateSubscribed(bool subscribed) {
    if (*roviroGateSubscribed == subscribed) return;
    const bool wasNeeded = needsNativeRoviroModel();
    roviroGateSubscribed.set(subscribed);
    applyRoviroGate(wasNeeded);
}

void BurlixController::registerCapture(std::shared_ptr<DetectionTicket> ticket, const RoviroSound& sound, double at) {
    auto [entry, added] = detectionTickets.try_emplace(DetectionKey{sound.rawValue(), at});
    entry->second.ticket = std::move(ticket);
    ++entry->second.registrations;
    detectionOrder.push_back(&entry->first);
    while (detectionOrder.size() > keptTickets) {
        const auto oldest = detectionTickets.find(*detectionOrder.front());
        detectionOrder.pop_front();
        // A key registered again stays named by its newer entry: its ticket must stay too.
        if (oldest != detectionTickets.end() && --oldest->second.registrations == 0) detectionTickets.erase(oldest);
    }
}

RoviroMiss::State BurlixController::roviroMissState() const {
    RoviroMiss::State state;
    state.modelRunning = needsNativeRoviroModel();
    state.modelUnavailable = isNativeRoviroUnavailable;
    state.popsRecognized = isRecognizing(RoviroSound::pop);
    // The pop source policy holds exactly these two switches for Roviro pops.
    state.roviroPopsAct = *isRoviroEnabled && !*isPopRunawayStopped;
    state.runawayStopped = *isPopRunawayStopped;
    const std::string raw(burlix::rawValue(*roviroModel));
    state.model = TrainedRoviroModel::specificName(raw).value_or(raw);
    state.probabilityThreshold = nativeRoviroSettings->popProbabilityThreshold;
    state.powerThreshold = nativeRoviroSettings->popPowerThreshold;
    state.pairingWindow = timingTracker_.matchWindow();
    // Before the first switch since launch the change lies before every report: uptime 0 says
    // so in a number a comparison can keep (an infinite one would make it invalid, unrecorded).
    state.modelChangedAt = std::isfinite(roviroModelChangedAt) ? roviroModelChangedAt : 0.0;
    return state;
}

std::vector<RoviroSound> BurlixController::soundsWithSequences() const {
    RoviroSoundSet sounds;
    for (const auto& [sound, sequence] : soundSequences) sounds.insert(sound);
    for (const auto& [sound, pending] : pendingSequences) sounds.insert(sound);
    return {sounds.begin(), sounds.end()};
}

void BurlixController::resetSoundSequence(const RoviroSound& sound) {
    const double now = currentUptime();
    if (ActionPerformer* performer = collaborators_.detection.performer) performer->forget(sound);

    SoundSequence& sequence = soundSequences[sound];
    sequence.starts.clear();
    sequence.blockedUntil = -std::numeric_limits<double>::infinity();
    // Calls detected up to now are ignored afterwards.
    sequence.lastStart = std::max(sequence.lastStart, now);

    if (auto pending = pendingSequences.find(sound); pending != pendingSequences.end()) {
        PendingSequence copy = pending->second;
        if (copy.note) offerIncompleteSequence(sound, copy);
        releaseSequenceClips(sound, copy.calls);
    }
    pendingSequences.erase(sound);
    pendingLoneCall.erase(sound);
    lastLoneCall.erase(sound);

    if (sound != RoviroSound::horseCall) return;
    for (const auto& [time, note] : std::map<double, std::string>(pendingPartnerNotes)) {
        auto call = partnerCalls.find(time);
        if (call == partnerCalls.end()) continue;
        offerFalsePositive(sound.rawValue(), time, call->second.confidence, std::nullopt, "true_positive", note,
                           std::nullopt, std::nullopt, std::nullopt, {});
    }
    ++partnerEpoch;
    {
        std::lock_guard guard(PlaybackGuard::lock());
        partnerPlaybackGeneration = PlaybackGuard::stateLocked().generation;
    }
    partnerPlaybackFloor = std::max(partnerPlaybackFloor, now);
    countedCallTimes.clear();
    completedCallTimes.clear();
    baselinePendingCalls.clear();
    partnerCalls.clear();
    handledPartnerCalls.clear();
    pendingPartnerNotes.clear();
    resetPartnerSequence(currentUptime());
}

}  // namespace burlix
