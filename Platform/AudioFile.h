#pragma once
// AudioFile: reading (and, for tools and tests, writing) sound files through libsndfile.
//
// Every format libsndfile knows is read (FLAC, WAVE, AIFF ...). Samples are read as 32-bit
// integers and turned into floats with the program's one rule for 24-bit audio: the 24-bit value
// divided by 8,388,608 (a 32-bit integer read is the 24-bit value shifted left by 8, so the
// rule is value ÷ 2,147,483,648 there). libsndfile's own float conversion differs from that
// rule by one step, so it is never used. Writing converts the other way: round-half-away(x ×
// 8,388,608), clamped to the 24-bit range.
//
// A file is read whole, but never trusted: only a regular file is opened (without blocking, so
// a FIFO in a clip's place cannot hang the reader) and libsndfile is handed the open descriptor,
// so a path is limited only by the kernel. What a header claims (length, rate, channels) is
// checked against the limits below and never allocated for: the samples are decoded in bounded
// blocks, memory grows only with the audio actually decoded, and the decoded length must match
// the claimed one.
//
// No shared state: any thread, any number of files at once.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace burlix {

struct AudioFileContents {
    int sampleRate = 0;
    int channels = 0;
    std::int64_t frames = 0;
    std::vector<float> samples;  // interleaved, frames × channels

    // Channel `channel` (0-based) of every frame; empty for a channel the file does not have.
    std::vector<float> channel(int channel) const;
};

struct AudioFileError {
    enum class Kind {
        unreadable,  // missing, unopenable, not a regular file, or not a sound file libsndfile knows
        empty,       // a sound file without frames
        tooLong,     // more than `maximumSeconds`, or a size that does not fit
        readFailed,  // opened, but the samples could not all be read
        writeFailed, // the file could not be created or written
        unsupported, // a sound file outside what clips may be: rate too low, too many channels,
                     // 32-bit FLAC
    };
    Kind kind;
    // For logs, never naming the path; a clip limit's (`unsupported`, `tooLong` before reading)
    // names the limit plainly enough to be shown to people ("sample rate under 8000 Hz").
    std::string message;
};

namespace AudioFile {

// Files longer than this are refused before their samples are allocated (one hour).
inline constexpr std::int64_t maximumSeconds = 3600;
// Sample rates clips may have, in hertz: below the lowest rate of telephone speech a file is no
// recording (a 6 KB WAVE at 1 Hz would otherwise become an hour of 16 kHz audio); above the
// highest rate any interface records, it is tooLong.
inline constexpr std::int64_t minimumSampleRate = 8'000;
inline constexpr std::int64_t maximumSampleRate = 384'000;
inline constexpr std::int64_t maximumChannels = 8;
// The same bound on rate × channels, so that a header claiming an absurd rate cannot make a
// short file huge: at most 384 kHz × 8 channels per second.
inline constexpr std::int64_t maximumSamplesPerSecond = 384'000LL * 8;

// The 24-bit value of a float sample: round-half-away(sample × 8,388,608), clamped to
// −8,388,608 … 8,388,607 (NaN gives 0).
std::int32_t floatTo24Bit(float sample);
// The float of a 24-bit value: value ÷ 8,388,608.
float float24BitToFloat(std::int32_t value);

// The whole file at `path`. Errors never name the path. Never throws: a failed allocation is
// a `readFailed` error.
std::expected<AudioFileContents, AudioFileError> read(const std::filesystem::path& path);

// Formats `write` can produce.
enum class Format { flac24, wav16, wav24 };

// Writes interleaved `samples` (a whole number of frames) at `sampleRate` with `channels`
// channels, converting through `floatTo24Bit` (16-bit files keep the 24-bit value's top 16
// bits). Replaces an existing file. For tools and tests: the program's clip writer is its own.
std::expected<void, AudioFileError> write(const std::filesystem::path& path, std::span<const float> samples,
                                          int sampleRate, int channels, Format format);

// The 24-bit sample values of the first channel of the file at `path`, exactly as decoded: each
// 32-bit integer the reader delivers (the value in its top 24 bits) shifted right by 8. Narrower
// files come out scaled to 24 bits. The same bounds and errors as `read`.
std::expected<std::vector<std::int32_t>, AudioFileError> readFirstChannel24(const std::filesystem::path& path);

}  // namespace AudioFile

// A sound file read block by block, so that a look at a long file never holds more than one
// block: the header's facts, then the first channel in pieces the caller sizes. The same clip
// limits as `AudioFile::read` (rate, channels, claimed length, 32-bit FLAC), with the same errors.
// Move-only; one thread at a time.
class AudioFileBlocks {
public:
    static std::expected<AudioFileBlocks, AudioFileError> open(const std::filesystem::path& path);
    ~AudioFileBlocks();
    AudioFileBlocks(AudioFileBlocks&&) noexcept;
    AudioFileBlocks& operator=(AudioFileBlocks&&) noexcept;

    int sampleRate() const;
    int channels() const;
    // The length the header claims, in frames (0 for a file without frames).
    std::int64_t frames() const;
    // Decodes up to `out.size()` further frames and writes their first channel to `out`; the
    // number written, 0 at the end.
    std::expected<std::size_t, AudioFileError> readFirstChannel(std::span<float> out);

private:
    struct State;
    explicit AudioFileBlocks(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace burlix
