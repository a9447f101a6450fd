#include "Burlix/audio/AudioBufferSize.h"

namespace burlix {

int frameCount(AudioBufferSize size) {
    switch (size) {
        case AudioBufferSize::frames256: return 256;
        case AudioBufferSize::frames512: return 512;
        case AudioBufferSize::frames1024: return 1024;
    }
    return 1024;
}

AudioBufferSize audioBufferSize(std::int64_t frames) {
    if (frames == 256) return AudioBufferSize::frames256;
    if (frames == 512) return AudioBufferSize::frames512;
    return AudioBufferSize::frames1024;
}

}  // namespace burlix
