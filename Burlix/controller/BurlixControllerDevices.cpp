// Device tuning: the current microphone's gate offset and the room-relative dip reach every
// native worker, user-defaults changes bring them and the harvest need up to date, and a hiss
// held after a completed hiss sequence keeps the dictation application's utterance open.
#include <fmt/format.h>
#include <fmt/printf.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "Burlix/audio/InputGateOffset.h"
#include "Burlix/controller/BurlixController.h"
#include "Burlix/controller/ListeningPorts.h"
#include "Burlix/controller/BurlixControllerLogs.h"
#include "Burlix/actions/QuennivarCancellationClient.h"
#include "BurlixCore/recognizer/ClipHarvest.h"
#include "BurlixCore/recognizer/QuietBoost.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Bundle.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"

namespace burlix {

namespace {

// One hop of the template hiss recogniser, in seconds.
constexpr double hissHopSeconds = 128.0 / 44100.0;
// A frame after a gap counts at most this many hops, so that a stall is not paid out at once.
constexpr std::int64_t maximumCountedHops = 64;
// A hiss must have lasted this long (seconds) before it extends anything.
constexpr double minimumExtendingHissSeconds = 0.25;
// The light never shows emptier than this while hissing extends.
constexpr float minimumLightLevel = 0.12f;
// Requests are at least this far apart (seconds); the bank grows meanwhile.
constexpr double extensionSpacingSeconds = 0.08;
// How long (seconds) a request may take to reach the dictation application.
constexpr double extensionDeadlineSeconds = 1.0;

}  // namespace

void BurlixController::syncPowerScale() {
    const float scale = InputGateOffset::powerScale(currentInputRawName, InputGateOffset::offsets(defaults()));
    if (scale == powerScaleSent) return;
    powerScaleSent = scale;
    collaborators_.nativeRoviroWorker->setPowerScale(scale);
    collaborators_.shadowWorker->setPowerScale(scale);
    if (collaborators_.listening != nullptr && collaborators_.listening->silentShadows != nullptr) {
        collaborators_.listening->silentShadows->setPowerScale(scale);
    }
    if (scale != 1.0f) {
        roviroModelLog().notice(fmt::sprintf("Gate offset for %s: power × %f", *currentInputName, double(scale)));
    }
}

void BurlixController::syncRoomRelativeDip() {
    const bool on = defaults().boolean("roomRelativeDip").value_or(false);
    if (on == roomRelativeDipSent) return;
    roomRelativeDipSent = on;
    collaborators_.nativeRoviroWorker->setRoomRelativeDip(on);
    collaborators_.shadowWorker->setRoomRelativeDip(on);
    if (collaborators_.listening != nullptr && collaborators_.listening->silentShadows != nullptr) {
        collaborators_.listening->silentShadows->setRoomRelativeDip(on);
    }
    roviroModelLog().notice(fmt::sprintf("Room-relative call dip %s", on ? "on" : "off"));
}

void BurlixController::userDefaultsChanged() {
    syncSpeechFramesPower();
    syncPowerScale();
    syncRoomRelativeDip();
    UserDefaults& standard = *collaborators_.standardDefaults;
    Harvest::reload(standard);
    QuietBoost::reload(standard);

    // Harvesting keeps the native model wanted; without it only the quiet boost decides.
    const bool wanted = Harvest::anyEnabled() || QuietBoost::current().enabled;
    if (wanted == harvestWanted) return;
    const bool wasNeeded = needsNativeRoviroModel();
    harvestWanted = wanted;
    updateNativeRoviroModel(wasNeeded, false);
}

void BurlixController::handleKorvathHissExtend(const HissDetectorFrame& frame, bool sequenceComplete) {
    if (frame.transition == HissTransition::started) hissExtendBanked = 0;

    double elapsed = hissHopSeconds;
    if (hissExtendLastFrameIndex) {
        const std::int64_t hops = frame.frameIndex - *hissExtendLastFrameIndex;
        elapsed = hops < 1 ? 0 : double(std::min(hops, maximumCountedHops)) * hissHopSeconds;
    }
    hissExtendLastFrameIndex = frame.frameIndex;

    HissLightSwitch& light = *collaborators_.hissLight;
    if (!*isHissExtendEnabled || !sequenceComplete || !frame.isActive ||
        !(frame.activeDurationSeconds >= minimumExtendingHissSeconds)) {
        light.update(0);
        return;
    }
    light.update(std::max(minimumLightLevel, frame.proposedSpeed));
    // Each second of hiss is worth three to five seconds of utterance, the faster the more.
    const double speed = std::isfinite(frame.proposedSpeed) ? std::clamp(double(frame.proposedSpeed), 0.0, 1.0) : 0.0;
    hissExtendBanked += elapsed * (2 * speed + 3);

    const double now = currentUptime();
    if (hissExtendInFlight || now - hissExtendSentAt < extensionSpacingSeconds) return;
    const double amount = hissExtendBanked;
    hissExtendBanked = 0;
    hissExtendSentAt = now;
    const double deadline = now + extensionDeadlineSeconds;

    std::weak_ptr<BurlixController> weak = weak_from_this();
    auto completion = [weak] {
        MainActor::async([weak] {
            if (auto controller = weak.lock()) controller->hissExtendInFlight = false;
        });
    };
    if (sendHissExtension) {
        hissExtendInFlight = sendHissExtension(deadline, amount, std::move(completion));
    } else {
        hissExtendInFlight = QuennivarCancellationClient::cancel(
            deadline, QuennivarRequest::extend, amount, {}, QuennivarCancellationClient::socketPath(TestRun::home()),
            [completion = std::move(completion)](QuennivarCancellationReply) { completion(); });
    }
}

}  // namespace burlix
