#include "Platform/AudioFile.h"

#include <sndfile.h>

#include <cmath>
#include <limits>

namespace burlix {

namespace {

// A 32-bit integer read holds the 24-bit value in its top 24 bits.
constexpr double intToFloatScale = 1.0 / 2147483648.0;
constexpr std::int32_t max24 = 8'388'607;
constexpr std::int32_t min24 = -8'388'608;

AudioFileError fail(AudioFileError::Kind kind, std::string message) { return {kind, std::move(message)}; }

// Closes the handle on every path.
struct SndFile {
    SNDFILE* handle = nullptr;
    ~SndFile() {
        if (handle) sf_close(handle);
    }
};

}  // namespace

std::vector<float> AudioFileContents::channel(int channel) const {
    if (channel < 0 || channel >= channels) return {};
    std::vector<float> result;
    result.reserve(static_cast<std::size_t>(frames));
    for (std::size_t at = static_cast<std::size_t>(channel); at < samples.size(); at += static_cast<std::size_t>(channels))
        result.push_back(samples[at]);
    return result;
}

namespace AudioFile {

std::int32_t floatTo24Bit(float sample) {
    if (std::isnan(sample)) return 0;
    double scaled = std::round(static_cast<double>(sample) * 8'388'608.0);  // halves away from zero
    if (scaled > max24) return max24;
    if (scaled < min24) return min24;
    return static_cast<std::int32_t>(scaled);
}

float float24BitToFloat(std::int32_t value) { return static_cast<float>(static_cast<double>(value) / 8'388'608.0); }

std::expected<AudioFileContents, AudioFileError> read(const std::filesystem::path& path) {
    SF_INFO info{};
    SndFile file;
    file.handle = sf_open(path.c_str(), SFM_READ, &info);
    if (!file.handle) return std::unexpected(fail(AudioFileError::Kind::unreadable, sf_strerror(nullptr)));
    if (info.samplerate <= 0 || info.channels <= 0)
        return std::unexpected(fail(AudioFileError::Kind::unreadable, "no sample rate or channels"));
    if (info.frames <= 0) return std::unexpected(fail(AudioFileError::Kind::empty, "no frames"));

    // Every bound in 64-bit arithmetic before anything is allocated.
    const std::int64_t rate = info.samplerate;
    const std::int64_t channels = info.channels;
    const std::int64_t frames = info.frames;
    if (rate * channels > maximumSamplesPerSecond)
        return std::unexpected(fail(AudioFileError::Kind::tooLong, "rate and channels out of range"));
    if (frames > maximumSeconds * rate)
        return std::unexpected(fail(AudioFileError::Kind::tooLong, "longer than the limit"));
    const std::int64_t count = frames * channels;  // ≤ 3600 × 3,072,000: fits easily

    std::vector<std::int32_t> integers(static_cast<std::size_t>(count));
    const sf_count_t read = sf_readf_int(file.handle, integers.data(), frames);
    if (read != frames) return std::unexpected(fail(AudioFileError::Kind::readFailed, sf_strerror(file.handle)));

    AudioFileContents contents;
    contents.sampleRate = info.samplerate;
    contents.channels = info.channels;
    contents.frames = frames;
    contents.samples.resize(integers.size());
    for (std::size_t i = 0; i < integers.size(); ++i)
        contents.samples[i] = static_cast<float>(static_cast<double>(integers[i]) * intToFloatScale);
    return contents;
}

std::expected<void, AudioFileError> write(const std::filesystem::path& path, std::span<const float> samples,
                                          int sampleRate, int channels, Format format) {
    if (sampleRate <= 0 || channels <= 0 || samples.size() % static_cast<std::size_t>(channels) != 0)
        return std::unexpected(fail(AudioFileError::Kind::writeFailed, "invalid rate, channels or sample count"));
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = channels;
    switch (format) {
        case Format::flac24: info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_24; break;
        case Format::wav16: info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16; break;
        case Format::wav24: info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24; break;
    }
    SndFile file;
    file.handle = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file.handle) return std::unexpected(fail(AudioFileError::Kind::writeFailed, sf_strerror(nullptr)));
    std::vector<std::int32_t> integers(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        integers[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(floatTo24Bit(samples[i])) << 8);
    const auto frames = static_cast<sf_count_t>(samples.size() / static_cast<std::size_t>(channels));
    if (sf_writef_int(file.handle, integers.data(), frames) != frames)
        return std::unexpected(fail(AudioFileError::Kind::writeFailed, sf_strerror(file.handle)));
    if (sf_close(file.handle) != 0) {
        file.handle = nullptr;
        return std::unexpected(fail(AudioFileError::Kind::writeFailed, "closing failed"));
    }
    file.handle = nullptr;
    return {};
}

}  // namespace AudioFile
}  // namespace burlix
