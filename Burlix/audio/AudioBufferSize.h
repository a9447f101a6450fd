#pragma once
// AudioBufferSize: the requested input buffer, 256, 512 or 1024 frames. The frame count is what
// is stored (user-defaults key "audioBufferFrames").
#include <cstdint>

namespace burlix {

enum class AudioBufferSize { frames256, frames512, frames1024 };

int frameCount(AudioBufferSize size);
// 256 and 512 give their size; every other count gives 1024 frames.
AudioBufferSize audioBufferSize(std::int64_t frames);

}  // namespace burlix
