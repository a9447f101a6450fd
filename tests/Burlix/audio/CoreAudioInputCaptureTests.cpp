#include "Burlix/audio/CoreAudioInputCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <span>

#include "FakeAudioHardware.h"

namespace burlix {
namespace core_audio_input_capture_tests {
namespace {

using audio::InputBuffer;
using audio::StreamFormat;
using test::FakeAudioHardware;

constexpr audio::DeviceID builtIn = 41;
constexpr audio::DeviceID usbMic = 42;

StreamFormat floatFormat(std::uint32_t channels, bool nonInterleaved = false) {
    StreamFormat format{48000, audio::formatLinearPCM, audio::formatFlagIsFloat | audio::formatFlagIsPacked,
                        4 * channels, 1, 4 * channels, channels, 32};
    if (nonInterleaved) {
        format.formatFlags |= audio::formatFlagIsNonInterleaved;
        format.bytesPerFrame = format.bytesPerPacket = 4;
    }
    return format;
}

StreamFormat integerFormat(std::uint32_t bits, std::uint32_t channels = 1) {
    return StreamFormat{48000, audio::formatLinearPCM, audio::formatFlagIsSignedInteger | audio::formatFlagIsPacked,
                        bits / 8 * channels, 1, bits / 8 * channels, channels, bits};
}

struct Hardware : FakeAudioHardware {
    Hardware() {
        add(builtIn, "BuiltInMicrophoneDevice", "MacBook Pro Microphone");
        add(usbMic, "AppleUSBAudioEngine:Blue:Yeti:1", "Yeti Stereo Microphone");
        defaultDevice = builtIn;
    }
};

TEST(CoreAudioInputCapture, OpeningClampsTheRequestToTheDeviceRangeAndReadsTheGrantedSizeBack) {
    struct Case {
        std::int64_t requested;
        std::optional<std::uint32_t> granted;
        std::uint32_t written;
        std::int64_t actual;
    };
    const Case cases[] = {
        {16, std::nullopt, 64, 64},        // below the minimum: the minimum
        {100000, std::nullopt, 4096, 4096},  // above the maximum: the maximum
        {256, std::nullopt, 256, 256},     // inside: as it is
        {512, 480, 512, 480},              // the device chose another size: that one is actual
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        Hardware hardware;
        hardware.devicesByID[builtIn].bufferFrames = 1024;
        hardware.devicesByID[builtIn].grantedFrames = c.granted;
        auto capture = CoreAudioInputCapture::open(c.requested, std::nullopt, hardware);
        ASSERT_TRUE(capture) << capture.error().description();
        EXPECT_EQ(hardware.writtenSizes, std::vector<std::uint32_t>{c.written});
        EXPECT_EQ((*capture)->actualBufferFrameCount(), c.actual);
        EXPECT_EQ((*capture)->deviceID(), builtIn);
        EXPECT_EQ((*capture)->sampleRate(), 48000);
    }
}

TEST(CoreAudioInputCapture, OpeningPicksTheDeviceByUIDAndFallsBackToTheDefault) {
    Hardware hardware;
    EXPECT_EQ((*CoreAudioInputCapture::open(512, "AppleUSBAudioEngine:Blue:Yeti:1", hardware))->deviceID(), usbMic);
    EXPECT_EQ((*CoreAudioInputCapture::open(512, "gone", hardware))->deviceID(), builtIn);
    EXPECT_EQ((*CoreAudioInputCapture::open(512, std::nullopt, hardware))->deviceID(), builtIn);
    // A device that is listed but has no input streams is not an input device.
    hardware.devicesByID[usbMic].inputStreams = 0;
    EXPECT_EQ((*CoreAudioInputCapture::open(512, "AppleUSBAudioEngine:Blue:Yeti:1", hardware))->deviceID(), builtIn);
}

TEST(CoreAudioInputCapture, NoDefaultDeviceOrNoServerFailsWithTheFindOperation) {
    Hardware hardware;
    hardware.defaultDevice = audio::unknownDevice;
    auto none = CoreAudioInputCapture::open(512, std::nullopt, hardware);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().description(), "Find default input device failed (Core Audio status 0)");

