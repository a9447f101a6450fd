#pragma once
// Silent shadows: further models that hear the microphone beside the live and the shadow model.
// Each runs on a native worker of its own and is paired with the live model by a comparator of
// its own; its results go to the shadow day logs only. A silent shadow never acts, tallies no
// scoreboard, journals no disagreement and cuts no clip.
//
// `SilentShadowSet` is what listening feeds (as its `SilentShadowAudio`) and what the controller
// configures on the main actor (`BurlixController::syncSilentShadows`, BurlixControllerSilentShadows.cpp).
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "BurlixCore/telemetry/CPULedger.h"
#include "Burlix/audio/NativeRoviroProcessingWorker.h"
#include "Burlix/controller/ListeningPorts.h"
#include "Burlix/models/ShadowComparator.h"
#include "Burlix/controller/ShadowModelRef.h"
#include "Platform/Dispatch.h"

namespace burlix {

class UserDefaults;

// A silent shadow's native worker as the set and the controller drive it. Every call returns at
// once and takes effect on the worker's own queue, except `process` (audio I/O thread: only
// enqueues), `closeMailbox` (any thread: refuses audio at once and forgets what is queued) and
// `stop` (cleans up on the queue and waits for it; never on the audio thread).
class SilentShadowWorker {
public:
    virtual ~SilentShadowWorker() = default;
    virtual void process(std::span<const float> samples, double capturedAt) = 0;
    virtual void closeMailbox() = 0;
    virtual void stop() = 0;
    virtual void setPowerScale(float scale) = 0;
    virtual void setRoomRelativeDip(bool roomRelative) = 0;
    virtual void setEnabled(bool enabled) = 0;
    virtual void update(const RoviroRecognizerSettings& settings) = 0;
    virtual void update(const RoviroSoundMap<RoviroSoundSettings>& soundSettings) = 0;
    virtual void setCluckEnabled(bool enabled) = 0;
    virtual void setModelLoader(NativeRoviroProcessingWorker::ModelLoader loader) = 0;
    virtual void configure(NativeRoviroProcessingWorker::Configuration configuration) = 0;
    virtual void setComparison(const Uuid& generation, NativeRoviroProcessingWorker::ComparisonCallbacks callbacks) = 0;

    // A `NativeRoviroProcessingWorker` charged to `bucket`.
    static std::unique_ptr<SilentShadowWorker> native(CPULedger::Bucket bucket);
};

// The stored list of silent shadow models ("silentShadowModels").
namespace SilentShadowStore {
// The usable stored keys, in stored order and unchanged: "builtin:" + a choice other than the
// trained one, or "library:" + a name `RawModelName` accepts. Everything else is dropped.
std::vector<std::string> load(const UserDefaults& defaults);
// Whether `key` is such a key (a refused library name logs as `RawModelName` does).
bool isUsableKey(std::string_view key);
}  // namespace SilentShadowStore

// One silent model: its worker and its comparator, made when it first is wanted and kept while
// it stays wanted.
class SilentShadow {
public:
    // The worker comes from `makeWorker` with the model's CPU bucket; the comparator pairs on
    // `pairingQueue` (none: a serial queue of its own labelled "….silent-shadow-pairing") and
    // delivers on `deliveryQueue` (none: the main actor).
    SilentShadow(ShadowModelRef ref,
                 const std::function<std::unique_ptr<SilentShadowWorker>(CPULedger::Bucket)>& makeWorker,
                 std::shared_ptr<Executor> pairingQueue, std::shared_ptr<Executor> deliveryQueue);
    ~SilentShadow();
    SilentShadow(const SilentShadow&) = delete;
    SilentShadow& operator=(const SilentShadow&) = delete;

    // What the model is charged to in the CPU ledger: "library:" + its name as admitted for
    // output for a library model, else its key.
    static std::string cpuIdentity(const ShadowModelRef& ref);

    const ShadowModelRef ref;
    const std::set<std::string> labels;                    // `ref.labels()` when made
    const std::optional<RoviroCalibration> calibration;    // `ref.calibration()` when made

private:
    std::unique_ptr<SerialQueue> ownPairingQueue_;  // only without a given pairing queue

public:
    const std::shared_ptr<ShadowComparator> comparator;
    const std::unique_ptr<SilentShadowWorker> worker;

    // Main actor: the worker was last told to run; it was configured for the capture's rate.
    bool enabled = false;
    bool configured = false;
};

// The silent shadows, in the order of the wanted list. The list is read and replaced under
// `lock_`; every reader takes a snapshot, so the audio thread and the main actor never share a
// list being changed. Lists the audio thread may still hold are released on the main actor.
class SilentShadowSet final : public SilentShadowAudio {
public:
    struct Environment {
        // A silent shadow's worker (none: the native worker).
        std::function<std::unique_ptr<SilentShadowWorker>(CPULedger::Bucket)> makeWorker;
        // The queue every comparator pairs on (none: each its own serial queue).
        std::shared_ptr<Executor> pairingQueue;
        // Where results are delivered (none: the main actor).
        std::shared_ptr<Executor> deliveryQueue;
    };
    using Shadows = std::vector<std::shared_ptr<SilentShadow>>;

    SilentShadowSet() : SilentShadowSet(Environment{}) {}
    explicit SilentShadowSet(Environment environment);
    ~SilentShadowSet() override;
    SilentShadowSet(const SilentShadowSet&) = delete;
    SilentShadowSet& operator=(const SilentShadowSet&) = delete;

    // A new silent shadow for `ref` (not yet in the list). Main actor.
    std::shared_ptr<SilentShadow> make(const ShadowModelRef& ref) const;
    // A copy of the list (any thread).
    Shadows all() const;
    // Replaces the list. Main actor.
    void replace(Shadows shadows);
    // Stops one that left the list: comparator reset, mailbox closed, worker stopped. Main actor.
    static void retire(SilentShadow& shadow);

    // SilentShadowAudio.
    // Audio thread: offers the buffer to every silent shadow's mailbox. Returns at once when the
    // list is empty (the usual case); otherwise takes the lock only to copy one pointer;
    // allocates nothing itself.
    void process(std::span<const float> samples, double capturedAt) override;
    // Main actor: every mailbox refuses audio; every shadow is neither enabled nor configured.
    void closeMailboxes() override;
    // Any thread (a deferred stop runs off the main actor): stops every worker, waiting for each.
    void stopAll() override;
    void setPowerScale(float scale) override;
    void setRoomRelativeDip(bool roomRelative) override;
    SilentShadowSet* shadowSet() override { return this; }

private:
    using List = std::shared_ptr<const Shadows>;
    List snapshot() const;

    const Environment environment_;
    mutable std::mutex lock_;
    List shadows_;  // guarded by lock_; never null
    // Whether shadows_ is empty, written with it, so that the audio thread need not take the lock
    // nor touch the list's count when there is nothing to feed. A buffer that meets the flag just
    // before a first shadow is added reaches none, as it would have a moment earlier.
    std::atomic<bool> empty_{true};
    // Lists replaced on the main actor, kept until no snapshot holds them any more, so that a
    // worker is never destroyed on the audio thread.
    std::vector<List> retired_;
};

}  // namespace burlix
