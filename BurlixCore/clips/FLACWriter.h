#pragma once
// FLACWriter: turns a block of mono float samples into a 24-bit FLAC file. Every clip's audio is
// written here (saved captures, sibling-microphone clips, missed-call candidates, rewritten
// horse-call clips), and the audio hash writes its scratch files here too, so that a hash is
// taken over exactly the samples a saved clip decodes to.
//
// The main encoder is libFLAC (compression level 5, MD5 signature on). A second, self-contained
// encoder writes the whole block as one frame with a verbatim subframe; it is used only when the
// main encoder finished without producing a single audio frame.
//
// Stateless apart from `isProtected`; any thread, any number of writes at once.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "BurlixCore/clips/ClipFileError.h"

namespace burlix::FLACWriter {

// Answers whether a destination must not be written. Asked first by every write (here and by
// FLACMetadata::writeVorbisComments). Answers false for everything until the application installs
// its backup protection at start-up, before any writer runs; read without a lock afterwards.
inline std::function<bool(const std::filesystem::path&)> isProtected = [](const std::filesystem::path&) {
    return false;
};

// The largest block one call writes (2^30 − 1 samples) and the largest rate the 20-bit
// STREAMINFO field can carry (2^20 − 1 Hz).
inline constexpr std::int64_t maximumSampleCount = (std::int64_t{1} << 30) - 1;
inline constexpr std::int64_t maximumSampleRate = (std::int64_t{1} << 20) - 1;
// The verbatim encoder's one frame holds at most this many samples.
inline constexpr std::int64_t maximumVerbatimSamples = 0x8000;

// Writes `samples` (mono, nominal range −1 … +1) at `sampleRate` Hz to `url` as a FLAC stream
// that decodes to the samples quantised to 24 bits (round-half-away(x × 8,388,608), clamped).
// The file is created or truncated in place; callers write into a staging folder and move it.
// Errors, in the order they are checked:
//   posix EPERM when `isProtected(url)`: nothing is touched, even for invalid samples;
//   file fileWriteUnknown (512) for no samples, more than `maximumSampleCount`, a rate outside
//     1 … `maximumSampleRate`, or a NaN or infinite sample: no file is created;
//   status (the libFLAC encoder's init status or state) when encoding fails: no file is created;
//   posix errno when the file cannot be created or written (a partial file may stay);
//   the verbatim encoder's errors when the fallback is taken.
std::expected<void, ClipFileError> writeMono(std::span<const float> samples, std::int64_t sampleRate,
                                             const std::filesystem::path& url);

// --- the verbatim encoder, and the seam that reaches it ----------------------------------------

// The complete verbatim stream: "fLaC", a last-block STREAMINFO (block sizes max(count, 4,608),
// frame sizes 11 + extra rate bytes + 3 × count, 24 bits, mono, zero MD5), one frame with a
// verbatim subframe. fileWriteUnknown for no samples or more than `maximumVerbatimSamples`, or a rate
// the frame header cannot express (not in the standard list, not ≤ 65,535, not a multiple of
// 1,000 below 256,000, not a multiple of 10 below 655,360). Samples are assumed validated.
std::expected<std::string, ClipFileError> verbatimStream(std::span<const float> samples, std::int64_t sampleRate);

// Replaces the file at `url` atomically with `verbatimStream`. On failure the file the main
// encoder left stays as it was.
std::expected<void, ClipFileError> writeVerbatim(std::span<const float> samples, std::int64_t sampleRate,
                                                 const std::filesystem::path& url);

// The FLAC format's CRC: most significant bit first, initial value 0, no reflection or final
// XOR; width 8 with polynomial 0x07 for frame headers, 16 with 0x8005 for whole frames.
std::uint16_t crc(std::span<const std::uint8_t> bytes, int width, std::uint16_t polynomial);

// What an encoder produced in memory: the whole stream and the number of audio frames in it.
struct EncodedStream {
    std::string bytes;
    std::int64_t audioFrames = 0;
};

// The main encoder: libFLAC, mono, 24 bits, level 5, MD5 on. Errors are status values.
std::expected<EncodedStream, ClipFileError> encodeWithLibFLAC(std::span<const float> samples, std::int64_t sampleRate);

// The encoder `writeMono` uses; empty means `encodeWithLibFLAC`. Tests put an encoder here that
// produces no audio frame, the one way to reach the verbatim fallback. Set it only while no
// write runs.
inline std::function<std::expected<EncodedStream, ClipFileError>(std::span<const float>, std::int64_t)> encoder;

}  // namespace burlix::FLACWriter
