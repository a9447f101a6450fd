#include "Burlix/audio/InputGateOffset.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace burlix {
namespace input_gate_offset_tests {
namespace {

TEST(InputGateOffset, StoredOffsetsKeepOnlyFiniteNumbersWithinFortyDB) {
    UserDefaults defaults;
    UserDefaults::Dictionary stored{
        {"Built-in", 0.0},       {"Headset", 6},           {"Low", -40.0},
        {"Too hot", 41.0},       {"Text", "6"},            {"Inf", std::numeric_limits<double>::infinity()},
        {"NaN", std::nan("")},   {"Flag", true},           {"Nested", UserDefaults::Dictionary{}},
    };
    ASSERT_TRUE(defaults.set(InputGateOffset::defaultsKey, stored));
    const InputGateOffset::Offsets expected{{"Built-in", 0.0}, {"Flag", 1.0}, {"Headset", 6.0}, {"Low", -40.0}};
    EXPECT_EQ(InputGateOffset::offsets(defaults), expected);

    UserDefaults wrongKind;
    ASSERT_TRUE(wrongKind.set(InputGateOffset::defaultsKey, "Headset=6"));
    EXPECT_TRUE(InputGateOffset::offsets(wrongKind).empty());
    EXPECT_TRUE(InputGateOffset::offsets(UserDefaults{}).empty());
}

TEST(InputGateOffset, PowerScaleMatchesNamesExactlyAndIdentities) {
    const InputGateOffset::Offsets offsets{{"USB Microphone", 6.0}, {"Quiet", -6.0}, {"Zero", 0.0}};
    // SHA-256 of the name's UTF-8 bytes, in lower-case hex (sha256sum of "USB Microphone").
    const std::string usbIdentity = "1fde25e936c9e9a0896b520694cc35d7c58f777ea42bc98980aad283592c9919";
    EXPECT_EQ(InputGateOffset::nameIdentity("USB Microphone"), usbIdentity);
    std::string upperIdentity = usbIdentity;
    for (char& c : upperIdentity) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::optional<std::string> device;
        float scale;
    };
    const Case cases[] = {
        {std::nullopt, 1.0f},
        {"USB Microphone", 0.50119f},
        {"Quiet", 1.99526f},
        {"Zero", 1.0f},
        {"usb microphone", 1.0f},  // names match exactly
        {usbIdentity, 0.50119f},
        {upperIdentity, 1.0f},     // upper-case hex is no identity
        {"Other", 1.0f},
    };
    for (const auto& c : cases) EXPECT_NEAR(InputGateOffset::powerScale(c.device, offsets), c.scale, 1e-5) << c.device.value_or("none");
    EXPECT_EQ(InputGateOffset::powerScale("Zero", offsets), 1.0f);
}

TEST(InputGateOffset, DeviceFromClipComments) {
    const std::string identity = "1f0ebc6982b6c2d29b40badb71bcf034c606fb5393f02a895c9fe9956ac988bd";  // of "Mic"
    using Comments = std::vector<std::string>;
    struct Case {
        const char* name;
        Comments comments;
        std::optional<std::string> device;
        std::optional<std::string> calibrationIdentity;
    };
    const Case cases[] = {
        {"none", {"TITLE=x"}, std::nullopt, std::nullopt},
        {"name", {"BURLIX_INPUT_DEVICE=Mic"}, "Mic", identity},
        {"lower-case key", {"burlix_input_device=Mic"}, "Mic", identity},
        {"two names", {"BURLIX_INPUT_DEVICE=Mic", "BURLIX_INPUT_DEVICE=Other"}, std::nullopt, std::nullopt},
        {"empty name", {"BURLIX_INPUT_DEVICE="}, std::nullopt, std::nullopt},
        {"name without =", {"BURLIX_INPUT_DEVICE"}, std::nullopt, std::nullopt},
        {"identity wins", {"BURLIX_INPUT_DEVICE=Other", "BURLIX_INPUT_DEVICE_KEY=" + identity}, identity, identity},
        {"malformed identity hides the name", {"BURLIX_INPUT_DEVICE=Mic", "BURLIX_INPUT_DEVICE_KEY=abc"}, std::nullopt, std::nullopt},
        {"two identities", {"BURLIX_INPUT_DEVICE_KEY=" + identity, "BURLIX_INPUT_DEVICE_KEY=" + identity}, std::nullopt, std::nullopt},
        {"value with =", {"BURLIX_INPUT_DEVICE=a=b"}, "a=b", InputGateOffset::nameIdentity("a=b")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(InputGateOffset::device(c.comments), c.device) << c.name;
        EXPECT_EQ(InputGateOffset::calibrationIdentity(c.comments), c.calibrationIdentity) << c.name;
    }
}

}  // namespace
}  // namespace input_gate_offset_tests
}  // namespace burlix
