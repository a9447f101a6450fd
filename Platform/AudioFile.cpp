#include "Platform/AudioFile.h"

#include <FLAC/stream_decoder.h>
#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>

#include <span>
#include <vector>

#include "Platform/Files.h"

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

// Frames decoded per call: a few hundred kilobytes at most, whatever the header claims.
constexpr sf_count_t blockFrames = 8192;

// Bits per sample of a FLAC file's STREAMINFO, when the file is FLAC; libsndfile refuses 32-bit
// FLAC with a message that names nothing useful, so it is recognised first.
std::optional<int> flacBitsPerSample(int fd) {
    // "fLaC", a 4-byte block header, then STREAMINFO: the 64-bit field at its bytes 10…17 holds
    // rate (20 bits), channels − 1 (3), bits per sample − 1 (5), total samples (36).
    unsigned char head[26];
    ssize_t got;
    do {
        got = ::pread(fd, head, sizeof head, 0);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof head) || std::memcmp(head, "fLaC", 4) != 0) return std::nullopt;
    if ((head[4] & 0x7F) != 0) return std::nullopt;  // the first block is not STREAMINFO
    std::uint64_t field = 0;
    for (int index = 18; index < 26; ++index) field = (field << 8) | head[index];
    return static_cast<int>((field >> 36) & 0x1F) + 1;
}

// What a header claims, against the limits clips are read within, in 64-bit arithmetic: the one
// check of every reader here. `frames` is none where the length is not known. The messages are
// plain enough to show to people.
std::optional<AudioFileError> outsideClipLimits(std::int64_t rate, std::int64_t channels,
                                                std::optional<std::int64_t> frames) {
    if (rate > AudioFile::maximumSampleRate)
        return fail(AudioFileError::Kind::tooLong, fmt::format("sample rate over {} Hz", AudioFile::maximumSampleRate));
    if (rate * channels > AudioFile::maximumSamplesPerSecond)
        return fail(AudioFileError::Kind::tooLong, "rate and channels out of range");
    if (rate < AudioFile::minimumSampleRate)
        return fail(AudioFileError::Kind::unsupported, fmt::format("sample rate under {} Hz", AudioFile::minimumSampleRate));
    if (channels > AudioFile::maximumChannels)
        return fail(AudioFileError::Kind::unsupported, fmt::format("more than {} channels", AudioFile::maximumChannels));
    if (frames && *frames > AudioFile::maximumSeconds * rate)
        return fail(AudioFileError::Kind::tooLong, fmt::format("longer than {} s", AudioFile::maximumSeconds));
    return std::nullopt;
}

std::optional<AudioFileError> thirtyTwoBitFlac(int fd) {
    if (flacBitsPerSample(fd) != 32) return std::nullopt;
    return fail(AudioFileError::Kind::unsupported, "32-bit FLAC clips are not supported");
}

// A sound file opened for a whole read, its header within the clip limits.
struct CheckedFile {
    UniqueFd fd;
    SndFile file;
    SF_INFO info{};
    bool lengthKnown = false;  // libsndfile reports the largest count for a length it does not know
};

// Opens `path` into `opened` and checks what its header claims, before anything is allocated for
// it: the one gate of every whole read, so no reader skips a limit.
std::optional<AudioFileError> openWithinLimits(const std::filesystem::path& path, CheckedFile& opened) {
    // Non-blocking, so that opening a FIFO returns at once; the type is checked on the open file.
    opened.fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!opened.fd) return fail(AudioFileError::Kind::unreadable, std::strerror(errno));
    struct stat status {};
    if (::fstat(opened.fd.get(), &status) != 0) return fail(AudioFileError::Kind::unreadable, std::strerror(errno));
    if (!S_ISREG(status.st_mode)) return fail(AudioFileError::Kind::unreadable, "not a regular file");
    if (auto refused = thirtyTwoBitFlac(opened.fd.get())) return refused;

    SF_INFO& info = opened.info;
    opened.file.handle = sf_open_fd(opened.fd.get(), SFM_READ, &info, SF_FALSE);
    if (!opened.file.handle) return fail(AudioFileError::Kind::unreadable, sf_strerror(nullptr));
    if (info.samplerate <= 0 || info.channels <= 0)
        return fail(AudioFileError::Kind::unreadable, "no sample rate or channels");
    if (info.frames <= 0) return fail(AudioFileError::Kind::empty, "no frames");
    opened.lengthKnown = info.frames != std::numeric_limits<sf_count_t>::max();
    return outsideClipLimits(info.samplerate, info.channels,
                             opened.lengthKnown ? std::optional<std::int64_t>(info.frames) : std::nullopt);
}

