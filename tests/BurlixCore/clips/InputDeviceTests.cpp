#include "BurlixCore/clips/InputDevice.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace burlix {
namespace input_device_tests {
namespace {

using Json = nlohmann::json;

TEST(InputDevicePublicIdentity, NamesOnlyAdmittedNamesAndHashesTheIdentifier) {
    // "abc" hashes to ba7816bf8f01cfea414140de5dae2223…: the identifier keeps the first 12 bytes.
    EXPECT_EQ(InputDevice::publicIdentifier("abc"), "device-ba7816bf8f01cfea414140de");
    EXPECT_EQ(InputDevice::publicIdentifier("BuiltInMicrophoneDevice").size(), 31u);
    EXPECT_EQ(InputDevice::publicIdentifier("x"), InputDevice::publicIdentifier("x"));

    struct Case {
        const char* name;
        std::optional<std::string> deviceName;
        std::optional<std::string> uid;
        Json expected;
    };
    const Case cases[] = {
        {"admitted name and uid", "USB Microphone", "abc", {{"name", "USB Microphone"}, {"identifier", "device-ba7816bf8f01cfea414140de"}}},
        {"refused name", "Jane's AirPods Pro 2 serial 12345678", std::nullopt, {{"name", "Microphone"}}},
        {"no name, no uid", std::nullopt, std::nullopt, {{"name", "Microphone"}}},
    };
    for (const auto& c : cases) {
        InputDevice device;
        device.name = c.deviceName;
        device.uid = c.uid;
        const auto identity = device.publicIdentity();
        EXPECT_EQ(identity.toJSON(), c.expected) << c.name;
        EXPECT_EQ(InputDevice::PublicIdentity::fromJSON(identity.toJSON()), identity) << c.name;
        EXPECT_EQ(InputDevice::publicIdentity(c.deviceName, c.uid, "Input"),
                  (InputDevice::PublicIdentity{c.deviceName && identity.name != "Microphone" ? *c.deviceName : "Input",
                                               identity.identifier}))
            << c.name;
    }
    EXPECT_FALSE(InputDevice::PublicIdentity::fromJSON(Json{{"identifier", "device-1"}}));
}

TEST(InputDevicePublicIdentity, NamesAndMatchingNames) {
    EXPECT_EQ(InputDevice::publicName(std::nullopt, "fallback"), "fallback");
    EXPECT_EQ(InputDevice::publicName(std::string("USB Microphone"), "fallback"), "USB Microphone");
    EXPECT_EQ(InputDevice::publicName(std::string("%41%42"), "fallback"), "fallback");

    EXPECT_EQ(InputDevice::publicMatchingName("USB Microphone"), "USB Microphone");
    EXPECT_EQ(InputDevice::publicMatchingName("Microphone"), "Microphone");
    const std::string refused = "%41%42";
    EXPECT_EQ(InputDevice::publicMatchingName(refused), InputDevice::publicIdentifier(refused));
    EXPECT_TRUE(InputDevice::publicMatchingName(refused).starts_with("device-"));
}

TEST(InputDevice, AnEmptyRecordIsAnEmptyObject) {
    const InputDevice empty;
    EXPECT_EQ(empty.toJSON(), Json::object());
    EXPECT_EQ(InputDevice::fromJSON(Json::object()), empty);
}

}  // namespace
}  // namespace input_device_tests
}  // namespace burlix
