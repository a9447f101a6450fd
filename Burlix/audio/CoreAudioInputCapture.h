#pragma once
// CoreAudioInputCapture: one opened microphone. Opening picks the device by its unique
// identifier (or the default input device), asks it for a small I/O buffer within its allowed
// range and checks that its input format can be decoded; `start` installs an I/O procedure that
// hands every input buffer, as mono float samples of the first channel, to the caller's closure on
// the device's own I/O thread with the stream's rate and the uptime just after its last frame.
// Stopping puts the device's buffer size back, but only when nobody changed it meanwhile.
//
// The type also answers the device queries the rest of the program uses (default input device,
// input devices, lookup by unique identifier, buffer size and range, input format); each may be
// called from any thread and takes no lock.
//
// Threads: open, start and stop run on the owner's thread; `stateLock_` guards only `ioProcID_`
// and is never taken on the I/O thread. The I/O procedure decodes and calls the closure, nothing
// else: no lock, no log, no wait.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "BurlixCore/clips/InputDevice.h"
#include "Platform/Audio.h"

namespace burlix {

// Why opening, starting or a device query failed.
struct CoreAudioInputCaptureError {
    enum class Kind { operationFailed, unsupportedFormat };
    Kind kind = Kind::operationFailed;
    std::string operation;       // operationFailed: the operation's name
    audio::OSStatus status = 0;  // operationFailed: the sound server's status
    audio::StreamFormat format;  // unsupportedFormat: the description that failed

    static CoreAudioInputCaptureError operationFailed(std::string operation, audio::OSStatus status);
    static CoreAudioInputCaptureError unsupportedFormat(const audio::StreamFormat& format);

    // "<operation> failed (Core Audio status <status>)" or
    // "Unsupported input format <format id>/<bits>-bit".
    std::string description() const;

    bool operator==(const CoreAudioInputCaptureError&) const = default;
};

class CoreAudioInputCapture {
public:
    // samples (the first channel), frame count (= samples.size()), sample rate, end time.
    using OnSamples = std::function<void(std::vector<float> samples, std::int64_t frameCount, double sampleRate,
                                         double endTime)>;
    // The same, with the samples lent for the call only: they live in storage the capture reuses
    // for the next buffer, so that a buffer costs no allocation.
    using OnBuffer = std::function<void(std::span<const float> samples, std::int64_t frameCount, double sampleRate,
                                        double endTime)>;

    // One input-capable device.
    struct Listing {
        audio::DeviceID id = audio::unknownDevice;
        std::string uid;
        std::string name;  // "Microphone" when the device reports none

        // The identity of an InputDevice made of this name and uid alone.
        InputDevice::PublicIdentity publicIdentity() const;

        bool operator==(const Listing& other) const {
            return id == other.id && uid == other.uid && name == other.name;
        }
    };

    // Opens the device of `deviceUID` (the default input device when absent or not listed):
    // reads its buffer size, writes the request clamped to the allowed range, reads the size
    // back, reads and validates the input format. A failure after the first read writes the
    // original size back before it is returned. The device is not started.
    static std::expected<std::unique_ptr<CoreAudioInputCapture>, CoreAudioInputCaptureError> open(
        std::int64_t requestedBufferFrames, const std::optional<std::string>& deviceUID,
        audio::AudioHardware& hardware = audio::AudioHardware::system());

    // Stops.
    ~CoreAudioInputCapture();
    CoreAudioInputCapture(const CoreAudioInputCapture&) = delete;
    CoreAudioInputCapture& operator=(const CoreAudioInputCapture&) = delete;

    // Installs the I/O procedure and starts the device; a second call while started does
    // nothing. A failure leaves no procedure behind, so start may be tried again.
    std::expected<void, CoreAudioInputCaptureError> start(OnSamples onSamples);
    // As `start`, handing each buffer's samples over as a loan (the closure copies what it keeps).
    std::expected<void, CoreAudioInputCaptureError> startLending(OnBuffer onBuffer);
    // Stops the device and restores the buffer size when it is still the one this instance set.
    // Never fails; any number of calls.
    void stop();
    // Whether the started device still delivers: false when not started, or once the sound
    // server (or the device) ended its stream, which then needs opening anew. The owner's thread.
    bool isRunning();

    double sampleRate() const { return sampleRate_; }
    std::int64_t actualBufferFrameCount() const { return actualBufferFrameCount_; }
    audio::DeviceID deviceID() const { return deviceID_; }

    // --- device queries ---
    static std::expected<audio::DeviceID, CoreAudioInputCaptureError> defaultInputDevice(
        audio::AudioHardware& hardware = audio::AudioHardware::system());
    // Input-capable devices in the system's order; empty when the list cannot be read.
    static std::vector<Listing> inputDevices(audio::AudioHardware& hardware = audio::AudioHardware::system());
    // The first listed input device whose uid equals `uid` exactly.
    static std::optional<audio::DeviceID> device(const std::optional<std::string>& uid,
                                                 audio::AudioHardware& hardware = audio::AudioHardware::system());
    static std::expected<std::uint32_t, CoreAudioInputCaptureError> bufferFrameCount(
        audio::DeviceID device, audio::AudioHardware& hardware = audio::AudioHardware::system());
    static std::expected<audio::ValueRange, CoreAudioInputCaptureError> bufferFrameSizeRange(
        audio::DeviceID device, audio::AudioHardware& hardware = audio::AudioHardware::system());
    static std::expected<audio::StreamFormat, CoreAudioInputCaptureError> inputStreamFormat(
        audio::DeviceID device, audio::AudioHardware& hardware = audio::AudioHardware::system());
    // Linear PCM of 16- or 32-bit signed integers or 32-bit floats, at least one channel, a
    // positive finite rate. A format with both the float and the integer flag is refused.
    static std::expected<void, CoreAudioInputCaptureError> validate(const audio::StreamFormat& format);
    // The first channel of the first buffer as floats: 16-bit ÷ 32,767, 32-bit × 2^-31, floats as
    // they are. Nothing when the list or buffer is empty or the format cannot be decoded. Never
    // reads past the buffer.
    static std::optional<std::vector<float>> firstChannelSamples(std::span<const audio::InputBuffer> buffers,
                                                                 const audio::StreamFormat& format);
    // The same decoding into `samples`, which is resized to the frames decoded (its capacity kept):
    // false, and `samples` left as it was, when `firstChannelSamples` gives nothing.
    static bool decodeFirstChannel(std::span<const audio::InputBuffer> buffers, const audio::StreamFormat& format,
                                   std::vector<float>& samples);
    // The closure's end time of a buffer: host time in seconds plus frames ÷ rate.
    static double endTime(std::uint64_t hostTimeNanos, std::size_t frames, double sampleRate);

private:
    CoreAudioInputCapture(audio::AudioHardware& hardware, audio::DeviceID device, std::uint32_t original,
                          std::int64_t actual, const audio::StreamFormat& format);

    audio::AudioHardware& hardware_;
    double sampleRate_;
    std::int64_t actualBufferFrameCount_;
    audio::DeviceID deviceID_;
    std::uint32_t originalBufferFrameCount_;
    audio::StreamFormat streamFormat_;
    std::mutex stateLock_;
    std::optional<audio::IOProcID> ioProcID_;  // guarded by stateLock_
};

}  // namespace burlix
