// The sibling recorder's control: which devices record, opening and closing them on their own
// queues, back-off, release and stop, the rings' windows and the delayed sibling writes.
#include "Burlix/clips/MicSiblingRecorder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <fmt/printf.h>
#include <utility>

#include "BurlixCore/telemetry/CPULedger.h"
#include "Burlix/audio/CoreAudioInputCapture.h"
#include "Burlix/audio/InputDeviceDescription.h"
#include "Burlix/audio/InputDeviceMonitors.h"
#include "BurlixCore/clips/CaptureDiagnostics.h"
#include "Platform/Bundle.h"
#include "Platform/Log.h"

namespace burlix {

struct MicSiblingRecorder::Tap {
    InputDevice device;  // as listed when it was chosen
    std::unique_ptr<CoreAudioInputCapture> capture;
    std::unique_ptr<InputFormatMonitor> monitor;
};

// What an opening step hands back to the control queue.
struct MicSiblingRecorder::Opening {
    std::shared_ptr<Tap> tap;
    std::shared_ptr<MicSiblingRing> ring;
};

namespace {

std::string label(std::string_view suffix) { return std::string(Bundle::identifier) + std::string(suffix); }

// 15 s after the first failure, doubling to at most 300 s.
double backOffSeconds(int previousFailures) {
    return std::min(15.0 * std::pow(2.0, std::min(previousFailures, 16)), 300.0);
}

}  // namespace

std::shared_ptr<MicSiblingRecorder> MicSiblingRecorder::create(Environment environment) {
    return std::shared_ptr<MicSiblingRecorder>(new MicSiblingRecorder(std::move(environment)));
}

MicSiblingRecorder::MicSiblingRecorder(Environment environment)
    : hardware_(environment.hardware ? *environment.hardware : audio::AudioHardware::system()),
      target_(std::move(environment.target)),
      controlQueue_(makeQueue(label(".mic-siblings"))),
      writeQueue_(makeQueue(label(".mic-sibling-writes"))),
      flushQueue_(makeQueue(label(".mic-sibling-flush"))) {}

MicSiblingRecorder::~MicSiblingRecorder() = default;

std::unique_ptr<SerialQueue> MicSiblingRecorder::makeQueue(const std::string& name) const {
    return target_ ? std::make_unique<SerialQueue>(name, target_) : std::make_unique<SerialQueue>(name);
}

double MicSiblingRecorder::now() const { return controlQueue_->executor()->clock().uptime(); }

// ---------------------------------------------------------------------------------------------
// Update, release, stop

void MicSiblingRecorder::update(const std::optional<std::string>& primaryUID, const MicSiblingSettings& settings) {
    controlQueue_->sync([&] {
        if (settings != settings_) failures_.clear();
        primaryUID_ = primaryUID;
        settings_ = settings;
        isRunning_ = true;
        watchDevices();
        reconcile();
    });
}

void MicSiblingRecorder::release(const std::optional<std::string>& uid) {
    if (!uid) return;
    struct Noted {
        std::shared_ptr<SerialQueue> queue;
        bool wasOpening = false;
    };
    const Noted noted = controlQueue_->sync([&] {
        primaryUID_ = uid;
        close(*uid);
        publish();
        return Noted{deviceQueue(*uid), opening_.contains(*uid)};
    });
    noted.queue->sync([] {});
    if (noted.wasOpening) {
        // Its result has arrived on the control queue or is on its way; it is discarded there
        // (the device is primary now) and its stop queued on the device queue.
        controlQueue_->sync([] {});
        noted.queue->sync([] {});
    }
}

void MicSiblingRecorder::stop(bool waitUntilStopped) {
    std::vector<std::shared_ptr<SerialQueue>> queues = controlQueue_->sync([&] {
        isRunning_ = false;
        reconcile();
        unwatchDevices();
        std::vector<std::shared_ptr<SerialQueue>> all;
        for (const auto& [uid, queue] : deviceQueues_) all.push_back(queue);
        return all;
    });
    auto drain = [this, queues] {
        for (const auto& queue : queues) queue->sync([] {});
        controlQueue_->sync([] {});
        for (const auto& queue : queues) queue->sync([] {});
    };
    if (waitUntilStopped) {
        drain();
        return;
    }
    // A hung device must not hold the caller beyond the limit; the stop goes on behind it, on a
    // thread the recorder's destruction waits for.
    struct Signal {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };
    auto signal = std::make_shared<Signal>();
    stopping_.run([drain = std::move(drain), signal] {
        drain();
        std::lock_guard guard(signal->mutex);
        signal->done = true;
        signal->changed.notify_all();
    });
    std::unique_lock lock(signal->mutex);
    signal->changed.wait_for(lock, std::chrono::duration<double>(stopWaitSeconds), [&] { return signal->done; });
}

void MicSiblingRecorder::stopAsync(std::function<void()> done) {
    stopping_.run([this, done = std::move(done)] {
        stop(true);
        if (done) done();
    });
}

// ---------------------------------------------------------------------------------------------
// Watching and reconciling (control queue)

void MicSiblingRecorder::watchDevices() {
    if (deviceListener_) return;
    std::weak_ptr<MicSiblingRecorder> weak = weak_from_this();
    auto added = hardware_.addListener(audio::systemObject, audio::WatchedProperty::deviceList,
                                       controlQueue_->executor(), [weak] {
                                           if (auto self = weak.lock()) self->reconcile();
                                       });
    // A refused listener is tried again by the next update.
    if (added) deviceListener_ = *added;
}

void MicSiblingRecorder::unwatchDevices() {
    if (!deviceListener_) return;
    hardware_.removeListener(*deviceListener_);
    deviceListener_.reset();
}

std::vector<InputDevice> MicSiblingRecorder::wantedDevices() const {
    std::vector<InputDevice> wanted;
    if (!isRunning_ || !settings_.enabled) return wanted;
    for (const CoreAudioInputCapture::Listing& listing : CoreAudioInputCapture::inputDevices(hardware_)) {
        InputDevice device = describeInputDevice(listing.id, hardware_);
        if (!device.uid || device.uid == primaryUID_) continue;
        if (settings_.records(*device.uid, device.transport)) wanted.push_back(std::move(device));
    }
    return wanted;
}

void MicSiblingRecorder::reconcile() {
    const std::vector<InputDevice> wanted = wantedDevices();
    std::set<std::string> wantedUIDs;
    for (const InputDevice& device : wanted) wantedUIDs.insert(*device.uid);

    for (auto tap = taps_.begin(); tap != taps_.end();) {
        const bool wantedStill = wantedUIDs.contains(tap->first);
        // A capture the sound server ended (it went away) never delivers again, also once the
        // server answers: the device list it tells of then brings the device here, to be opened
        // anew below.
        const bool ended = wantedStill && !tap->second->capture->isRunning();
        if (wantedStill && !ended) {
            ++tap;
            continue;
        }
        if (ended) {
            Log::line(fmt::sprintf("[Burlix] Mic sibling %s ended by the sound server; reopening",
                                   InputDevice::publicName(tap->second->device.name, InputDevice::fallbackName)));
        }
        const std::string uid = tap->first;
        std::shared_ptr<Tap> closing = std::move(tap->second);
        tap = taps_.erase(tap);
        stopOnDeviceQueue(uid, std::move(closing));
    }

    const double moment = now();
    std::weak_ptr<MicSiblingRecorder> weak = weak_from_this();
    for (const InputDevice& device : wanted) {
        const std::string& uid = *device.uid;
        if (taps_.contains(uid) || opening_.contains(uid)) continue;
        if (auto failure = failures_.find(uid); failure != failures_.end() && moment < failure->second.retryAt) continue;
        opening_.insert(uid);
        deviceQueue(uid)->async([weak, device, uid] {
            if (auto self = weak.lock()) self->open(device, uid);
        });
    }

    {
        std::lock_guard guard(ringsLock_);
        std::erase_if(rings_, [&](const auto& entry) {
            if (taps_.contains(entry.first)) return false;
            const std::optional<double> end = entry.second.ring->endUptime();
            return !(end && moment - *end < ringSeconds);
        });
    }
    publish();
}

std::shared_ptr<SerialQueue> MicSiblingRecorder::deviceQueue(const std::string& uid) {
    auto& queue = deviceQueues_[uid];
    if (!queue) queue = makeQueue(label(".mic-sibling.") + uid);
    return queue;
}

void MicSiblingRecorder::stopOnDeviceQueue(const std::string& uid, std::shared_ptr<Tap> tap) {
    deviceQueue(uid)->async([tap = std::move(tap)]() mutable {
        CPULedger::shared().measure(CPULedger::siblingRecorders, [&] {
            if (tap->monitor) tap->monitor->stop();
            if (tap->capture) tap->capture->stop();
            tap.reset();
        });
    });
}

void MicSiblingRecorder::close(const std::string& uid) {
    const auto found = taps_.find(uid);
    if (found == taps_.end()) return;
    std::shared_ptr<Tap> tap = std::move(found->second);
    taps_.erase(found);
    stopOnDeviceQueue(uid, std::move(tap));
}

void MicSiblingRecorder::publish() {
    if (!onChange_) return;
    std::vector<InputDevice> devices;
    for (const auto& [uid, tap] : taps_) devices.push_back(tap->device);
    std::ranges::stable_sort(devices, [](const InputDevice& a, const InputDevice& b) {
        return a.name.value_or("") < b.name.value_or("");
    });
    onChange_(std::move(devices));
}

// ---------------------------------------------------------------------------------------------
// Opening (device queue) and its result (control queue)

void MicSiblingRecorder::open(const InputDevice& device, const std::string& uid) {
    std::shared_ptr<Opening> result;
    bool stale = false;
    CPULedger::shared().measure(CPULedger::siblingRecorders, [&] {
        bool failed = false;
        auto opened = CoreAudioInputCapture::open(requestedBufferFrames, uid, hardware_);
        if (!opened) {
            failed = true;
        } else {
            std::unique_ptr<CoreAudioInputCapture> capture = std::move(*opened);
            const InputDevice actual = describeInputDevice(capture->deviceID(), hardware_);
            if (actual.uid != uid) {
                // The capture fell back to another device (the wanted one vanished).
                capture->stop();
                return;
            }
            auto ring = std::make_shared<MicSiblingRing>(capture->sampleRate(), ringSeconds);
            auto started = capture->start([ring](std::vector<float> samples, std::int64_t, double, double endTime) {
                CPULedger::shared().measure(CPULedger::siblingRecorders, [&] { ring->append(samples, endTime); });
            });
            if (!started) {
                failed = true;
            } else {
                auto monitor = std::make_unique<InputFormatMonitor>(hardware_, controlQueue_->executor());
                std::weak_ptr<MicSiblingRecorder> weak = weak_from_this();
                monitor->start(capture->deviceID(), [weak, uid] {
                    if (auto self = weak.lock()) self->formatChanged(uid);
                });
                auto format = CoreAudioInputCapture::inputStreamFormat(capture->deviceID(), hardware_);
                stale = format && format->sampleRate != capture->sampleRate();
                result = std::make_shared<Opening>(
                    Opening{std::make_shared<Tap>(Tap{device, std::move(capture), std::move(monitor)}), std::move(ring)});
            }
        }
        if (failed) {
            Log::line(fmt::sprintf("[Burlix] Mic sibling %s unavailable count=1",
                                   InputDevice::publicName(device.name, InputDevice::fallbackName)));
        }
    });
    std::weak_ptr<MicSiblingRecorder> weak = weak_from_this();
    controlQueue_->async([weak, uid, result = std::move(result), stale]() mutable {
        if (auto self = weak.lock()) self->opened(uid, std::move(result), stale);
    });
}

void MicSiblingRecorder::opened(const std::string& uid, std::shared_ptr<Opening> result, bool stale) {
    opening_.erase(uid);
    if (reformatted_.erase(uid) > 0) stale = true;
    if (!result) {
        const auto previous = failures_.find(uid);
        const int count = previous == failures_.end() ? 0 : previous->second.count;
        const double delay = backOffSeconds(count);
        failures_[uid] = Failure{count + 1, now() + delay};
        std::weak_ptr<MicSiblingRecorder> weak = weak_from_this();
        controlQueue_->asyncAfter(delay, [weak] {
            if (auto self = weak.lock()) self->reconcile();
        });
        return;
    }
    failures_.erase(uid);
    if (stale) {
        stopOnDeviceQueue(uid, std::move(result->tap));
        reconcile();
        return;
    }
    const std::vector<InputDevice> wanted = wantedDevices();
    if (std::ranges::none_of(wanted, [&](const InputDevice& device) { return device.uid == uid; })) {
        stopOnDeviceQueue(uid, std::move(result->tap));
        return;
    }
    {
        std::lock_guard guard(ringsLock_);
        rings_.insert_or_assign(uid, RingEntry{result->tap->device, result->ring});
    }
    taps_[uid] = std::move(result->tap);
    publish();
}

void MicSiblingRecorder::formatChanged(const std::string& uid) {
    if (taps_.contains(uid)) {
        close(uid);
        reconcile();
    } else if (opening_.contains(uid)) {
        reformatted_.insert(uid);
    }
}

void MicSiblingRecorder::setOnChange(std::function<void(std::vector<InputDevice>)> onChange) {
    controlQueue_->sync([&] { onChange_ = std::move(onChange); });
}

// ---------------------------------------------------------------------------------------------
// Windows and writes

std::vector<MicSiblingSnapshot> MicSiblingRecorder::snapshot(std::span<const float> samples, double sampleRate,
                                                             double endUptime,
                                                             const std::optional<std::string>& primaryUID) const {
    const double start = endUptime - double(samples.size()) / sampleRate - windowMarginSeconds;
    const double end = endUptime + windowMarginSeconds;
    if (!std::isfinite(start) || !std::isfinite(end)) return {};
    std::vector<RingEntry> entries;
    {
        std::lock_guard guard(ringsLock_);
        for (const auto& [uid, entry] : rings_) {
            if (uid != primaryUID) entries.push_back(entry);
        }
    }
    std::vector<MicSiblingSnapshot> snapshots;
    for (RingEntry& entry : entries) {
        auto window = entry.ring->checkpointWindow(start, end);
        if (!window) continue;
        snapshots.push_back({std::move(entry.device), entry.ring->sampleRate(), std::move(window->samples),
                             window->incomplete});
    }
    return snapshots;
}

void MicSiblingRecorder::afterSettling(const Uuid& id, std::function<std::expected<void, ClipFileError>()> work) {
    pendingWrites_.enter();
    // The queue is destroyed before the group: work that never ran never leaves.
    writeQueue_->asyncAfter(settleDelay(), [this, id, work = std::move(work)] {
        CPULedger::shared().measure(CPULedger::clipSaving, [&] {
            if (auto written = work(); !written) {
                Log::line(CaptureDiagnostics::message(CaptureDiagnostics::Operation::micSiblingSave, written.error(), id));
            }
        });
        pendingWrites_.leave();
    });
}

void MicSiblingRecorder::flushWrites(std::function<void()> done) {
    pendingWrites_.notify(flushQueue_->executor(), [done = std::move(done)] {
        if (done) done();
    });
}

double MicSiblingRecorder::settleDelay() const {
    std::lock_guard guard(settleLock_);
    return settleDelay_;
}

void MicSiblingRecorder::setSettleDelay(double seconds) {
    std::lock_guard guard(settleLock_);
    settleDelay_ = seconds;
}

}  // namespace burlix