// Decodes the whole of `opened` in bounded blocks, handing each block of interleaved 32-bit
// integers and its frame count to `take`; the decoded length must stay within the limit and match
// the claimed one.
template <typename Take>
std::optional<AudioFileError> decodeWithinLimits(CheckedFile& opened, Take take) {
    const std::int64_t maximumFrames = AudioFile::maximumSeconds * std::int64_t(opened.info.samplerate);
    const auto claimedFrames = std::int64_t(opened.info.frames);
    std::vector<std::int32_t> block(static_cast<std::size_t>(blockFrames * opened.info.channels));
    std::int64_t decodedFrames = 0;
    for (;;) {
        const sf_count_t got = sf_readf_int(opened.file.handle, block.data(), blockFrames);
        if (got <= 0) break;
        decodedFrames += got;
        if (decodedFrames > maximumFrames)
            return fail(AudioFileError::Kind::tooLong, fmt::format("longer than {} s", AudioFile::maximumSeconds));
        if (opened.lengthKnown && decodedFrames > claimedFrames)
            return fail(AudioFileError::Kind::readFailed, "more samples than the header claims");
        take(std::span<const std::int32_t>(block.data(), static_cast<std::size_t>(got * opened.info.channels)),
             static_cast<std::size_t>(got));
    }
    if (sf_error(opened.file.handle) != SF_ERR_NO_ERROR)
        return fail(AudioFileError::Kind::readFailed, sf_strerror(opened.file.handle));
    if (decodedFrames == 0) return fail(AudioFileError::Kind::readFailed, "no samples decoded");
    if (opened.lengthKnown && decodedFrames != claimedFrames)
        return fail(AudioFileError::Kind::readFailed, "fewer samples than the header claims");
    return std::nullopt;
}

std::expected<AudioFileContents, AudioFileError> readBounded(const std::filesystem::path& path) {
    CheckedFile opened;
    if (auto refused = openWithinLimits(path, opened)) return std::unexpected(*refused);
    AudioFileContents contents;
    contents.sampleRate = opened.info.samplerate;
    contents.channels = opened.info.channels;
    auto failed = decodeWithinLimits(opened, [&](std::span<const std::int32_t> block, std::size_t) {
        const std::size_t at = contents.samples.size();
        contents.samples.resize(at + block.size());  // grows geometrically, with the audio decoded
        for (std::size_t index = 0; index < block.size(); ++index)
            contents.samples[at + index] = static_cast<float>(static_cast<double>(block[index]) * intToFloatScale);
    });
    if (failed) return std::unexpected(*failed);
    contents.frames = std::int64_t(contents.samples.size()) / contents.channels;
    contents.samples.shrink_to_fit();
    return contents;
}

std::expected<std::vector<std::int32_t>, AudioFileError> readFirstChannelBounded(const std::filesystem::path& path) {
    CheckedFile opened;
    if (auto refused = openWithinLimits(path, opened)) return std::unexpected(*refused);
    const auto channels = static_cast<std::size_t>(opened.info.channels);
    std::vector<std::int32_t> values;
    auto failed = decodeWithinLimits(opened, [&](std::span<const std::int32_t> block, std::size_t frames) {
        for (std::size_t frame = 0; frame < frames; ++frame) values.push_back(block[frame * channels] >> 8);
    });
    if (failed) return std::unexpected(*failed);
    values.shrink_to_fit();
    return values;
}

// Runs a whole read, turning a failed allocation into an error.
template <typename Read>
auto withoutThrowing(Read read) -> decltype(read()) {
    try {
        return read();
    } catch (const std::bad_alloc&) {
        return std::unexpected(fail(AudioFileError::Kind::readFailed, "out of memory"));
    } catch (const std::length_error&) {
        return std::unexpected(fail(AudioFileError::Kind::readFailed, "out of memory"));
    }
}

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
    return withoutThrowing([&] { return readBounded(path); });
}

