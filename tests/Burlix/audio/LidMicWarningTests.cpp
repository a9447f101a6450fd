#include "Burlix/audio/LidMicWarning.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace burlix {
namespace lid_mic_warning_tests {
namespace {

using Warning = LidMicWarning::Warning;
using Level = Warning::Level;

InputDevice device(std::optional<std::string> name, std::optional<std::string> transport,
                   std::optional<std::string> uid) {
    InputDevice d;
    d.name = std::move(name);
    d.transport = std::move(transport);
    d.uid = std::move(uid);
    return d;
}

const InputDevice builtIn = device("MacBook Microphone", "built-in", "BuiltIn");
const InputDevice usb = device("Yeti", "usb", "USB1");
const InputDevice usb2 = device("Second USB", "usb", "USB2");
const InputDevice headset = device("AirPods", "bluetooth", "BT1");
const InputDevice virtualMic = device("Loopback", "virtual", "V1");
const InputDevice aggregate = device("Aggregate", "aggregate", "A1");
const InputDevice hdmi = device("Display", "hdmi", "H1");

TEST(LidMicWarning, TheCapturedDeviceDecidesTheWarning) {
    struct Row {
        const char* what;
        bool lidClosed;
        std::optional<InputDevice> device;
        std::set<std::string> warned;
        std::optional<Warning> expected;
    };
    const std::vector<Row> rows{
        {"no capture", true, std::nullopt, {}, std::nullopt},
        {"lid open", false, builtIn, {}, std::nullopt},
        {"lid closed, built-in", true, builtIn, {}, Warning{"Lid closed \u00B7 built-in mic muted", Level::silent, {}, {}}},
        {"lid closed, USB", true, usb, {}, std::nullopt},
        {"listed as wrong", false, usb, {"Yeti"}, Warning{"On Yeti", Level::wrongMic, {}, {}}},
        {"silence wins over the list", true, builtIn, {"MacBook Microphone"},
         Warning{"Lid closed \u00B7 built-in mic muted", Level::silent, {}, {}}},
        {"a name not to be shown", false, device("/Users/someone/secret", "usb", "X"), {"/Users/someone/secret"},
         Warning{"On Microphone", Level::wrongMic, {}, {}}},
        {"names match exactly", false, usb, {"yeti"}, std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(LidMicWarning::warning(row.lidClosed, row.device, row.warned, std::nullopt, false, {}), row.expected)
            << row.what;
    }
}

TEST(LidMicWarning, TheSuggestionPrefersUSBThenBuiltInAndNeverTheDefaultItself) {
    struct Row {
        const char* what;
        std::optional<InputDevice> systemDefault;
        bool pinned;
        std::vector<InputDevice> others;
        std::optional<std::string> fix;
        std::optional<std::string> fixUID;
    };
    const std::vector<Row> rows{
        {"USB before Bluetooth", std::nullopt, false, {builtIn, headset, usb, usb2}, "Yeti", "USB1"},
        {"Bluetooth before nothing", std::nullopt, false, {builtIn, virtualMic, aggregate, headset}, "AirPods", "BT1"},
        {"other before Bluetooth", std::nullopt, false, {headset, hdmi}, "Display", "H1"},
        {"nothing usable", std::nullopt, false, {builtIn, virtualMic, aggregate}, std::nullopt, std::nullopt},
        {"pinned: follow a usable default", usb2, true, {usb}, "Second USB", std::nullopt},
        {"pinned to a default that is the captured device", builtIn, true, {usb}, "Yeti", "USB1"},
        {"not pinned: the best is the default already", usb, false, {usb, usb2}, std::nullopt, std::nullopt},
        {"no identifiers on either side", std::nullopt, false, {device("Nameless", "usb", std::nullopt)}, std::nullopt,
         std::nullopt},
    };
    for (const Row& row : rows) {
        const auto warning = LidMicWarning::warning(true, builtIn, {}, row.systemDefault, row.pinned, row.others);
        ASSERT_TRUE(warning) << row.what;
        EXPECT_EQ(warning->fix, row.fix) << row.what;
        EXPECT_EQ(warning->fixUID, row.fixUID) << row.what;
    }
    // A warned device is never suggested.
    const auto warned = LidMicWarning::warning(true, builtIn, {"Yeti"}, std::nullopt, false, {usb, headset});
    ASSERT_TRUE(warned);
    EXPECT_EQ(warned->fixUID, "BT1");
}

}  // namespace
}  // namespace lid_mic_warning_tests
}  // namespace burlix
