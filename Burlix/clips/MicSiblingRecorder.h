#pragma once
// MicSiblingRecorder: records every other chosen microphone beside the primary one, so that each
// saved clip can get time-aligned sibling clips of the same moment.
//
// It decides which devices are wanted (settings, default choices, never the primary), opens each
// on its own serial queue with its own capture, keeps the newest 16 s of each in a
// MicSiblingRing, re-opens a device whose format changes or whose capture the sound server ended
// (it went away: re-opened once it tells of its devices again), backs off from devices that fail to
// open (15, 30, 60, 120, 240, then 300 s), gives a device up when it becomes the primary, and
// copies a clip's window out of every ring (`snapshot`). It also runs the clip pipeline's delayed
// sibling writes (`afterSettling`, `flushWrites`) and, as type operations, turns snapshots into
// spool checkpoints and checkpoints into sibling clips (MicSiblingWriting.cpp).
//
// Queues: `controlQueue_` owns all state below except the rings; each device has a queue of its
// own for opening and stopping (a slow device delays no other); `writeQueue_` runs the sibling
// writes. `ringsLock_` guards `rings_` and may be held while taking a ring's own lock, never the
// reverse. The capture's I/O thread only appends to its ring. Discarding a recorder stops
// nothing: its owner calls `stop` first. A stop still going on in the background (`stopAsync`, or
// `stop(false)` past its limit) is waited for by the recorder's destruction.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "Burlix/clips/MicSiblingCheckpoint.h"
#include "Burlix/clips/MicSiblingRing.h"
#include "Burlix/clips/MicSiblingSettings.h"
#include "Burlix/clips/PopAudioPipeline.h"
#include "BurlixCore/clips/ClipFileError.h"
#include "BurlixCore/clips/InputDevice.h"
#include "BurlixCore/clips/SavedPopMetadata.h"
#include "Platform/Audio.h"
#include "Platform/Dispatch.h"
#include "Platform/Json.h"
#include "Platform/Uuid.h"

namespace burlix {

class CoreAudioInputCapture;
class InputFormatMonitor;

// One sibling microphone's audio for a clip's window.
struct MicSiblingSnapshot {
    InputDevice device;          // the sibling device
    double sampleRate = 0;       // its ring's rate
    std::vector<float> samples;  // the window, zero where the ring had no audio
    bool incomplete = false;     // the ring did not cover the whole window
};

// What a sibling clip is written for: the saved clip and its audio.
struct MicSiblingRequest {
    std::filesystem::path clip;  // where the clip was saved
    SavedPopMetadata metadata;   // the clip's metadata record
    std::vector<float> samples;  // the clip's audio
    double sampleRate = 44'100;  // the clip's rate
    double endUptime = 0;        // uptime at which the clip ends
};

// The services of other parts of the program that writing a sibling clip calls; `standard()`
// gives the program's own. Each may be replaced in tests.
struct MicSiblingWriteServices {
    // Where the clip recorded at `clip` lies now (the clip index's recorded moves).
    std::function<std::filesystem::path(const std::filesystem::path& clip)> current;
    // The clip saver's own: comments completed from the sidecar, folder views, the first tag
    // history and the tag observation (each left out when empty).
    PopAudioPipeline::SaveServices save = PopAudioPipeline::SaveServices::standard();

    static MicSiblingWriteServices standard();
};

class MicSiblingRecorder : public std::enable_shared_from_this<MicSiblingRecorder> {
public:
    static constexpr double ringSeconds = 16;
    static constexpr std::int64_t requestedBufferFrames = 1024;
    // Seconds of margin a snapshot takes on each side of the clip.
    static constexpr double windowMarginSeconds = 0.3;
    static constexpr double stopWaitSeconds = 3;

    // The hardware the devices are opened on and, for tests, one executor that every queue of the
    // recorder runs on (a ManualExecutor); empty means threads of their own.
    struct Environment {
        audio::AudioHardware* hardware = nullptr;  // the system's when null
        std::shared_ptr<Executor> target;
    };

    static std::shared_ptr<MicSiblingRecorder> create(Environment environment);
    static std::shared_ptr<MicSiblingRecorder> create() { return create(Environment()); }
    ~MicSiblingRecorder();
    MicSiblingRecorder(const MicSiblingRecorder&) = delete;
    MicSiblingRecorder& operator=(const MicSiblingRecorder&) = delete;

