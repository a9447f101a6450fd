// Feeds arbitrary bytes to the action replay's settings-file reader. Whatever it accepts leaves
// settings that survive their own JSON round trip, and it never accepts a patch for "pop".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Burlix/app/ActionReplay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    burlix::RoviroSoundMap<burlix::RoviroSoundSettings> saved;
    if (!burlix::ActionReplay::applySettings(bytes, saved)) return 0;
    for (const auto& [sound, settings] : saved) {
        if (sound == burlix::RoviroSound::pop) std::abort();
        auto again = burlix::RoviroSoundSettings::fromJSON(settings.toJSON());
        if (!again) std::abort();
    }
    return 0;
}