    hardware.defaultDevice = std::unexpected(audio::OSStatus(6));
    auto noServer = CoreAudioInputCapture::open(512, std::nullopt, hardware);
    ASSERT_FALSE(noServer);
    EXPECT_EQ(noServer.error(), CoreAudioInputCaptureError::operationFailed("Find default input device", 6));
    EXPECT_TRUE(hardware.writtenSizes.empty());
}

TEST(CoreAudioInputCapture, FailuresAfterTheFirstReadPutTheOriginalSizeBack) {
    struct Case {
        const char* refused;
        const char* description;
    };
    const Case cases[] = {
        {"range", "Read input buffer range failed (Core Audio status -10851)"},
        {"setBufferFrameSize", "Set input buffer size failed (Core Audio status -10851)"},
        {"format", "Read input format failed (Core Audio status -10851)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refused);
        Hardware hardware;
        hardware.devicesByID[builtIn].bufferFrames = 1024;
        hardware.refusals[c.refused] = -10851;
        auto capture = CoreAudioInputCapture::open(256, std::nullopt, hardware);
        ASSERT_FALSE(capture);
        EXPECT_EQ(capture.error().description(), c.description);
        ASSERT_FALSE(hardware.writtenSizes.empty());
        EXPECT_EQ(hardware.writtenSizes.back(), 1024u);
        EXPECT_EQ(hardware.devicesByID[builtIn].bufferFrames, 1024u);
    }
    // A failing first read changes nothing at all.
    Hardware hardware;
    hardware.refusals["bufferFrameSize"] = -50;
    auto capture = CoreAudioInputCapture::open(256, std::nullopt, hardware);
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error().description(), "Read input buffer size failed (Core Audio status -50)");
    EXPECT_TRUE(hardware.writtenSizes.empty());
}

TEST(CoreAudioInputCapture, ValidationAcceptsOnlyDecodableLinearPCM) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    StreamFormat nonPCM = floatFormat(1);
    nonPCM.formatID = audio::fourCharCode("aac ");
    StreamFormat noChannels = floatFormat(1);
    noChannels.channelsPerFrame = 0;
    StreamFormat noRate = floatFormat(1);
    noRate.sampleRate = 0;
    StreamFormat nanRate = floatFormat(1);
    nanRate.sampleRate = nan;
    StreamFormat neither = floatFormat(1);
    neither.formatFlags = audio::formatFlagIsPacked;
    StreamFormat both = floatFormat(1);
    both.formatFlags |= audio::formatFlagIsSignedInteger;
    StreamFormat float64 = floatFormat(1);
    float64.bitsPerChannel = 64;
    struct Case {
        const char* name;
        StreamFormat format;
        bool accepted;
    };
    const Case cases[] = {
        {"float32", floatFormat(2), true},     {"int16", integerFormat(16), true},
        {"int32", integerFormat(32), true},    {"int24", integerFormat(24), false},
        {"int8", integerFormat(8), false},     {"non-PCM", nonPCM, false},
        {"no channels", noChannels, false},    {"zero rate", noRate, false},
        {"NaN rate", nanRate, false},          {"no sample type", neither, false},
        {"float and integer", both, false},    {"float64", float64, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = CoreAudioInputCapture::validate(c.format);
        EXPECT_EQ(result.has_value(), c.accepted);
        if (!result) {
            EXPECT_EQ(result.error().kind, CoreAudioInputCaptureError::Kind::unsupportedFormat);
            EXPECT_EQ(result.error().description(), CoreAudioInputCaptureError::unsupportedFormat(c.format).description());
        }
    }
    EXPECT_EQ(CoreAudioInputCapture::validate(integerFormat(24)).error().description(),
              "Unsupported input format 1819304813/24-bit");
}

TEST(CoreAudioInputCapture, AnUnsupportedDeviceFormatFailsOpeningAndRestoresTheSize) {
    Hardware hardware;
    hardware.devicesByID[builtIn].bufferFrames = 1024;
    hardware.devicesByID[builtIn].format = integerFormat(24);
    auto capture = CoreAudioInputCapture::open(256, std::nullopt, hardware);
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error().description(), "Unsupported input format 1819304813/24-bit");
    EXPECT_EQ(hardware.devicesByID[builtIn].bufferFrames, 1024u);
}

template <class T>
InputBuffer bufferOf(const std::vector<T>& values) {
    return InputBuffer{values.data(), values.size() * sizeof(T), 1};
}

TEST(CoreAudioInputCapture, DecodingTakesTheFirstChannelOfEachFrame) {
    const std::vector<std::int16_t> int16{32767, -32768, 0, 16384};
    auto decoded16 = CoreAudioInputCapture::firstChannelSamples(std::vector{bufferOf(int16)}, integerFormat(16));
    ASSERT_TRUE(decoded16);
    EXPECT_EQ((*decoded16)[0], 1.0f);
    EXPECT_LT((*decoded16)[1], -1.0f);
    EXPECT_EQ((*decoded16)[2], 0.0f);

    const std::vector<std::int32_t> int32{1 << 30, std::numeric_limits<std::int32_t>::min()};
    auto decoded32 = CoreAudioInputCapture::firstChannelSamples(std::vector{bufferOf(int32)}, integerFormat(32));
    ASSERT_TRUE(decoded32);
    EXPECT_EQ(*decoded32, (std::vector<float>{0.5f, -1.0f}));

    // Stereo interleaved floats: 512 frames give the 512 left samples.
    std::vector<float> stereo(1024);
    for (std::size_t frame = 0; frame < 512; ++frame) {
        stereo[2 * frame] = float(frame);
        stereo[2 * frame + 1] = -1.0f;
    }
    auto left = CoreAudioInputCapture::firstChannelSamples(std::vector{bufferOf(stereo)}, floatFormat(2));
    ASSERT_TRUE(left);
    ASSERT_EQ(left->size(), 512u);
    EXPECT_EQ((*left)[0], 0.0f);
    EXPECT_EQ((*left)[511], 511.0f);

    // Non-interleaved: the first buffer holds the first channel alone.
    const std::vector<float> first{0.25f, 0.5f, 0.75f};
    const std::vector<float> second{-1.0f, -1.0f, -1.0f};
    auto planar = CoreAudioInputCapture::firstChannelSamples(std::vector{bufferOf(first), bufferOf(second)},
                                                             floatFormat(2, true));
    ASSERT_TRUE(planar);
    EXPECT_EQ(*planar, first);
}

TEST(CoreAudioInputCapture, DecodingNeverReadsPastTheBuffer) {
    const std::vector<float> samples{0.5f, 0.25f, 0.125f};
    const InputBuffer shortStereo{samples.data(), 3 * sizeof(float), 2};  // one frame and a half
    auto oneFrame = CoreAudioInputCapture::firstChannelSamples(std::vector{shortStereo}, floatFormat(2));
    ASSERT_TRUE(oneFrame);
    EXPECT_EQ(*oneFrame, std::vector<float>{0.5f});

    StreamFormat tinyFrame = floatFormat(1);
    tinyFrame.bytesPerFrame = 2;  // smaller than one 32-bit sample
    StreamFormat both = floatFormat(1);
    both.formatFlags |= audio::formatFlagIsSignedInteger;
    StreamFormat noBits = floatFormat(1);
    noBits.bitsPerChannel = 4;
    StreamFormat noFrame = floatFormat(1);
    noFrame.bytesPerFrame = 0;
    struct Case {
        const char* name;
        std::vector<InputBuffer> buffers;
        StreamFormat format;
    };
    const Case cases[] = {
        {"empty list", {}, floatFormat(1)},
        {"no data", {InputBuffer{nullptr, 16, 1}}, floatFormat(1)},
        {"smaller than a frame", {InputBuffer{samples.data(), 3, 1}}, floatFormat(1)},
        {"frame smaller than a sample", {bufferOf(samples)}, tinyFrame},
        {"float and integer", {bufferOf(samples)}, both},
        {"under 8 bits", {bufferOf(samples)}, noBits},
        {"no frame size", {bufferOf(samples)}, noFrame},
        {"24-bit", {bufferOf(samples)}, integerFormat(24)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(CoreAudioInputCapture::firstChannelSamples(c.buffers, c.format));
    }
}

struct Delivery {
    std::vector<float> samples;
    std::int64_t frames;
    double rate;
    double end;
};

TEST(CoreAudioInputCapture, TheIOProcedureStampsBuffersWithTheirEndAndDropsThoseWithoutTime) {
    Hardware hardware;
    auto capture = CoreAudioInputCapture::open(512, std::nullopt, hardware);
    ASSERT_TRUE(capture);
    std::vector<Delivery> deliveries;
    ASSERT_TRUE((*capture)->start([&](std::vector<float> samples, std::int64_t frames, double rate, double end) {
        deliveries.push_back({std::move(samples), frames, rate, end});
    }));
    const std::vector<float> stereo(1024, 0.5f);  // 512 stereo frames at 48 kHz
    hardware.deliver(std::vector{InputBuffer{stereo.data(), stereo.size() * 4, 2}},
                     audio::TimeStamp{true, 100'000'000'000ull});
    hardware.deliver(std::vector{InputBuffer{stereo.data(), stereo.size() * 4, 2}}, audio::TimeStamp{false, 0});
    hardware.deliver(std::vector{InputBuffer{nullptr, 0, 2}}, audio::TimeStamp{true, 1});
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].frames, 512);
    EXPECT_EQ(deliveries[0].samples.size(), 512u);
    EXPECT_EQ(deliveries[0].rate, 48000);
    EXPECT_NEAR(deliveries[0].end, 100.0 + 512.0 / 48000.0, 1e-9);
    EXPECT_NEAR(deliveries[0].end, 100.010666, 1e-6);
}

// The lent samples live in storage the capture reuses: each loan must hold exactly its own
// buffer's frames, whether the buffer before it was longer, shorter or refused.
TEST(CoreAudioInputCapture, LentSamplesHoldOnlyTheirOwnBufferWhateverCameBefore) {
    Hardware hardware;
    auto capture = CoreAudioInputCapture::open(512, std::nullopt, hardware);
    ASSERT_TRUE(capture);
    std::vector<Delivery> loans;
    ASSERT_TRUE((*capture)->startLending([&](std::span<const float> samples, std::int64_t frames, double rate, double end) {
        loans.push_back({std::vector<float>(samples.begin(), samples.end()), frames, rate, end});
    }));
    // Stereo frames whose left sample is `base` + the frame's index, right -1.
    const auto stereoFrames = [](std::size_t frames, float base) {
        std::vector<float> interleaved(2 * frames, -1.0f);
        for (std::size_t frame = 0; frame < frames; ++frame) interleaved[2 * frame] = base + float(frame);
        return interleaved;
    };
    const auto leftOf = [](const std::vector<float>& interleaved) {
        std::vector<float> left;
        for (std::size_t i = 0; i < interleaved.size(); i += 2) left.push_back(interleaved[i]);
        return left;
    };
    struct Case {
        const char* name;
        std::vector<float> interleaved;  // empty: a buffer without data, which is refused
        bool stamped;
    };
    const Case cases[] = {
        {"a full buffer", stereoFrames(512, 0), true},
        {"a shorter one after it", stereoFrames(3, 1000), true},
        {"a longer one again", stereoFrames(480, 2000), true},
        {"one without time", stereoFrames(7, 3000), false},
        {"one without data", {}, true},
        {"the same length after refusals", stereoFrames(480, 4000), true},
    };
    std::vector<std::vector<float>> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const InputBuffer buffer{c.interleaved.empty() ? nullptr : c.interleaved.data(), c.interleaved.size() * 4, 2};
        hardware.deliver(std::vector{buffer}, audio::TimeStamp{c.stamped, 100'000'000'000ull});
        if (c.stamped && !c.interleaved.empty()) expected.push_back(leftOf(c.interleaved));
        ASSERT_EQ(loans.size(), expected.size());
    }
    for (std::size_t i = 0; i < loans.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(loans[i].samples, expected[i]);
        EXPECT_EQ(loans[i].frames, std::int64_t(expected[i].size()));
        EXPECT_NEAR(loans[i].end, 100.0 + double(expected[i].size()) / 48000.0, 1e-9);
    }
}

TEST(CoreAudioInputCapture, StartOnceStopRestoresOnlyASizeStillOurs) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> changedByOthers;
        std::uint32_t expectedAfterStop;
    };
    const Case cases[] = {
        {"still ours", std::nullopt, 1024},
        {"changed by another program", 2048, 2048},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Hardware hardware;
        hardware.devicesByID[builtIn].bufferFrames = 1024;
        auto capture = CoreAudioInputCapture::open(256, std::nullopt, hardware);
        ASSERT_TRUE(capture);
        const auto noop = [](std::vector<float>, std::int64_t, double, double) {};
        ASSERT_TRUE((*capture)->start(noop));
        ASSERT_TRUE((*capture)->start(noop));
        EXPECT_EQ(hardware.createdProcs, 1);
        EXPECT_EQ(hardware.procs.size(), 1u);
        if (c.changedByOthers) hardware.devicesByID[builtIn].bufferFrames = *c.changedByOthers;
        (*capture)->stop();
        EXPECT_TRUE(hardware.procs.empty());
        EXPECT_EQ(hardware.devicesByID[builtIn].bufferFrames, c.expectedAfterStop);
        const auto writes = hardware.writtenSizes.size();
        (*capture)->stop();
        capture->reset();  // discarding stops again
        EXPECT_EQ(hardware.writtenSizes.size(), writes);
        EXPECT_EQ(hardware.devicesByID[builtIn].bufferFrames, c.expectedAfterStop);
    }
}

TEST(CoreAudioInputCapture, AFailedStartLeavesNoProcedureAndMayBeRetried) {
    struct Case {
        const char* refused;
        const char* description;
    };
    const Case cases[] = {
        {"createIOProc", "Create input callback failed (Core Audio status 1852797029)"},
        {"startDevice", "Start input device failed (Core Audio status 1852797029)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refused);
        Hardware hardware;
        auto capture = CoreAudioInputCapture::open(512, std::nullopt, hardware);
        ASSERT_TRUE(capture);
        hardware.refusals[c.refused] = 1852797029;
        const auto noop = [](std::vector<float>, std::int64_t, double, double) {};
        auto started = (*capture)->start(noop);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().description(), c.description);
        EXPECT_TRUE(hardware.procs.empty());
        hardware.refusals.clear();
        EXPECT_TRUE((*capture)->start(noop));
        EXPECT_EQ(hardware.procs.size(), 1u);
    }
}

TEST(CoreAudioInputCapture, InputDevicesListsInputCapableDevicesWithAUID) {
    Hardware hardware;
    FakeAudioHardware::Device output;
    output.inputStreams = 0;
    hardware.add(43, "Speakers", "MacBook Pro Speakers", output);
    FakeAudioHardware::Device unnamed;
    hardware.add(44, "Unnamed", "", unnamed);
    hardware.devicesByID[44].strings.erase(audio::StringProperty::name);
    hardware.add(45, "", "No identifier");
    const std::vector<CoreAudioInputCapture::Listing> expected{
        {builtIn, "BuiltInMicrophoneDevice", "MacBook Pro Microphone"},
        {usbMic, "AppleUSBAudioEngine:Blue:Yeti:1", "Yeti Stereo Microphone"},
        {44, "Unnamed", "Microphone"},
    };
    EXPECT_EQ(CoreAudioInputCapture::inputDevices(hardware), expected);
    EXPECT_EQ(CoreAudioInputCapture::device(std::string("Unnamed"), hardware), audio::DeviceID(44));
    EXPECT_EQ(CoreAudioInputCapture::device(std::string("unnamed"), hardware), std::nullopt);
    EXPECT_EQ(CoreAudioInputCapture::device(std::nullopt, hardware), std::nullopt);

    hardware.listFailure = -1;
    EXPECT_TRUE(CoreAudioInputCapture::inputDevices(hardware).empty());
}

TEST(CoreAudioInputCapture, AListingsPublicIdentityHidesRefusedNames) {
    const CoreAudioInputCapture::Listing plain{1, "uid-1", "MacBook Pro Microphone"};
    EXPECT_EQ(plain.publicIdentity().name, "MacBook Pro Microphone");
    EXPECT_EQ(plain.publicIdentity().identifier, InputDevice::publicIdentifier("uid-1"));
    const CoreAudioInputCapture::Listing serial{2, "uid-2", "Jane's AirPods 4f3a9c2e71b8"};
    EXPECT_EQ(serial.publicIdentity().name, "Microphone");
    EXPECT_EQ(InputDevice::publicIdentifier("uid-1").size(), 31u);
    EXPECT_TRUE(InputDevice::publicIdentifier("uid-1").starts_with("device-"));
}

}  // namespace
}  // namespace core_audio_input_capture_tests
}  // namespace burlix
