#pragma once
// RoviroSoundActivity: the start, continuation or end of a held (continuous) sound, reported by the
// generic-sound step of the frame matcher: active when the sound starts and every 3 frames while it
// lasts, inactive on the frame where it ends.
#include <cstdint>

#include "BurlixCore/sound/RoviroSound.h"

namespace burlix {

struct RoviroSoundActivity {
    RoviroSound sound;
    std::int64_t frameIndex = 0;
    bool isActive = false;

    bool operator==(const RoviroSoundActivity&) const = default;
};

}  // namespace burlix
