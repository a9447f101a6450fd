#pragma once
// SystemOutputEcho: decides whether a microphone detection is the echo of what the computer
// itself played. It recognises the output (delivered by the output tap through the playback
// guard) with a recogniser of its own, keeps the recent output frames as evidence, and answers
// for a detected label and time whether the output carried that label then, once the
// output-to-microphone latency is allowed for. A detection may come before the output around
// its time has been analysed: `ignore` then holds its caller for at most the maximum hold
// (0.1 s) while the analysis catches up.
//
// One guard in the process, `shared()`. The playback guard feeds it (`updatePlayback`,
// `consume`); the controller loads its model (`configure`); detection paths ask it: the pop paths
// synchronously (`ignore`), other sounds asynchronously (`check`), every live recogniser without
// waiting (`heard`, the recognisers' speaker-echo hook).
//
// Threads: every public member may be called from any thread. `mutex_` (with `changed_`) guards
// the fields marked so and is held only for short reads and updates, released while a caller
// waits; model loading and recognition run on the `audio` queue without it; `check` decides on
// the `delivery` queue.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Burlix/audio/OutputEchoMatcher.h"
#include "BurlixCore/recognizer/NativeRoviroRecognizer.h"
#include "BurlixCore/runtime/RoviroModel.h"
#include "BurlixCore/sound/RoviroModelChoice.h"
#include "Platform/Clock.h"
#include "Platform/Dispatch.h"
#include "Platform/Json.h"
#include "Platform/Log.h"

namespace burlix {

class OutputReferenceProcessor;
class UserDefaults;

class SystemOutputEcho {
public:
    // Output that stopped this long (seconds) before a detection may still echo in the room.
    static constexpr double afterStopSeconds = 1.5;
    // Decisions are kept this long (seconds) behind the newest decided detection time.
    static constexpr double decisionSeconds = 10.0;
    static constexpr std::size_t maximumHolds = 2048;
    // At most this much output audio (seconds) waits for recognition.
    static constexpr double backlogSeconds = 0.5;
    static constexpr double defaultSilenceFloorDBFS = -80;

    struct Key {
        std::string label;
        double at = 0;
        auto operator<=>(const Key&) const = default;
    };

    // What the guard is built on; tests replace each part.
    struct Environment {
        const Clock* clock = nullptr;                 // the system clock when null
        std::shared_ptr<Executor> audioTarget;        // a thread of its own when null
        std::shared_ptr<Executor> deliveryTarget;     // a thread of its own when null
        UserDefaults* defaults = nullptr;             // the standard user defaults when null
        // Loads the model of a choice; the built-in models when empty. Nothing: no model.
        std::function<std::shared_ptr<const RoviroModel>(RoviroModelChoice)> loadModel;
        // Waits with `lock` held on entry and exit, released meanwhile, until woken or until the
        // uptime `deadline`; the guard's condition variable when empty.
        std::function<void(std::unique_lock<std::mutex>& lock, double deadline)> wait;
    };

    // The playback guard's re-report of playback, called once a model change is done. It owns
    // the output tap and fills this at launch; nothing is called while it is empty.
    static inline std::function<void()> playbackSettingsChanged;

    // The one guard, created on first use with the default matcher, nothing playing, the tap
    // unavailable and no latency.
    static SystemOutputEcho& shared();

    // The output recogniser for a model: the standard settings of the choice, a speaker-echo
    // hook that always answers false (it never consults the guard about itself), raw frames for
    // every label of the model, a raw-frame power floor of 1.
    static std::unique_ptr<NativeRoviroRecognizer> makeRecognizer(std::shared_ptr<const RoviroModel> model,
                                                                  RoviroModelChoice choice);

    SystemOutputEcho(OutputEchoMatcher matcher, bool running, bool available, double latency);
    SystemOutputEcho(OutputEchoMatcher matcher, bool running, bool available, double latency,
                     Environment environment);
    // Queued work that has not started is dropped; work under way finishes first.
    ~SystemOutputEcho();
    SystemOutputEcho(const SystemOutputEcho&) = delete;
    SystemOutputEcho& operator=(const SystemOutputEcho&) = delete;

    // Loads the output recogniser's model on the audio queue; returns at once.
    void configure(RoviroModelChoice modelChoice, bool forceReload);
    // Whether output plays, whether the tap is available, the output latency (seconds) and the
    // present uptime; from the playback guard whenever it re-evaluates playback.
    void updatePlayback(bool running, bool available, double latency, double at);
    // One output buffer as the tap delivered it; returns at once.
    void consume(std::vector<float> samples, double rate, double end, double dbfs);

    bool isActive(double at) const;
    // True when the detection is an echo and must be ignored. May hold the caller up to the
    // maximum hold.
    bool ignore(const std::string& label, double at);
    // `ignore` on the delivery queue; `completion` is called there.
    void check(const std::string& label, double at, std::function<void(bool)> completion);
    // Whether the output carried the label then, without waiting or recording anything.
    bool heard(const std::string& label, double at) const;
    // Whether the output reference arrives and the output recogniser is ready, so that echoes can
    // be recognised (the playback guard mutes otherwise); under the lock.
    bool referenceUsable() const;
    // The status the control server shows under "outputEcho".
    json::Value statusJSON() const;

    // Percentile q of hold times (seconds), in milliseconds: 0 when there are none, else the
    // entry at ⌊q × (count − 1)⌋ of the sorted holds.
    static double percentileMs(std::vector<double> holds, double q);

    // For tests and the status: the present values, under the lock.
    OutputEchoMatcher matcher() const;
    std::int64_t queued() const;
    std::size_t decisionCount() const;

private:
    bool isActiveLocked(double at) const;
    void resetLocked();
    void waitLocked(std::unique_lock<std::mutex>& lock, double deadline);
    void process(std::vector<float> samples, double rate, double end, double dbfs, std::int64_t bufferVersion);
    double silenceFloor() const;

    const Clock& clock_;
    UserDefaults& defaults_;
    std::function<std::shared_ptr<const RoviroModel>(RoviroModelChoice)> loadModel_;
    std::function<void(std::unique_lock<std::mutex>&, double)> wait_;
    Log log_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;  // every change that can end a wait wakes all waiters
    // Guarded by mutex_:
    OutputEchoMatcher matcher_;
    bool running_ = false;
    bool transport_ = false;
    bool ready_ = false;
    double latency_ = 0;
    std::optional<double> stoppedAt_;
    std::map<Key, bool> decisions_;
    std::map<Key, double> deadlines_;
    std::int64_t version_ = 0;
    std::int64_t queued_ = 0;
    std::int64_t passed_ = 0;
    std::int64_t suppressed_ = 0;
    std::vector<double> holds_;
    double activeSeconds_ = 0;
    double quietSeconds_ = 0;

    // Audio-queue properties, touched only on `audio_`:
    std::shared_ptr<const RoviroModel> model_;
    std::unique_ptr<OutputReferenceProcessor> processor_;
    std::optional<RoviroModelChoice> choice_;
    double rate_ = 0;
    double previousEnd_ = 0;
    std::int64_t audioVersion_ = -1;

    // Last: destroyed first, so that no queued work outlives the fields it uses.
    SerialQueue delivery_;
    SerialQueue audio_;
};

}  // namespace burlix
