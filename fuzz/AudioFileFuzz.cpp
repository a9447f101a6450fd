// Feeds arbitrary bytes to the clip reader as the content of a regular file (a memory file, so
// that nothing touches the disk). Whatever reads must keep the reader's promises: a length that
// matches the samples, a rate and channel count within the clip limits, and every sample a
// finite value in −1 … 1. Whatever is refused must say why.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Platform/AudioFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace burlix;
    const int fd = ::memfd_create("clip", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    std::size_t written = 0;
    while (written < size) {
        const ssize_t got = ::write(fd, data + written, size - written);
        if (got <= 0) std::abort();
        written += static_cast<std::size_t>(got);
    }
    const auto contents = AudioFile::read("/proc/self/fd/" + std::to_string(fd));
    ::close(fd);

    if (!contents) {
        if (contents.error().message.empty()) std::abort();
        return 0;
    }
    if (contents->frames <= 0 || contents->channels < 1 || contents->channels > AudioFile::maximumChannels) std::abort();
    if (contents->sampleRate < AudioFile::minimumSampleRate || contents->sampleRate > AudioFile::maximumSampleRate)
        std::abort();
    if (contents->frames > AudioFile::maximumSeconds * contents->sampleRate) std::abort();
    if (contents->samples.size() != static_cast<std::size_t>(contents->frames * contents->channels)) std::abort();
    for (float sample : contents->samples) {
        if (!std::isfinite(sample) || sample < -1.0f || sample > 1.0f) std::abort();
    }
    return 0;
}