    // Stores the primary device and the settings, starts watching the device list and reconciles.
    // A change of the settings forgets every back-off. Waits for the control queue.
    void update(const std::optional<std::string>& primaryUID, const MicSiblingSettings& settings);
    // Makes `uid` the primary device and returns once no sibling capture of it runs or is being
    // opened. Never from the control queue or a device queue.
    void release(const std::optional<std::string>& uid);
    // Closes every device and stops watching; waits until every device queue is idle, or at
    // most 3 s without `waitUntilStopped` (the stop then finishes in the background).
    void stop(bool waitUntilStopped);
    // `stop(true)` on a thread of its own; `done` runs there afterwards.
    void stopAsync(std::function<void()> done);

    // The sibling audio of a clip of `samples` (only their count is used) at `sampleRate` ending
    // at `endUptime`:
    // the window [end − length − 0.3 s, end + 0.3 s] of every ring but the primary's that holds
    // any of it. Any thread; never fails (non-finite times give nothing).
    std::vector<MicSiblingSnapshot> snapshot(std::span<const float> samples, double sampleRate, double endUptime,
                                             const std::optional<std::string>& primaryUID) const;

    // Runs `work` on the write queue `settleDelay` seconds from now; a failure is logged as
    // "mic sibling save failed" with `id` as the detection. Returns at once.
    void afterSettling(const Uuid& id, std::function<std::expected<void, ClipFileError>()> work);
    // Calls `done` (on a queue of its own) once every write scheduled so far has finished.
    void flushWrites(std::function<void()> done);

    // Told the open sibling devices, sorted by name, after every change; on the control queue.
    void setOnChange(std::function<void(std::vector<InputDevice>)> onChange);
    double settleDelay() const;
    void setSettleDelay(double seconds);

    // Writes one checkpoint audio file "<captureID>-sibling-<id>.pcm" per snapshot into
    // `folder` (the capture spool folder) and returns their records in order. The first failure
    // ends it (files written before stay).
    static std::expected<std::vector<MicSiblingCheckpoint>, ClipFileError> checkpoint(
        std::span<const MicSiblingSnapshot> snapshots, const Uuid& captureID, const std::filesystem::path& folder);
    // Writes the sibling clip of each checkpoint, in order, from its audio file in `folder`. A
    // sibling already written by an earlier attempt (found by its journal identifier) is not
    // written again. The first failure ends it.
    static std::expected<void, ClipFileError> writeCheckpoints(std::span<const MicSiblingCheckpoint> checkpoints,
                                                               const MicSiblingRequest& request,
                                                               const std::filesystem::path& folder,
                                                               const MicSiblingWriteServices& services =
                                                                   MicSiblingWriteServices::standard());

private:
    struct Tap;
    struct Opening;
    struct Failure {
        int count = 0;
        double retryAt = 0;
    };
    struct RingEntry {
        InputDevice device;
        std::shared_ptr<MicSiblingRing> ring;
    };

    explicit MicSiblingRecorder(Environment environment);

    std::unique_ptr<SerialQueue> makeQueue(const std::string& label) const;
    double now() const;
    // --- on controlQueue_ ---
    void watchDevices();
    void unwatchDevices();
    void reconcile();
    std::vector<InputDevice> wantedDevices() const;
    void opened(const std::string& uid, std::shared_ptr<Opening> result, bool stale);
    void formatChanged(const std::string& uid);
    void close(const std::string& uid);
    void stopOnDeviceQueue(const std::string& uid, std::shared_ptr<Tap> tap);
    std::shared_ptr<SerialQueue> deviceQueue(const std::string& uid);
    void publish();
    // --- on a device queue ---
    void open(const InputDevice& device, const std::string& uid);

    audio::AudioHardware& hardware_;
    std::shared_ptr<Executor> target_;
    std::unique_ptr<SerialQueue> controlQueue_;
    DispatchGroup pendingWrites_;
    std::unique_ptr<SerialQueue> writeQueue_;
    std::unique_ptr<SerialQueue> flushQueue_;

    // Guarded by controlQueue_.
    std::map<std::string, std::shared_ptr<SerialQueue>> deviceQueues_;
    std::map<std::string, std::shared_ptr<Tap>> taps_;
    std::set<std::string> opening_;
    std::set<std::string> reformatted_;
    std::map<std::string, Failure> failures_;
    std::optional<std::string> primaryUID_;
    MicSiblingSettings settings_;
    bool isRunning_ = false;
    std::optional<audio::ListenerID> deviceListener_;
    std::function<void(std::vector<InputDevice>)> onChange_;

    mutable std::mutex ringsLock_;
    std::map<std::string, RingEntry> rings_;  // guarded by ringsLock_

    mutable std::mutex settleLock_;
    double settleDelay_ = 0.8;  // guarded by settleLock_

    // The stops that go on in the background. Last, so that the destruction waits for them before
    // anything they use goes; they hold the recorder only by `this`, so the last owner's release
    // is what waits, never a thread of its own.
    BackgroundThreads stopping_;
};

}  // namespace burlix
