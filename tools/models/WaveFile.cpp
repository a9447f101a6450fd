#include "tools/models/WaveFile.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "Platform/Files.h"

namespace burlix::tools {

namespace {

constexpr double kFullScale24 = 8388608.0;

std::uint32_t readLittle(const unsigned char* bytes, int count) {
    std::uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

void appendLittle(std::string& out, std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

}  // namespace

std::expected<Wave, std::string> readWave(const std::filesystem::path& path) {
    // A spoken or recorded sound of some minutes; anything past a gigabyte is no such file.
    const auto read = readFileContents(path, std::int64_t{1} << 30);
    if (!read) {
        return std::unexpected(fmt::format("cannot read {}: {}", path.string(), read.error().describe()));
    }
    const std::string& data = *read;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    if (data.size() < 12 || std::memcmp(bytes, "RIFF", 4) != 0 || std::memcmp(bytes + 8, "WAVE", 4) != 0) {
        return std::unexpected(fmt::format("{} is not a WAVE file", path.string()));
    }
    int format = 0, channels = 0, bits = 0;
    Wave wave;
    std::size_t at = 12;
    while (at + 8 <= data.size()) {
        const std::size_t size = readLittle(bytes + at + 4, 4);
        const std::size_t body = at + 8;
        // espeak-ng writing to a pipe leaves the sizes unknown: the data runs to the end.
        const std::size_t available = std::min(size, data.size() - body);
        if (std::memcmp(bytes + at, "fmt ", 4) == 0 && available >= 16) {
            format = static_cast<int>(readLittle(bytes + body, 2));
            channels = static_cast<int>(readLittle(bytes + body + 2, 2));
            wave.sampleRate = readLittle(bytes + body + 4, 4);
            bits = static_cast<int>(readLittle(bytes + body + 14, 2));
        } else if (std::memcmp(bytes + at, "data", 4) == 0) {
            if (channels < 1 || wave.sampleRate <= 0) {
                return std::unexpected(fmt::format("{} has no usable format before its data", path.string()));
            }
            const int sampleBytes = bits / 8;
            const std::size_t frameBytes = static_cast<std::size_t>(sampleBytes * channels);
            const bool pcm = format == 1 && (bits == 16 || bits == 24);
            const bool floats = format == 3 && bits == 32;
            if (!pcm && !floats) {
                return std::unexpected(fmt::format("{}: unsupported sample format {} of {} bits", path.string(),
                                                   format, bits));
            }
            for (std::size_t frame = body; frame + frameBytes <= body + available; frame += frameBytes) {
                const std::uint32_t raw = readLittle(bytes + frame, sampleBytes);
                if (floats) {
                    float value = 0;
                    std::memcpy(&value, &raw, sizeof value);
                    wave.samples.push_back(value);
                } else if (bits == 16) {
                    wave.samples.push_back(static_cast<float>(static_cast<std::int16_t>(raw) / 32768.0));
                } else {
                    const std::int32_t value = static_cast<std::int32_t>(raw << 8) >> 8;
                    wave.samples.push_back(static_cast<float>(value / kFullScale24));
                }
            }
            return wave;
        }
        at = body + size + (size % 2);
    }
    return std::unexpected(fmt::format("{} has no data", path.string()));
}

std::expected<void, std::string> writeWave24(const std::filesystem::path& path, std::span<const float> samples,
                                             int sampleRate) {
    const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 3);
    std::string out = "RIFF";
    appendLittle(out, 36 + dataBytes, 4);
    out += "WAVEfmt ";
    appendLittle(out, 16, 4);
    appendLittle(out, 1, 2);  // PCM
    appendLittle(out, 1, 2);  // mono
    appendLittle(out, static_cast<std::uint32_t>(sampleRate), 4);
    appendLittle(out, static_cast<std::uint32_t>(sampleRate * 3), 4);
    appendLittle(out, 3, 2);
    appendLittle(out, 24, 2);
    out += "data";
    appendLittle(out, dataBytes, 4);
    for (float sample : samples) {
        const double scaled = std::round(static_cast<double>(sample) * kFullScale24);  // half away from zero
        const auto value = static_cast<std::int32_t>(std::clamp(scaled, -kFullScale24, kFullScale24 - 1));
        appendLittle(out, static_cast<std::uint32_t>(value), 3);
    }
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(out.data(), static_cast<std::streamsize>(out.size()));
    if (!file) {
        return std::unexpected(fmt::format("cannot write {}", path.string()));
    }
    return {};
}

}  // namespace burlix::tools
