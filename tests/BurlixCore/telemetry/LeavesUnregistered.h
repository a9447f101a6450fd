#pragma once
// Leaves this device unregistered with uploads off when it goes: no key file (nor anything standing
// where it belongs), no registered name, no upload switch. These live in the process's home and
// standard store, which every later test of the run shares.
#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "BurlixCore/telemetry/TriggerLog.h"
#include "BurlixCore/telemetry/TriggerLogCredential.h"
#include "Platform/UserDefaults.h"

namespace burlix::test {

struct LeavesUnregistered {
    LeavesUnregistered() = default;
    LeavesUnregistered(const LeavesUnregistered&) = delete;
    LeavesUnregistered& operator=(const LeavesUnregistered&) = delete;
    ~LeavesUnregistered() {
        std::error_code ignored;
        std::filesystem::remove_all(TriggerLogCredential::file(), ignored);
        for (const char* key : {TriggerLogCredential::nameKey, TriggerLog::enabledKey, TriggerLog::minutesKey}) {
            EXPECT_TRUE(UserDefaults::standard().remove(key)) << key;
        }
    }
};

}  // namespace burlix::test
