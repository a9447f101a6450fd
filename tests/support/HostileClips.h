#pragma once
// Small sound files that lie in their headers, for the readers' hostile-input tests: a few dozen
// bytes that claim hours of audio, rates no recording has, more channels than a clip may have.
#include <cstdint>
#include <string>

namespace burlix::test {

// A FLAC stream of "fLaC" and a lone STREAMINFO block (42 bytes) that claims `totalFrames`
// frames at `sampleRate` with `channels` channels of `bitsPerSample` bits, and holds no audio.
inline std::string flacHeaderOnly(std::uint64_t sampleRate, unsigned channels, unsigned bitsPerSample,
                                  std::uint64_t totalFrames) {
    std::string bytes = "fLaC";
    bytes += std::string("\x80\x00\x00\x22", 4);  // last block, STREAMINFO, 34 bytes
    bytes += std::string("\x10\x00\x10\x00", 4);  // minimum and maximum block size 4096
    bytes += std::string(6, '\0');                // frame sizes unknown
    const std::uint64_t field = (sampleRate << 44) | (static_cast<std::uint64_t>(channels - 1) << 41) |
                                (static_cast<std::uint64_t>(bitsPerSample - 1) << 36) | totalFrames;
    for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>((field >> shift) & 0xFF);
    bytes += std::string(16, '\0');  // no MD5
    return bytes;
}

// A canonical PCM WAVE file of `dataBytes` zero bytes at `sampleRate` with `channels` channels
// of 16 bits.
inline std::string pcmWave(std::uint32_t sampleRate, std::uint16_t channels, std::uint32_t dataBytes) {
    std::string bytes;
    auto put32 = [&bytes](std::uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>((value >> shift) & 0xFF);
    };
    auto put16 = [&bytes](std::uint16_t value) {
        bytes += static_cast<char>(value & 0xFF);
        bytes += static_cast<char>(value >> 8);
    };
    const std::uint16_t blockAlign = static_cast<std::uint16_t>(channels * 2);
    bytes += "RIFF";
    put32(36 + dataBytes);
    bytes += "WAVEfmt ";
    put32(16);
    put16(1);  // PCM
    put16(channels);
    put32(sampleRate);
    put32(sampleRate * blockAlign);
    put16(blockAlign);
    put16(16);
    bytes += "data";
    put32(dataBytes);
    bytes += std::string(dataBytes, '\0');
    return bytes;
}

}  // namespace burlix::test
