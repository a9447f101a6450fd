#include "Burlix/audio/InputDeviceDescription.h"

#include <gtest/gtest.h>

#include "FakeAudioHardware.h"

namespace burlix {
namespace input_device_description_tests {
namespace {

using test::FakeAudioHardware;
namespace transport = audio::transport;

TEST(BluetoothModels, NamesAppleHeadsetsAndSpellsOutOthers) {
    struct Case {
        const char* modelUID;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {"2014 4c", "AirPods Pro (2nd generation)"},
        {"2014 4C", "AirPods Pro (2nd generation)"},
        {"  2002   004c ", "AirPods"},
        {"202D 4c", "AirPods Max (USB-C)"},
        {"2014 5ac", "vendor 0x05AC product 0x2014"},
        {"1 2", "vendor 0x0002 product 0x0001"},
        {"9999 4c", "vendor 0x004C product 0x9999"},
        {"2014", std::nullopt},
        {"2014 4c 1", std::nullopt},
        {"2014 zz", std::nullopt},
        {"0x2014 4c", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modelUID);
        EXPECT_EQ(BluetoothModels::name(c.modelUID), c.name);
    }
}

TEST(InputDeviceDescription, TransportNamesFollowTheTableAndSpellOutUnknownValues) {
    struct Case {
        std::uint32_t type;
        const char* name;
    };
    const Case cases[] = {
        {transport::builtIn, "built-in"},      {transport::usb, "usb"},
        {transport::bluetooth, "bluetooth"},   {transport::bluetoothLE, "bluetooth-le"},
        {transport::aggregate, "aggregate"},   {transport::isVirtual, "virtual"},
        {transport::thunderbolt, "thunderbolt"}, {transport::hdmi, "hdmi"},
        {transport::airPlay, "airplay"},       {transport::continuityWired, "continuity"},
        {transport::continuityWireless, "continuity"}, {255, "0x000000ff"},
        {transport::unknown, "0x3f3f3f3f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(inputTransportName(c.type), c.name);
    }
}

TEST(InputDeviceDescription, DescribesEachDeviceFromItsReadableProperties) {
    FakeAudioHardware hardware;
    FakeAudioHardware::Device headset;
    headset.transport = transport::bluetoothLE;
    headset.strings[audio::StringProperty::modelUID] = "2014 4c";
    headset.strings[audio::StringProperty::manufacturer] = "Apple Inc.";
    hardware.add(1, "70-3C-69:input", "AirPods Pro", headset);

    FakeAudioHardware::Device usb;
    usb.transport = transport::usb;
    usb.strings[audio::StringProperty::modelUID] = "2014 4c";  // not Bluetooth: kept as read
    hardware.add(2, "usb-mic", "USB Microphone", usb);

    FakeAudioHardware::Device builtIn;
    builtIn.transport = transport::builtIn;
    hardware.add(3, "BuiltInMicrophoneDevice", "", builtIn);  // empty name: absent

    FakeAudioHardware::Device odd;
    odd.transport = 255;
    odd.strings[audio::StringProperty::modelUID] = "no model";
    hardware.add(4, "odd", "Odd", odd);

    FakeAudioHardware::Device unreadable;  // no transport, no model
    hardware.add(5, "plain", "Plain", unreadable);

    InputDevice expectedHeadset;
    expectedHeadset.name = "AirPods Pro";
    expectedHeadset.manufacturer = "Apple Inc.";
    expectedHeadset.model = "AirPods Pro (2nd generation)";
    expectedHeadset.transport = "bluetooth-le";
    expectedHeadset.uid = "70-3C-69:input";
    EXPECT_EQ(describeInputDevice(1, hardware), expectedHeadset);

    InputDevice expectedUSB;
    expectedUSB.name = "USB Microphone";
    expectedUSB.model = "2014 4c";
    expectedUSB.transport = "usb";
    expectedUSB.uid = "usb-mic";
    EXPECT_EQ(describeInputDevice(2, hardware), expectedUSB);

    const InputDevice described = describeInputDevice(3, hardware);
    EXPECT_EQ(described.name, std::nullopt);
    EXPECT_EQ(described.transport, "built-in");
    EXPECT_EQ(describeInputDevice(4, hardware).transport, "0x000000ff");
    EXPECT_EQ(describeInputDevice(4, hardware).model, "no model");
    EXPECT_EQ(describeInputDevice(5, hardware).transport, std::nullopt);
    EXPECT_EQ(describeInputDevice(99, hardware), InputDevice{});
}

}  // namespace
}  // namespace input_device_description_tests
}  // namespace burlix
