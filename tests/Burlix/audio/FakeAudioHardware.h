#pragma once
// An audio hardware layer held in memory: devices with their properties, a default device, buffer
// sizes, refusals by operation, I/O procedures the test drives by hand and listeners it fires.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Audio.h"

namespace burlix::test {

class FakeAudioHardware : public audio::AudioHardware {
public:
    struct Device {
        std::uint32_t inputStreams = 1;
        std::map<audio::StringProperty, std::string> strings;
        std::optional<std::uint32_t> transport;
        std::uint32_t bufferFrames = 512;
        audio::ValueRange range{64, 4096};
        audio::StreamFormat format{48000, audio::formatLinearPCM,
                                   audio::formatFlagIsFloat | audio::formatFlagIsPacked, 8, 1, 8, 2, 32};
        // What the device answers when a size is written: the written size unless set.
        std::optional<std::uint32_t> grantedFrames;
    };

    std::map<audio::DeviceID, Device> devicesByID;
    std::vector<audio::DeviceID> order;
    std::expected<audio::DeviceID, audio::OSStatus> defaultDevice = audio::unknownDevice;
    std::optional<audio::OSStatus> listFailure;
    // Refusals by operation name: "bufferFrameSize", "setBufferFrameSize", "range", "format",
    // "createIOProc", "startDevice", "addListener", "setDefaultInputDevice".
    std::map<std::string, audio::OSStatus> refusals;
    std::vector<std::uint32_t> writtenSizes;

    audio::DeviceID add(audio::DeviceID id, const std::string& uid, const std::string& name) {
        return add(id, uid, name, Device());
    }
    audio::DeviceID add(audio::DeviceID id, const std::string& uid, const std::string& name, Device device) {
        device.strings[audio::StringProperty::deviceUID] = uid;
        device.strings[audio::StringProperty::name] = name;
        devicesByID[id] = std::move(device);
        order.push_back(id);
        return id;
    }

    // --- I/O procedures ---
    struct Proc {
        audio::DeviceID device;
        audio::IOBlock block;
        bool started = false;
        bool ended = false;  // the server ended its stream: started, yet it runs no more
    };
    std::map<audio::IOProcID, Proc> procs;
    int createdProcs = 0;

    // Delivers one buffer list to every started procedure.
    void deliver(std::span<const audio::InputBuffer> buffers, const audio::TimeStamp& stamp) {
        for (auto& [id, proc] : procs) {
            if (proc.started) proc.block(buffers, stamp);
        }
    }

    // --- listeners ---
    struct Listener {
        audio::DeviceID object;
        audio::WatchedProperty property;
        std::shared_ptr<Executor> queue;
        std::function<void()> onChange;
    };
    std::map<audio::ListenerID, Listener> listeners;

    // Posts every listener of (object, property) to its queue, as the server does on a change.
    void change(audio::DeviceID object, audio::WatchedProperty property) {
        for (auto& [id, listener] : listeners) {
            if (listener.object == object && listener.property == property) listener.queue->post(listener.onChange);
        }
    }

