#include "Burlix/audio/InputDeviceMonitors.h"

#include <gtest/gtest.h>

#include "FakeAudioHardware.h"

namespace burlix {
namespace input_device_monitors_tests {
namespace {

using test::FakeAudioHardware;

TEST(DefaultInputDeviceMonitor, CallsBackOnItsQueueKeepsTheFirstClosureAndStopsCleanly) {
    FakeAudioHardware hardware;
    auto queue = std::make_shared<ManualExecutor>();
    DefaultInputDeviceMonitor monitor(hardware, queue);
    int first = 0;
    int second = 0;
    ASSERT_TRUE(monitor.start([&] { ++first; }));
    ASSERT_TRUE(monitor.start([&] { ++second; }));
    EXPECT_EQ(hardware.listeners.size(), 1u);
    hardware.change(audio::systemObject, audio::WatchedProperty::defaultInputDevice);
    EXPECT_EQ(first, 0);  // only on the monitor's queue
    queue->runUntilIdle();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);

    monitor.stop();
    monitor.stop();
    EXPECT_TRUE(hardware.listeners.empty());
    hardware.change(audio::systemObject, audio::WatchedProperty::defaultInputDevice);
    queue->runUntilIdle();
    EXPECT_EQ(first, 1);
}

TEST(DefaultInputDeviceMonitor, ARefusedListenerIsReportedAndLeavesTheMonitorIdle) {
    FakeAudioHardware hardware;
    hardware.refusals["addListener"] = 6;
    DefaultInputDeviceMonitor monitor(hardware, std::make_shared<ManualExecutor>());
    auto started = monitor.start([] {});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().description(), "Watch default input device failed (Core Audio status 6)");
    EXPECT_FALSE(monitor.isListening());
}

TEST(InputFormatMonitor, WatchesOnlyTheLatestDeviceForRateAndFormat) {
    FakeAudioHardware hardware;
    auto queue = std::make_shared<ManualExecutor>();
    InputFormatMonitor monitor(hardware, queue);
    int changes = 0;
    monitor.start(7, [&] { ++changes; });
    monitor.start(8, [&] { ++changes; });
    EXPECT_EQ(hardware.listeners.size(), 2u);
    hardware.change(7, audio::WatchedProperty::nominalSampleRate);
    hardware.change(7, audio::WatchedProperty::inputStreamFormat);
    queue->runUntilIdle();
    EXPECT_EQ(changes, 0);
    hardware.change(8, audio::WatchedProperty::nominalSampleRate);
    hardware.change(8, audio::WatchedProperty::inputStreamFormat);
    queue->runUntilIdle();
    EXPECT_EQ(changes, 2);

    monitor.stop();
    monitor.stop();
    EXPECT_TRUE(hardware.listeners.empty());
    EXPECT_EQ(monitor.watchedDevice(), std::nullopt);
}

TEST(InputFormatMonitor, RefusedListenersAreIgnored) {
    FakeAudioHardware hardware;
    hardware.refusals["addListener"] = -1;
    InputFormatMonitor monitor(hardware, std::make_shared<ManualExecutor>());
    monitor.start(7, [] {});
    EXPECT_EQ(monitor.watchedDevice(), audio::DeviceID(7));
    monitor.stop();
}

}  // namespace
}  // namespace input_device_monitors_tests
}  // namespace burlix
