// The integer read of AudioFile: samples as the decoder delivers them, without any conversion to
// floats, for hashing a clip's audio.
#include <sndfile.h>

#include <algorithm>

#include "Platform/AudioFile.h"

namespace burlix::AudioFile {

namespace {

AudioFileError fail(AudioFileError::Kind kind, std::string message) { return {kind, std::move(message)}; }

struct SndFileHandle {
    SNDFILE* handle = nullptr;
    ~SndFileHandle() {
        if (handle) sf_close(handle);
    }
};

// Frames read per call, so only the first channel of a long file is ever kept whole.
constexpr sf_count_t framesPerRead = 8192;

}  // namespace

std::expected<std::vector<std::int32_t>, AudioFileError> readFirstChannel24(const std::filesystem::path& path) {
    SF_INFO info{};
    SndFileHandle file;
    file.handle = sf_open(path.c_str(), SFM_READ, &info);
    if (!file.handle) return std::unexpected(fail(AudioFileError::Kind::unreadable, sf_strerror(nullptr)));
    if (info.samplerate <= 0 || info.channels <= 0)
        return std::unexpected(fail(AudioFileError::Kind::unreadable, "no sample rate or channels"));
    if (info.frames <= 0) return std::unexpected(fail(AudioFileError::Kind::empty, "no frames"));
    const std::int64_t rate = info.samplerate;
    const std::int64_t channels = info.channels;
    const std::int64_t frames = info.frames;
    if (rate * channels > maximumSamplesPerSecond)
        return std::unexpected(fail(AudioFileError::Kind::tooLong, "rate and channels out of range"));
    if (frames > maximumSeconds * rate)
        return std::unexpected(fail(AudioFileError::Kind::tooLong, "longer than the limit"));

    std::vector<std::int32_t> values;
    values.reserve(static_cast<std::size_t>(frames));
    std::vector<int> block(static_cast<std::size_t>(framesPerRead * channels));
    for (std::int64_t done = 0; done < frames;) {
        const sf_count_t wanted = std::min<sf_count_t>(framesPerRead, frames - done);
        const sf_count_t got = sf_readf_int(file.handle, block.data(), wanted);
        if (got != wanted) return std::unexpected(fail(AudioFileError::Kind::readFailed, sf_strerror(file.handle)));
        for (sf_count_t frame = 0; frame < got; ++frame)
            values.push_back(block[static_cast<std::size_t>(frame * channels)] >> 8);
        done += got;
    }
    return values;
}

}  // namespace burlix::AudioFile