    std::expected<audio::DeviceID, audio::OSStatus> defaultInputDevice() override { return defaultDevice; }
    // A known device becomes the default unless "setDefaultInputDevice" is refused.
    audio::OSStatus setDefaultInputDevice(audio::DeviceID device) override {
        if (auto refused = refusal("setDefaultInputDevice")) return *refused;
        if (!find(device)) return 560947818;
        defaultDevice = device;
        return 0;
    }
    std::expected<std::vector<audio::DeviceID>, audio::OSStatus> devices() override {
        if (listFailure) return std::unexpected(*listFailure);
        return order;
    }
    std::expected<std::uint32_t, audio::OSStatus> inputStreamCount(audio::DeviceID device) override {
        auto* found = find(device);
        if (!found) return std::unexpected(audio::OSStatus(560947818));
        return found->inputStreams;
    }
    std::expected<std::string, audio::OSStatus> stringProperty(audio::DeviceID device,
                                                               audio::StringProperty property) override {
        auto* found = find(device);
        if (!found) return std::unexpected(audio::OSStatus(560947818));
        const auto value = found->strings.find(property);
        if (value == found->strings.end()) return std::unexpected(audio::OSStatus(2003332927));
        return value->second;
    }
    std::expected<std::uint32_t, audio::OSStatus> transportType(audio::DeviceID device) override {
        auto* found = find(device);
        if (!found || !found->transport) return std::unexpected(audio::OSStatus(2003332927));
        return *found->transport;
    }
    std::expected<std::uint32_t, audio::OSStatus> bufferFrameSize(audio::DeviceID device) override {
        if (auto refused = refusal("bufferFrameSize")) return std::unexpected(*refused);
        auto* found = find(device);
        if (!found) return std::unexpected(audio::OSStatus(560947818));
        return found->bufferFrames;
    }
    audio::OSStatus setBufferFrameSize(audio::DeviceID device, std::uint32_t frames) override {
        writtenSizes.push_back(frames);
        if (auto refused = refusal("setBufferFrameSize"); refused && frames != original(device)) return *refused;
        auto* found = find(device);
        if (!found) return 560947818;
        found->bufferFrames = found->grantedFrames && frames != original(device) ? *found->grantedFrames : frames;
        return 0;
    }
    std::expected<audio::ValueRange, audio::OSStatus> bufferFrameSizeRange(audio::DeviceID device) override {
        if (auto refused = refusal("range")) return std::unexpected(*refused);
        auto* found = find(device);
        if (!found) return std::unexpected(audio::OSStatus(560947818));
        return found->range;
    }
    std::expected<audio::StreamFormat, audio::OSStatus> inputStreamFormat(audio::DeviceID device) override {
        if (auto refused = refusal("format")) return std::unexpected(*refused);
        auto* found = find(device);
        if (!found) return std::unexpected(audio::OSStatus(560947818));
        return found->format;
    }
    std::expected<audio::IOProcID, audio::OSStatus> createIOProc(audio::DeviceID device, audio::IOBlock block) override {
        if (auto refused = refusal("createIOProc")) return std::unexpected(*refused);
        const audio::IOProcID id = ++nextID_;
        procs[id] = Proc{device, std::move(block), false, false};
        ++createdProcs;
        return id;
    }
    audio::OSStatus startDevice(audio::DeviceID, audio::IOProcID proc) override {
        if (auto refused = refusal("startDevice")) return *refused;
        procs.at(proc).started = true;
        return 0;
    }
    audio::OSStatus stopDevice(audio::DeviceID, audio::IOProcID proc) override {
        if (auto found = procs.find(proc); found != procs.end()) found->second.started = false;
        return 0;
    }
    audio::OSStatus destroyIOProc(audio::DeviceID, audio::IOProcID proc) override {
        procs.erase(proc);
        return 0;
    }
    bool isRunning(audio::DeviceID, audio::IOProcID proc) override {
        const auto found = procs.find(proc);
        return found != procs.end() && found->second.started && !found->second.ended;
    }
    std::expected<audio::ListenerID, audio::OSStatus> addListener(audio::DeviceID object,
                                                                  audio::WatchedProperty property,
                                                                  std::shared_ptr<Executor> queue,
                                                                  std::function<void()> onChange) override {
        if (auto refused = refusal("addListener")) return std::unexpected(*refused);
        const audio::ListenerID id = ++nextID_;
        listeners[id] = Listener{object, property, std::move(queue), std::move(onChange)};
        return id;
    }
    audio::OSStatus removeListener(audio::ListenerID listener) override {
        return listeners.erase(listener) == 1 ? 0 : -1;
    }

    // The size a device had before the test opened it (recorded at the first write).
    std::map<audio::DeviceID, std::uint32_t> originals;

private:
    Device* find(audio::DeviceID device) {
        const auto found = devicesByID.find(device);
        return found == devicesByID.end() ? nullptr : &found->second;
    }
    std::optional<audio::OSStatus> refusal(const std::string& operation) const {
        const auto found = refusals.find(operation);
        return found == refusals.end() ? std::nullopt : std::optional(found->second);
    }
    std::uint32_t original(audio::DeviceID device) {
        auto* found = find(device);
        if (!found) return 0;
        return originals.try_emplace(device, found->bufferFrames).first->second;
    }

    audio::IOProcID nextID_ = 0;
};

}  // namespace burlix::test
