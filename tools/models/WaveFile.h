#pragma once
// WaveFile: the RIFF/WAVE files the model tools read (espeak-ng's speech) and write (the held-out
// clips that the recogniser is evaluated on). Mono or the first channel only; PCM of 16 or 24
// bits and 32-bit float on reading, 24-bit PCM on writing.
//
// Samples convert as the rest of the program does: a 24-bit value v is v ÷ 8,388,608, and a float
// x is written as round-half-away(x × 8,388,608) clamped to the 24-bit range.
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace burlix::tools {

struct Wave {
    double sampleRate = 0;
    std::vector<float> samples;  // the first channel, full scale ±1
};

std::expected<Wave, std::string> readWave(const std::filesystem::path& path);

// Writes a mono 24-bit file, replacing any file at `path`.
std::expected<void, std::string> writeWave24(const std::filesystem::path& path, std::span<const float> samples,
                                             int sampleRate);

}  // namespace burlix::tools
