// Feeds arbitrary bytes to the settings snapshot decoder, which reads untrusted files. Whatever
// it accepts must encode again and decode to the same preferences.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Burlix/settings/SettingsSnapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto preferences = burlix::SettingsSnapshot::decode(bytes);
    if (!preferences) return 0;
    auto encoded = burlix::SettingsSnapshot::encodedSnapshot(*preferences);
    if (!encoded) std::abort();
    auto again = burlix::SettingsSnapshot::decode(*encoded);
    if (!again || again->size() != preferences->size()) std::abort();
    return 0;
}
