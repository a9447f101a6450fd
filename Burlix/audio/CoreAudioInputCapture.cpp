#include "Burlix/audio/CoreAudioInputCapture.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "BurlixCore/telemetry/CPULedger.h"
#include "Burlix/audio/InputDeviceDescription.h"

namespace burlix {

using audio::OSStatus;

CoreAudioInputCaptureError CoreAudioInputCaptureError::operationFailed(std::string operation, OSStatus status) {
    CoreAudioInputCaptureError error;
    error.kind = Kind::operationFailed;
    error.operation = std::move(operation);
    error.status = status;
    return error;
}

CoreAudioInputCaptureError CoreAudioInputCaptureError::unsupportedFormat(const audio::StreamFormat& format) {
    CoreAudioInputCaptureError error;
    error.kind = Kind::unsupportedFormat;
    error.format = format;
    return error;
}

std::string CoreAudioInputCaptureError::description() const {
    if (kind == Kind::unsupportedFormat) {
        return fmt::format("Unsupported input format {}/{}-bit", format.formatID, format.bitsPerChannel);
    }
    return fmt::format("{} failed (Core Audio status {})", operation, status);
}

namespace {

constexpr const char* findDefault = "Find default input device";
constexpr const char* readBufferSize = "Read input buffer size";
constexpr const char* readBufferRange = "Read input buffer range";
constexpr const char* setBufferSize = "Set input buffer size";
constexpr const char* readFormat = "Read input format";
constexpr const char* createCallback = "Create input callback";
constexpr const char* startDevice = "Start input device";

template <class T>
std::expected<T, CoreAudioInputCaptureError> checked(std::expected<T, OSStatus> result, const char* operation) {
    if (!result) return std::unexpected(CoreAudioInputCaptureError::operationFailed(operation, result.error()));
    return std::move(*result);
}

template <class Sample>
Sample load(const unsigned char* bytes) {
    Sample value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

}  // namespace

std::expected<audio::DeviceID, CoreAudioInputCaptureError> CoreAudioInputCapture::defaultInputDevice(
    audio::AudioHardware& hardware) {
    auto device = hardware.defaultInputDevice();
    if (!device) return std::unexpected(CoreAudioInputCaptureError::operationFailed(findDefault, device.error()));
    if (*device == audio::unknownDevice) {
        return std::unexpected(CoreAudioInputCaptureError::operationFailed(findDefault, 0));
    }
    return *device;
}

std::vector<CoreAudioInputCapture::Listing> CoreAudioInputCapture::inputDevices(audio::AudioHardware& hardware) {
    std::vector<Listing> listings;
    auto devices = hardware.devices();
    if (!devices) return listings;
    for (const auto device : *devices) {
        auto streams = hardware.inputStreamCount(device);
        if (!streams || *streams == 0) continue;
        const InputDevice description = describeInputDevice(device, hardware);
        if (!description.uid) continue;
        listings.push_back(Listing{device, *description.uid, description.name.value_or("Microphone")});
    }
    return listings;
}

std::optional<audio::DeviceID> CoreAudioInputCapture::device(const std::optional<std::string>& uid,
                                                             audio::AudioHardware& hardware) {
    if (!uid) return std::nullopt;
    for (const auto& listing : inputDevices(hardware)) {
        if (listing.uid == *uid) return listing.id;
    }
    return std::nullopt;
}

std::expected<std::uint32_t, CoreAudioInputCaptureError> CoreAudioInputCapture::bufferFrameCount(
    audio::DeviceID device, audio::AudioHardware& hardware) {
    return checked(hardware.bufferFrameSize(device), readBufferSize);
}

std::expected<audio::ValueRange, CoreAudioInputCaptureError> CoreAudioInputCapture::bufferFrameSizeRange(
    audio::DeviceID device, audio::AudioHardware& hardware) {
    return checked(hardware.bufferFrameSizeRange(device), readBufferRange);
}

std::expected<audio::StreamFormat, CoreAudioInputCaptureError> CoreAudioInputCapture::inputStreamFormat(
    audio::DeviceID device, audio::AudioHardware& hardware) {
    return checked(hardware.inputStreamFormat(device), readFormat);
}

std::expected<void, CoreAudioInputCaptureError> CoreAudioInputCapture::validate(const audio::StreamFormat& format) {
    const bool isInteger = (format.formatFlags & audio::formatFlagIsSignedInteger) != 0;
    const bool isFloat = (format.formatFlags & audio::formatFlagIsFloat) != 0;
    // Floats are read as floats; a format claiming both would be decoded with the wrong size
    // rule, so it is refused rather than risk reading past a buffer.
    const bool sampleTypeAccepted = isInteger ? (!isFloat && (format.bitsPerChannel == 16 || format.bitsPerChannel == 32))
                                              : (isFloat && format.bitsPerChannel == 32);
    const bool accepted = format.formatID == audio::formatLinearPCM && sampleTypeAccepted &&
                          format.channelsPerFrame != 0 && std::isfinite(format.sampleRate) && format.sampleRate > 0;
    if (!accepted) return std::unexpected(CoreAudioInputCaptureError::unsupportedFormat(format));
    return {};
}

bool CoreAudioInputCapture::decodeFirstChannel(std::span<const audio::InputBuffer> buffers,
                                               const audio::StreamFormat& format, std::vector<float>& samples) {
    if (buffers.empty()) return false;
    const audio::InputBuffer& buffer = buffers.front();
    if (!buffer.data || buffer.byteSize == 0) return false;
    const bool isFloat = (format.formatFlags & audio::formatFlagIsFloat) != 0;
    const bool isInteger = (format.formatFlags & audio::formatFlagIsSignedInteger) != 0;
    if (isFloat && isInteger) return false;
    if (format.bitsPerChannel < 8) return false;
    const std::size_t sampleBytes = format.bitsPerChannel / 8;
    std::size_t frameBytes;
    if ((format.formatFlags & audio::formatFlagIsNonInterleaved) != 0) {
        frameBytes = sampleBytes;
    } else {
        if (format.channelsPerFrame == 0 || format.bytesPerFrame == 0) return false;
        frameBytes = format.bytesPerFrame;
    }
    // The first channel's sample must fit inside each frame.
    if (frameBytes < sampleBytes) return false;
    const std::size_t frames = buffer.byteSize / frameBytes;
    if (frames == 0) return false;
    const bool decodable = (isFloat && sampleBytes == 4) || (isInteger && (sampleBytes == 2 || sampleBytes == 4));
    if (!decodable) return false;
    const auto* bytes = static_cast<const unsigned char*>(buffer.data);
    samples.resize(frames);
    if (isFloat) {
        for (std::size_t i = 0; i < frames; ++i) samples[i] = load<float>(bytes + i * frameBytes);
    } else if (sampleBytes == 2) {
        for (std::size_t i = 0; i < frames; ++i) samples[i] = float(load<std::int16_t>(bytes + i * frameBytes)) / 32767.0f;
    } else {
        constexpr float scale = 1.0f / 2147483648.0f;
        for (std::size_t i = 0; i < frames; ++i) samples[i] = float(load<std::int32_t>(bytes + i * frameBytes)) * scale;
    }
    return true;
}

std::optional<std::vector<float>> CoreAudioInputCapture::firstChannelSamples(
    std::span<const audio::InputBuffer> buffers, const audio::StreamFormat& format) {
    std::vector<float> samples;
    if (!decodeFirstChannel(buffers, format, samples)) return std::nullopt;
    return samples;
}

double CoreAudioInputCapture::endTime(std::uint64_t hostTimeNanos, std::size_t frames, double sampleRate) {
    return audio::hostTimeSeconds(hostTimeNanos) + double(frames) / sampleRate;
}

std::expected<std::unique_ptr<CoreAudioInputCapture>, CoreAudioInputCaptureError> CoreAudioInputCapture::open(
    std::int64_t requestedBufferFrames, const std::optional<std::string>& deviceUID, audio::AudioHardware& hardware) {
    audio::DeviceID device;
    if (auto listed = CoreAudioInputCapture::device(deviceUID, hardware)) {
        device = *listed;
    } else {
        auto fallback = defaultInputDevice(hardware);
        if (!fallback) return std::unexpected(fallback.error());
        device = *fallback;
    }
    auto original = bufferFrameCount(device, hardware);
    if (!original) return std::unexpected(original.error());

    // From here on every failure puts the original size back first.
    const auto fail = [&](CoreAudioInputCaptureError error) {
        (void)hardware.setBufferFrameSize(device, *original);
        return std::unexpected(std::move(error));
    };
    auto range = bufferFrameSizeRange(device, hardware);
    if (!range) return fail(range.error());
    double clamped = std::min(std::max(double(requestedBufferFrames), range->minimum), range->maximum);
    clamped = std::round(clamped);
    // A range that is not finite, or beyond 32 bits, never reaches the integer conversion.
    if (!std::isfinite(clamped) || clamped < 0 || clamped > double(std::numeric_limits<std::uint32_t>::max())) {
        return fail(CoreAudioInputCaptureError::operationFailed(setBufferSize, -50));
    }
    if (const OSStatus status = hardware.setBufferFrameSize(device, std::uint32_t(clamped)); status != 0) {
        return fail(CoreAudioInputCaptureError::operationFailed(setBufferSize, status));
    }
    auto actual = bufferFrameCount(device, hardware);
    if (!actual) return fail(actual.error());
    auto format = inputStreamFormat(device, hardware);
    if (!format) return fail(format.error());
    if (auto valid = validate(*format); !valid) return fail(valid.error());
    return std::unique_ptr<CoreAudioInputCapture>(
        new CoreAudioInputCapture(hardware, device, *original, std::int64_t(*actual), *format));
}

CoreAudioInputCapture::CoreAudioInputCapture(audio::AudioHardware& hardware, audio::DeviceID device,
                                             std::uint32_t original, std::int64_t actual,
                                             const audio::StreamFormat& format)
    : hardware_(hardware),
      sampleRate_(format.sampleRate),
      actualBufferFrameCount_(actual),
      deviceID_(device),
      originalBufferFrameCount_(original),
      streamFormat_(format) {}

CoreAudioInputCapture::~CoreAudioInputCapture() { stop(); }

std::expected<void, CoreAudioInputCaptureError> CoreAudioInputCapture::start(OnSamples onSamples) {
    return startLending([onSamples = std::move(onSamples)](std::span<const float> samples, std::int64_t frameCount,
                                                           double sampleRate, double end) {
        onSamples(std::vector<float>(samples.begin(), samples.end()), frameCount, sampleRate, end);
    });
}

std::expected<void, CoreAudioInputCaptureError> CoreAudioInputCapture::startLending(OnBuffer onBuffer) {
    std::lock_guard guard(stateLock_);
    if (ioProcID_) return {};
    // The block holds the format, the rate, the closure and the samples' storage, never the
    // instance. The device calls it from one thread at a time, so the storage needs no lock.
    auto block = [format = streamFormat_, rate = sampleRate_, onBuffer = std::move(onBuffer),
                  ledger = &CPULedger::shared(), samples = std::vector<float>()](
                     std::span<const audio::InputBuffer> buffers, const audio::TimeStamp& inputTime) mutable {
        ledger->measure(CPULedger::audioInput, [&] {
            if (!inputTime.hostTimeValid) return;
            if (!decodeFirstChannel(buffers, format, samples)) return;
            const std::size_t frames = samples.size();
            const double end = endTime(inputTime.hostTimeNanos, frames, rate);
            onBuffer(std::span<const float>(samples), std::int64_t(frames), rate, end);
        });
    };
    auto proc = hardware_.createIOProc(deviceID_, std::move(block));
    if (!proc) return std::unexpected(CoreAudioInputCaptureError::operationFailed(createCallback, proc.error()));
    if (*proc == 0) return std::unexpected(CoreAudioInputCaptureError::operationFailed(createCallback, 0));
    if (const OSStatus status = hardware_.startDevice(deviceID_, *proc); status != 0) {
        (void)hardware_.destroyIOProc(deviceID_, *proc);
        return std::unexpected(CoreAudioInputCaptureError::operationFailed(startDevice, status));
    }
    ioProcID_ = *proc;
    return {};
}

bool CoreAudioInputCapture::isRunning() {
    std::lock_guard guard(stateLock_);
    return ioProcID_ && hardware_.isRunning(deviceID_, *ioProcID_);
}

void CoreAudioInputCapture::stop() {
    std::optional<audio::IOProcID> proc;
    {
        std::lock_guard guard(stateLock_);
        proc.swap(ioProcID_);
    }
    if (proc) {
        (void)hardware_.stopDevice(deviceID_, *proc);
        (void)hardware_.destroyIOProc(deviceID_, *proc);
    }
    auto current = hardware_.bufferFrameSize(deviceID_);
    if (!current) return;
    if (std::int64_t(*current) == actualBufferFrameCount_ && *current != originalBufferFrameCount_) {
        (void)hardware_.setBufferFrameSize(deviceID_, originalBufferFrameCount_);
    }
}


InputDevice::PublicIdentity CoreAudioInputCapture::Listing::publicIdentity() const {
    InputDevice device;
    device.name = name;
    device.uid = uid;
    return device.publicIdentity();
}

}  // namespace burlix
