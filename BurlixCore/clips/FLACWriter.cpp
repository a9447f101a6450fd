#include "BurlixCore/clips/FLACWriter.h"

#include <FLAC/stream_encoder.h>
#include <fcntl.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/AudioFile.h"
#include "Platform/Files.h"

namespace burlix::FLACWriter {

namespace {

ClipFileError writeUnknown() { return ClipFileError::file(ClipFileError::fileWriteUnknown); }

// Above this rate a stream leaves the FLAC subset, and libFLAC must be told so.
constexpr std::int64_t largestSubsetRate = 655'350;
// Samples converted to integers at a time, so the caller's block is never copied whole.
constexpr std::size_t conversionChunk = 4096;

// libFLAC's output, gathered in memory. The encoder seeks back at the end to finish STREAMINFO
// (sample count, frame sizes, MD5), so writes land at `position`, not always at the end.
struct MemorySink {
    std::string bytes;
    std::size_t position = 0;
    std::int64_t audioFrames = 0;
};

FLAC__StreamEncoderWriteStatus writeToSink(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t count,
                                           uint32_t samples, uint32_t, void* clientData) {
    auto* sink = static_cast<MemorySink*>(clientData);
    if (sink->position + count > sink->bytes.size()) sink->bytes.resize(sink->position + count);
    std::memcpy(sink->bytes.data() + sink->position, buffer, count);
    sink->position += count;
    // Metadata comes with no samples; every audio frame carries at least one.
    if (samples > 0) ++sink->audioFrames;
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

FLAC__StreamEncoderSeekStatus seekInSink(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* clientData) {
    auto* sink = static_cast<MemorySink*>(clientData);
    if (offset > sink->bytes.size()) return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
    sink->position = static_cast<std::size_t>(offset);
    return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

FLAC__StreamEncoderTellStatus tellInSink(const FLAC__StreamEncoder*, FLAC__uint64* offset, void* clientData) {
    *offset = static_cast<const MemorySink*>(clientData)->position;
    return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

struct EncoderDeleter {
    void operator()(FLAC__StreamEncoder* encoder) const { FLAC__stream_encoder_delete(encoder); }
};

ClipFileError encoderState(const FLAC__StreamEncoder* encoder) {
    return ClipFileError::status(static_cast<std::int64_t>(FLAC__stream_encoder_get_state(encoder)));
}

// Creates or truncates `url` and writes `bytes` to it, through the system-call seam.
std::expected<void, ClipFileError> writeFile(const std::filesystem::path& url, std::string_view bytes) {
    const SystemCalls& calls = systemCalls();
    UniqueFd fd(calls.open(url.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return std::unexpected(ClipFileError::posix(PosixError::last().code));
    for (std::size_t written = 0; written < bytes.size();) {
        const ssize_t result = calls.write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (result < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(ClipFileError::posix(PosixError::last().code));
        }
        if (result == 0) return std::unexpected(ClipFileError::posix(EIO));
        written += static_cast<std::size_t>(result);
    }
    if (::close(fd.release()) != 0) return std::unexpected(ClipFileError::posix(PosixError::last().code));
    return {};
}

// The frame header's rate code and the rate bytes that follow the block size.
struct RateCode {
    std::uint8_t code = 0;
    std::vector<std::uint8_t> extra;
};

std::optional<RateCode> rateCode(std::int64_t rate) {
    if (rate < 1) return std::nullopt;
    struct Standard {
        std::int64_t rate;
        std::uint8_t code;
    };
    static constexpr std::array<Standard, 11> standard{{{88'200, 0x1},
                                                        {176'400, 0x2},
                                                        {192'000, 0x3},
                                                        {8'000, 0x4},
                                                        {16'000, 0x5},
                                                        {22'050, 0x6},
                                                        {24'000, 0x7},
                                                        {32'000, 0x8},
                                                        {44'100, 0x9},
                                                        {48'000, 0xA},
                                                        {96'000, 0xB}}};
    for (const auto& entry : standard) {
        if (entry.rate == rate) return RateCode{entry.code, {}};
    }
    // In this order: a rate such as 12,000 Hz takes the two-byte Hz form, not the kHz form.
    if (rate >= 0 && rate <= 65'535)
        return RateCode{0xD, {static_cast<std::uint8_t>(rate >> 8), static_cast<std::uint8_t>(rate)}};
    if (rate % 1000 == 0 && rate < 256'000) return RateCode{0xC, {static_cast<std::uint8_t>(rate / 1000)}};
    if (rate % 10 == 0 && rate < 655'360) {
        const std::int64_t tens = rate / 10;
        return RateCode{0xE, {static_cast<std::uint8_t>(tens >> 8), static_cast<std::uint8_t>(tens)}};
    }
    return std::nullopt;
}

// Appends the low `count` bytes of `value`, most significant first.
void append(std::uint64_t value, int count, std::string& out) {
    for (int shift = (count - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

std::span<const std::uint8_t> asBytes(std::string_view text, std::size_t from) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()) + from, text.size() - from};
}

}  // namespace

std::uint16_t crc(std::span<const std::uint8_t> bytes, int width, std::uint16_t polynomial) {
    const std::uint32_t mask = (1u << width) - 1;
    const std::uint32_t top = 1u << (width - 1);
    std::uint32_t value = 0;
    for (std::uint8_t byte : bytes) {
        value ^= static_cast<std::uint32_t>(byte) << (width - 8);
        for (int bit = 0; bit < 8; ++bit) value = ((value & top) != 0 ? (value << 1) ^ polynomial : value << 1) & mask;
    }
    return static_cast<std::uint16_t>(value);
}

std::expected<EncodedStream, ClipFileError> encodeWithLibFLAC(std::span<const float> samples, std::int64_t sampleRate) {
    std::unique_ptr<FLAC__StreamEncoder, EncoderDeleter> encoder(FLAC__stream_encoder_new());
    if (!encoder) return std::unexpected(writeUnknown());
    FLAC__StreamEncoder* raw = encoder.get();
    // libFLAC always records the MD5 signature of the audio in STREAMINFO.
    bool configured = FLAC__stream_encoder_set_channels(raw, 1) &&
                      FLAC__stream_encoder_set_bits_per_sample(raw, 24) &&
                      FLAC__stream_encoder_set_sample_rate(raw, static_cast<uint32_t>(sampleRate)) &&
                      FLAC__stream_encoder_set_compression_level(raw, 5) &&
                      FLAC__stream_encoder_set_total_samples_estimate(raw, samples.size());
    if (sampleRate > largestSubsetRate) configured = configured && FLAC__stream_encoder_set_streamable_subset(raw, false);
    if (!configured) return std::unexpected(encoderState(raw));

    MemorySink sink;
    // Roughly what 24-bit audio compresses to at worst, so growth rarely reallocates.
    sink.bytes.reserve(samples.size() * 3 + 8192);
    const FLAC__StreamEncoderInitStatus init =
        FLAC__stream_encoder_init_stream(raw, writeToSink, seekInSink, tellInSink, nullptr, &sink);
    if (init != FLAC__STREAM_ENCODER_INIT_STATUS_OK) return std::unexpected(ClipFileError::status(init));

    std::array<FLAC__int32, conversionChunk> integers{};
    for (std::size_t from = 0; from < samples.size(); from += conversionChunk) {
        const std::size_t count = std::min(conversionChunk, samples.size() - from);
        for (std::size_t i = 0; i < count; ++i) integers[i] = AudioFile::floatTo24Bit(samples[from + i]);
        if (!FLAC__stream_encoder_process_interleaved(raw, integers.data(), static_cast<uint32_t>(count))) {
            const ClipFileError failure = encoderState(raw);
            FLAC__stream_encoder_finish(raw);
            return std::unexpected(failure);
        }
    }
    if (!FLAC__stream_encoder_finish(raw)) return std::unexpected(encoderState(raw));
    return EncodedStream{std::move(sink.bytes), sink.audioFrames};
}

std::expected<void, ClipFileError> writeMono(std::span<const float> samples, std::int64_t sampleRate,
                                             const std::filesystem::path& url) {
    if (isProtected(url)) return std::unexpected(ClipFileError::posix(EPERM));
    const auto count = static_cast<std::int64_t>(samples.size());
    if (count < 1 || count > maximumSampleCount || sampleRate < 1 || sampleRate > maximumSampleRate)
        return std::unexpected(writeUnknown());
    for (float sample : samples) {
        if (!std::isfinite(sample)) return std::unexpected(writeUnknown());
    }

    auto encoded = encoder ? encoder(samples, sampleRate) : encodeWithLibFLAC(samples, sampleRate);
    if (!encoded) return std::unexpected(encoded.error());
    if (auto written = writeFile(url, encoded->bytes); !written) return written;
    if (encoded->audioFrames == 0) return writeVerbatim(samples, sampleRate, url);
    return {};
}

std::expected<std::string, ClipFileError> verbatimStream(std::span<const float> samples, std::int64_t sampleRate) {
    const auto count = static_cast<std::int64_t>(samples.size());
    if (count < 1 || count > maximumVerbatimSamples) return std::unexpected(writeUnknown());
    const auto rate = rateCode(sampleRate);
    if (!rate) return std::unexpected(writeUnknown());

    const auto blockSize = static_cast<std::uint64_t>(std::max<std::int64_t>(count, 4608));
    const auto frameSize = static_cast<std::uint64_t>(11 + static_cast<std::int64_t>(rate->extra.size()) + 3 * count);
    std::string out = "fLaC";
    out += std::string{'\x80', '\x00', '\x00', '\x22'};
    append(blockSize, 2, out);
    append(blockSize, 2, out);
    append(frameSize, 3, out);
    append(frameSize, 3, out);
    const std::uint64_t rateChannelsBits = static_cast<std::uint64_t>(sampleRate) << 44 | std::uint64_t{0} << 41 |
                                           std::uint64_t{23} << 36 | static_cast<std::uint64_t>(count);
    append(rateChannelsBits, 8, out);
    out.append(16, '\0');

    const std::size_t frameStart = out.size();
    out += std::string{'\xFF', '\xF8'};
    out.push_back(static_cast<char>(0x70 | rate->code));
    out.push_back('\x0C');  // mono, 24 bits per sample
    out.push_back('\x00');  // frame number 0
    append(static_cast<std::uint64_t>(count - 1), 2, out);
    for (std::uint8_t byte : rate->extra) out.push_back(static_cast<char>(byte));
    out.push_back(static_cast<char>(crc(asBytes(out, frameStart), 8, 0x07)));
    out.push_back('\x02');  // verbatim subframe, no wasted bits
    for (float sample : samples)
        append(static_cast<std::uint32_t>(AudioFile::floatTo24Bit(sample)) & 0xFFFFFF, 3, out);
    append(crc(asBytes(out, frameStart), 16, 0x8005), 2, out);
    return out;
}

std::expected<void, ClipFileError> writeVerbatim(std::span<const float> samples, std::int64_t sampleRate,
                                                 const std::filesystem::path& url) {
    auto stream = verbatimStream(samples, sampleRate);
    if (!stream) return std::unexpected(stream.error());
    if (auto replaced = replaceFileAtomically(url, *stream, {}, 0644); !replaced)
        return std::unexpected(ClipFileError::posix(replaced.error().code));
    return {};
}

}  // namespace burlix::FLACWriter