std::expected<std::vector<std::int32_t>, AudioFileError> readFirstChannel24(const std::filesystem::path& path) {
    return withoutThrowing([&] { return readFirstChannelBounded(path); });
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
    if (!sf_format_check(&info)) return std::unexpected(fail(AudioFileError::Kind::writeFailed, "format not writable"));
    // Through a descriptor, so that a long path is not cut to libsndfile's own buffer.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return std::unexpected(fail(AudioFileError::Kind::writeFailed, std::strerror(errno)));
    SndFile file;
    file.handle = sf_open_fd(fd.get(), SFM_WRITE, &info, SF_FALSE);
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

// Block reading for looks at a file (waveforms): one block of decoded frames at a time, whatever
// the file's length.

// FLAC files (every clip the program writes) are decoded by libFLAC directly: its frames hand
// over each channel on its own, so the first channel is scaled straight from the decoder's
// buffer, a third of the time the general reader's interleaving and shifting took. Other formats
// go through libsndfile.
struct AudioFileFlacBlocks {
    FLAC__StreamDecoder* decoder = nullptr;
    int sampleRate = 0;
    int channels = 0;
    std::int64_t frames = 0;
    float scale = 0;             // 1 / 2^(bits per sample − 1)
    std::vector<float> pending;  // the first channel of the frame decoded last
    std::size_t pendingAt = 0;
    bool failed = false;

    ~AudioFileFlacBlocks() {
        if (decoder) FLAC__stream_decoder_delete(decoder);  // finishes: closes the stream's FILE
    }

    static FLAC__StreamDecoderWriteStatus written(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                  const FLAC__int32* const buffer[], void* data) {
        auto* self = static_cast<AudioFileFlacBlocks*>(data);
        self->pending.resize(frame->header.blocksize);
        const FLAC__int32* first = buffer[0];
        for (unsigned index = 0; index < frame->header.blocksize; ++index) {
            self->pending[index] = float(first[index]) * self->scale;
        }
        self->pendingAt = 0;
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }
    static void metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* block, void* data) {
        if (block->type != FLAC__METADATA_TYPE_STREAMINFO) return;
        auto* self = static_cast<AudioFileFlacBlocks*>(data);
        const auto& info = block->data.stream_info;
        self->sampleRate = int(info.sample_rate);
        self->channels = int(info.channels);
        self->frames = std::int64_t(info.total_samples);
        self->scale = info.bits_per_sample > 0 ? std::ldexp(1.0f, -int(info.bits_per_sample - 1)) : 0;
    }
    static void error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* data) {
        static_cast<AudioFileFlacBlocks*>(data)->failed = true;
    }

    // A decoder over its own copy of `fd` with the stream's facts read; none where the file is
    // no FLAC, its header is damaged or it does not say how long it is.
    static std::unique_ptr<AudioFileFlacBlocks> open(int fd) {
        unsigned char magic[4];
        ssize_t got;
        do {
            got = ::pread(fd, magic, sizeof magic, 0);
        } while (got < 0 && errno == EINTR);
        if (got != ssize_t(sizeof magic) || std::memcmp(magic, "fLaC", 4) != 0) return nullptr;
        auto blocks = std::make_unique<AudioFileFlacBlocks>();
        blocks->decoder = FLAC__stream_decoder_new();
        if (!blocks->decoder) return nullptr;
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return nullptr;
        FILE* stream = ::fdopen(copy, "rb");
        if (!stream) {
            ::close(copy);
            return nullptr;
        }
        // From here on the decoder owns the stream, also when it fails to start: it closes it.
        if (FLAC__stream_decoder_init_FILE(blocks->decoder, stream, &written, &metadata, &error, blocks.get()) !=
            FLAC__STREAM_DECODER_INIT_STATUS_OK) {
            return nullptr;
        }
        if (!FLAC__stream_decoder_process_until_end_of_metadata(blocks->decoder) || blocks->failed ||
            blocks->sampleRate <= 0 || blocks->channels <= 0 || blocks->frames <= 0 || blocks->scale == 0) {
            return nullptr;
        }
        return blocks;
    }

    std::expected<std::size_t, AudioFileError> read(std::span<float> out) {
        std::size_t filled = 0;
        while (filled < out.size()) {
            if (pendingAt < pending.size()) {
                const std::size_t take = std::min(out.size() - filled, pending.size() - pendingAt);
                std::copy_n(pending.begin() + std::ptrdiff_t(pendingAt), take, out.begin() + std::ptrdiff_t(filled));
                pendingAt += take;
                filled += take;
                continue;
            }
            if (FLAC__stream_decoder_get_state(decoder) == FLAC__STREAM_DECODER_END_OF_STREAM) break;
            pending.clear();
            pendingAt = 0;
            if (!FLAC__stream_decoder_process_single(decoder) || failed) {
                return std::unexpected(fail(AudioFileError::Kind::readFailed, "the FLAC stream does not decode"));
            }
        }
        return filled;
    }
};

