#pragma once
// The pop road. Every pop that some recogniser has accepted ends up in one `PopEventBridge`, and
// only there is it decided whether the pop clicks. Pops arrive concurrently from the native
// recogniser's queue, the template recogniser's queue and the event socket's queue; the bridge
// runs one fixed sequence of checks under its click lock: detection-time validity, the latched
// runaway stop, the controller's suppression hook, the gate (echo and first recogniser wins),
// runaway protection, the pop's call sequence, and last the synthetic left click.
//
// Lock order inside the click lock, one at a time: the protection's lock (reading `tripped`), the
// suppression hook's own locks, the gate's lock, the protection's lock again (evaluating). The
// protection's trip callback and the click run under the click lock only. The runaway handler
// never runs inside the bridge: the caller runs the one handed back in the outcome.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Burlix/audio/PopEventResult.h"
#include "Burlix/popgate/PopEventGate.h"
#include "Burlix/popgate/PopGatePorts.h"
#include "Burlix/popgate/PopRunawayProtection.h"
#include "Burlix/popgate/PopRunawaySettings.h"
#include "Burlix/popgate/SoundSequence.h"
#include "BurlixCore/recognizer/PopEventSource.h"
#include "BurlixCore/sound/RoviroSoundSettings.h"
#include "Platform/Clock.h"
#include "Platform/Log.h"

namespace burlix {

// Why a pop did not act.
struct PopSuppression {
    enum class Kind {
        duplicate,  // `first` heard this logical pop first
        invalid,
        sourcePolicy,
        recorder,
        typing,
        speech,
        meeting,
        runawayStopped,
        runawayLimit,
        echo,
        sequence,
    };
    Kind kind = Kind::invalid;
    PopRecognizerIdentity first = PopRecognizerIdentity::bridgedRoviro;  // meaningful for `duplicate` only

    static PopSuppression duplicate(PopRecognizerIdentity firstRecognizer) { return {Kind::duplicate, firstRecognizer}; }
    static PopSuppression of(Kind kind) { return {kind, PopRecognizerIdentity::bridgedRoviro}; }

    // The fixed reason text ("runaway limit", "korvath"'s "Korvath heard it first", ...).
    std::string reason() const;
    bool operator==(const PopSuppression& other) const {
        return kind == other.kind && (kind != Kind::duplicate || first == other.first);
    }
};

// A suppression is present exactly when the result is `suppressed`.
struct PopSubmission {
    PopEventResult result;
    std::optional<PopSuppression> suppression;
    bool operator==(const PopSubmission&) const = default;
};

// Whether pops from a source may act at all. One instance is shared by the controller and its
// suppression hook; every flag is read and written under the policy's lock.
class PopSourcePolicy final : public PopSourceSwitches {
public:
    PopSourcePolicy() = default;
    PopSourcePolicy(const PopSourcePolicy&) = delete;
    PopSourcePolicy& operator=(const PopSourcePolicy&) = delete;

    // While stopped: native acts when enabled, talon always, roviro never. Otherwise roviro acts
    // when enabled, talon when roviro is enabled or native is not, native when enabled.
    bool shouldAct(PopEventSource source) const;

    void setNativeEnabled(bool enabled) override;
    void setRoviroEnabled(bool enabled) override;
    void setEmergencyStopped(bool stopped) override;
    bool nativeEnabled() const;
    bool roviroEnabled() const;
    bool emergencyStopped() const;

private:
    mutable std::mutex lock_;
    bool nativeEnabled_ = false;    // guarded by lock_: the template recogniser's switch
    bool roviroEnabled_ = true;     // guarded by lock_: the Roviro switch
    bool emergencyStopped_ = false; // guarded by lock_
};

class PopEventBridge final : public PopBridgeControls {
public:
    using ClickEmitter = std::function<bool()>;
    using RunawayHandler = std::function<void(PopEventSource source, double detectedAt)>;
    using SuppressionHook = std::function<std::optional<PopSuppression>(PopEventSource source, double detectedAt)>;

    struct SubmissionOutcome {
        PopSubmission submission;
        // Present only when this very submission latched the runaway stop; the caller runs it
        // with the pop's source and time, outside the bridge.
        RunawayHandler runawayHandler;
    };

    // Builds the gate from the two windows (seconds). The click emitter defaults to the synthetic
    // left click; `clock` gives the uptime at which a sequence reset takes effect.
    PopEventBridge(double matchWindow, double sameSourceEchoWindow, std::shared_ptr<PopRunawayProtection> runawayProtection,
                   ClickEmitter clickEmitter = defaultClickEmitter(), const Clock& clock = Clock::system());
    // The bridge the system builds: windows 0.125 s and 0.05 s, 5 pops in 5 s, the left click.
    PopEventBridge();
    PopEventBridge(const PopEventBridge&) = delete;
    PopEventBridge& operator=(const PopEventBridge&) = delete;

    static ClickEmitter defaultClickEmitter();

    // Decides whether one accepted pop clicks; see the class comment. Confidence and the three
    // power values only feed the log line. Any thread; holds the click lock throughout (a click
    // holds it for at least 12 ms). `beforeClick` runs once the pop is decided to click, right
    // before the click is posted, under the lock: it must not wait for other work.
    SubmissionOutcome submitAcceptedPop(PopEventSource source, double detectedAt,
                                        std::optional<PopRecognizerIdentity> recognizerIdentity = std::nullopt,
                                        std::optional<float> confidence = std::nullopt,
                                        std::optional<float> powerDBFS = std::nullopt,
                                        std::optional<float> power = std::nullopt,
                                        std::optional<float> powerThreshold = std::nullopt,
                                        const std::function<void()>& beforeClick = {});

    // Applies the user's runaway settings (pause after 2 ... 30 pops, window 1 ... 30 s).
    void updateRunawaySettings(const PopRunawaySettings& settings) override;
    // The user's re-arm after a runaway stop.
    void resetRunawayProtection() override;
    // Stores the pop's settings and cooldown (seconds), then resets the sequence.
    void updateSequenceSettings(const RoviroSoundSettings& settings, double cooldown) override;
    // Forgets the open sequence; pops detected at or before now can neither start nor complete one.
    void resetSequence() override;

    // Installed by the controller, under the click lock.
    void setSuppressionHook(SuppressionHook hook);
    void setRunawayHandler(RunawayHandler handler) override;

private:
    void resetSequenceWhileLocked();

    PopEventGate gate_;
    const std::shared_ptr<PopRunawayProtection> runawayProtection_;
    const ClickEmitter clickEmitter_;
    const Clock& clock_;
    const Log log_;
    std::mutex clickLock_;
    // Everything below is guarded by clickLock_.
    RunawayHandler runawayHandler_;
    SuppressionHook suppression_;
    std::vector<double> recentLogicalPopTimes_;  // detection times of recent accepted pops
    SoundSequence sequence_;
    RoviroSoundSettings sequenceSettings_;
    double sequenceCooldown_ = 0.12;             // seconds
    double diagnosticWindowDuration_ = 5.0;      // seconds; equals the runaway window
};

}  // namespace burlix