struct AudioFileBlocks::State {
    UniqueFd fd;
    SNDFILE* handle = nullptr;
    SF_INFO info{};
    std::vector<std::int32_t> interleaved;
    std::unique_ptr<AudioFileFlacBlocks> flac;
    ~State() {
        if (handle) sf_close(handle);
    }
};

AudioFileBlocks::AudioFileBlocks(std::unique_ptr<State> state) : state_(std::move(state)) {}
AudioFileBlocks::~AudioFileBlocks() = default;
AudioFileBlocks::AudioFileBlocks(AudioFileBlocks&&) noexcept = default;
AudioFileBlocks& AudioFileBlocks::operator=(AudioFileBlocks&&) noexcept = default;

namespace {

std::optional<AudioFileError> outOfBounds(std::int64_t rate, std::int64_t channels, std::optional<std::int64_t> frames) {
    if (rate <= 0 || channels <= 0) return fail(AudioFileError::Kind::unreadable, "no sample rate or channels");
    return outsideClipLimits(rate, channels, frames);
}

}  // namespace

std::expected<AudioFileBlocks, AudioFileError> AudioFileBlocks::open(const std::filesystem::path& path) {
    auto state = std::make_unique<State>();
    state->fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!state->fd) return std::unexpected(fail(AudioFileError::Kind::unreadable, std::strerror(errno)));
    struct stat status {};
    if (::fstat(state->fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::unexpected(fail(AudioFileError::Kind::unreadable, "not a regular file"));
    if (auto refused = thirtyTwoBitFlac(state->fd.get())) return std::unexpected(*refused);
    if ((state->flac = AudioFileFlacBlocks::open(state->fd.get()))) {
        if (auto wrong = outOfBounds(state->flac->sampleRate, state->flac->channels, state->flac->frames))
            return std::unexpected(*wrong);
        state->info.samplerate = state->flac->sampleRate;
        state->info.channels = state->flac->channels;
        state->info.frames = state->flac->frames;
        return AudioFileBlocks(std::move(state));
    }
    state->handle = sf_open_fd(state->fd.get(), SFM_READ, &state->info, SF_FALSE);
    if (!state->handle) return std::unexpected(fail(AudioFileError::Kind::unreadable, sf_strerror(nullptr)));
    const bool lengthKnown = state->info.frames != std::numeric_limits<sf_count_t>::max();
    if (auto wrong = outOfBounds(state->info.samplerate, state->info.channels,
                                 lengthKnown ? std::optional<std::int64_t>(state->info.frames) : std::nullopt))
        return std::unexpected(*wrong);
    return AudioFileBlocks(std::move(state));
}

int AudioFileBlocks::sampleRate() const { return state_->info.samplerate; }
int AudioFileBlocks::channels() const { return state_->info.channels; }
std::int64_t AudioFileBlocks::frames() const { return state_->info.frames > 0 ? std::int64_t(state_->info.frames) : 0; }

std::expected<std::size_t, AudioFileError> AudioFileBlocks::readFirstChannel(std::span<float> out) {
    if (out.empty()) return 0;
    if (state_->flac) return state_->flac->read(out);
    const std::size_t channels = std::size_t(state_->info.channels);
    state_->interleaved.resize(out.size() * channels);
    const sf_count_t got = sf_readf_int(state_->handle, state_->interleaved.data(), sf_count_t(out.size()));
    if (got < 0 || sf_error(state_->handle) != SF_ERR_NO_ERROR)
        return std::unexpected(fail(AudioFileError::Kind::readFailed, sf_strerror(state_->handle)));
    for (sf_count_t frame = 0; frame < got; ++frame) {
        out[std::size_t(frame)] = static_cast<float>(static_cast<double>(state_->interleaved[std::size_t(frame) * channels]) * intToFloatScale);
    }
    return std::size_t(got);
}

}  // namespace burlix
