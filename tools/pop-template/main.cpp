// burlix-pop-template: writes the template pop recogniser's table, Burlix/audio/PopTemplate.cpp.
//
//   burlix-pop-template [--output FILE] [--seed N] [--count N]
//
// The burst of the template (rows 13 to 18, columns 3 to 13) is fixed: it is the pop the
// recogniser was designed around. Every other entry is measured: the model tools' synthesiser
// makes `count` pops from a fixed seed, each is brought to 44.1 kHz and run through the
// recogniser's own features (the default hum filter included), the 40-frame window whose loudest
// row lies where the template's does (row 16) is taken, scaled to its own largest feature and
// averaged over all pops. The average is scaled to the template's scale and bounded by the rules
// the recogniser relies on: the burst's 358.876 at row 16, column 10 stays the largest entry,
// rows outside 12 to 20 stay below 2.5 and column 25 stays within 0.045 to 0.39.
// The same seed and count give the same file.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "Burlix/audio/KorvathPopDetector.h"
#include "Burlix/audio/PopTemplate.h"
#include "BurlixCore/runtime/NativeRoviroResampler.h"
#include "tools/models/ScratchFolder.h"
#include "tools/models/SeededRandom.h"
#include "tools/models/SoundSynthesis.h"

namespace {

using namespace burlix;
using namespace burlix::tools;

constexpr std::uint64_t kTemplateSeed = 20261212;
constexpr std::size_t kRows = PopTemplate::rowCount;
constexpr std::size_t kColumns = PopTemplate::columnCount;
constexpr std::size_t kPeakRow = 16;
constexpr std::size_t kPeakColumn = 10;
constexpr float kScale = 358.876f;
constexpr float kQuietBound = 2.49f;          // entries outside rows 12 to 20 stay below 2.5
constexpr float kHighBandLowest = 0.045f;     // column 25's range
constexpr float kHighBandHighest = 0.39f;
constexpr float kBelowScale = 358.0f;         // every other entry stays below the burst's peak

// Rows 13 to 18, columns 3 to 13: the designed burst.
constexpr std::size_t kBurstFirstRow = 13;
constexpr std::size_t kBurstFirstColumn = 3;
constexpr float kBurst[6][11] = {
    {4.191f, 16.91f, 51.67f, 119.8f, 124.4f, 41.25f, 0.4127f, 4.522f, 0.837f, 0.563f, 0.4209f},
    {1.842f, 8.198f, 27.99f, 100.5f, 221.2f, 218.0f, 119.5f, 66.43f, 12.69f, 1.907f, 0.05811f},
    {0.8122f, 1.947f, 0.3117f, 9.395f, 48.38f, 76.15f, 247.0f, 329.2f, 94.72f, 4.618f, 0.2917f},
    {0.3149f, 0.7072f, 1.544f, 0.39f, 4.877f, 1.031f, 61.93f, 358.876f, 290.9f, 29.74f, 1.401f},
    {0.02067f, 0.1948f, 0.3829f, 0.6267f, 1.281f, 3.142f, 11.05f, 84.92f, 309.9f, 105.2f, 3.176f},
    {0.05811f, 0.05174f, 0.1319f, 0.3401f, 0.4378f, 0.2812f, 0.1355f, 20.51f, 130.9f, 116.0f, 9.369f},
};

struct Options {
    std::filesystem::path output = std::filesystem::path(BURLIX_SOURCE_DIR) / "Burlix/audio/PopTemplate.cpp";
    std::uint64_t seed = kTemplateSeed;
    std::size_t count = 400;
};

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (i + 1 >= argc) return std::nullopt;
        const std::string_view value = argv[i + 1];
        if (flag == "--output") {
            options.output = value;
        } else if (flag == "--seed" || flag == "--count") {
            std::uint64_t number = 0;
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
            if (error != std::errc() || end != value.data() + value.size() || number == 0) return std::nullopt;
            if (flag == "--seed") options.seed = number;
            else options.count = static_cast<std::size_t>(number);
        } else {
            return std::nullopt;
        }
    }
    return options;
}

// The feature rows of every frame of one pop heard after 0.1 s of silence and followed by 0.3 s.
std::vector<std::array<float, kColumns>> featureRows(const std::vector<float>& pop) {
    NativeRoviroResampler resampler(kModelRate, KorvathFrameAnalysis::sampleRate);
    std::vector<float> padded(1600, 0.0f);  // 0.1 s at 16 kHz
    padded.insert(padded.end(), pop.begin(), pop.end());
    padded.resize(padded.size() + 4800, 0.0f);
    std::vector<float> audio = resampler.process(padded);
    for (float& value : audio) value = std::clamp(value * 0.25f, -1.0f, 1.0f);

    KorvathPopDetector detector;
    std::vector<std::array<float, kColumns>> rows;
    const std::size_t hop = KorvathFrameAnalysis::hopLength;
    for (std::size_t at = 0; at < audio.size(); at += hop) {
        const std::size_t count = std::min(hop, audio.size() - at);
        const std::int64_t before = detector.frameIndex();
        detector.process(std::span<const float>(audio).subspan(at, count));
        if (detector.frameIndex() == before) continue;
        std::array<float, kColumns> row{};
        const auto features = detector.features();
        std::copy(features.end() - kColumns, features.end(), row.begin());
        rows.push_back(row);
    }
    return rows;
}

std::string tableSource(const std::array<float, kRows * kColumns>& values, const Options& options) {
    std::string out;
    out += "// Written by tools/make-pop-template (burlix-pop-template";
    out += fmt::format(" --seed {} --count {}", options.seed, options.count);
    out += "); do not edit by hand.\n";
    out += "#include \"Burlix/audio/PopTemplate.h\"\n\nnamespace burlix {\n\n";
    out += "// 40 rows (oldest frame first) of 26 features.\n";
    out += "const std::array<float, PopTemplate::rowCount * PopTemplate::columnCount> PopTemplate::values = {\n";
    for (std::size_t row = 0; row < kRows; ++row) {
        out += fmt::format("    // row {}\n   ", row);
        for (std::size_t column = 0; column < kColumns; ++column) {
            std::string number = fmt::format("{}", values[row * kColumns + column]);
            if (number.find_first_of(".e") == std::string::npos) number += ".0";
            out += fmt::format(" {}f,", number);
            if (column == 12) out += "\n   ";
        }
        out += "\n";
    }
    out += "};\n\n}  // namespace burlix\n";
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options) {
        std::cerr << "usage: burlix-pop-template [--output FILE] [--seed N] [--count N]\n";
        return 2;
    }
    ScratchFolder scratch("burlix-pop-template");
    SoundSynthesizer synthesizer(scratch.path());
    SeededRandom random(options->seed);

    // The mean of every pop's window, each scaled to its own largest feature.
    std::array<double, kRows * kColumns> mean{};
    std::size_t used = 0;
    for (std::size_t n = 0; n < options->count; ++n) {
        auto pop = synthesizer.event("pop", random);
        if (!pop) {
            std::cerr << pop.error() << "\n";
            return 1;
        }
        const auto rows = featureRows(*pop);
        std::size_t loudest = 0;
        double loudestSum = -1;
        for (std::size_t f = 0; f < rows.size(); ++f) {
            double sum = 0;
            for (std::size_t c = 0; c + 1 < kColumns; ++c) sum += rows[f][c];
            if (sum > loudestSum) {
                loudestSum = sum;
                loudest = f;
            }
        }
        if (loudest < kPeakRow || loudest + (kRows - kPeakRow) > rows.size()) continue;
        const std::size_t first = loudest - kPeakRow;
        double largest = 0;
        for (std::size_t r = 0; r < kRows; ++r) {
            for (float value : rows[first + r]) largest = std::max(largest, static_cast<double>(value));
        }
        if (!(largest > 0)) continue;
        for (std::size_t r = 0; r < kRows; ++r) {
            for (std::size_t c = 0; c < kColumns; ++c) mean[r * kColumns + c] += rows[first + r][c] / largest;
        }
        ++used;
    }
    if (used == 0) {
        std::cerr << "no generated pop could be measured\n";
        return 1;
    }

    std::array<float, kRows * kColumns> values{};
    double meanLargest = 0;
    for (double& value : mean) {
        value /= static_cast<double>(used);
        meanLargest = std::max(meanLargest, value);
    }
    for (std::size_t r = 0; r < kRows; ++r) {
        for (std::size_t c = 0; c < kColumns; ++c) {
            float value = static_cast<float>(mean[r * kColumns + c] / meanLargest * kScale);
            value = std::min(value, kBelowScale);
            if (r < 12 || r > 20) value = std::min(value, kQuietBound);
            if (c == kColumns - 1) value = std::clamp(value, kHighBandLowest, kHighBandHighest);
            // Four significant digits, like the designed burst.
            const std::string rounded = fmt::format("{:.4g}", value);
            std::from_chars(rounded.data(), rounded.data() + rounded.size(), value);
            values[r * kColumns + c] = value;
        }
    }
    for (std::size_t r = 0; r < 6; ++r) {
        for (std::size_t c = 0; c < 11; ++c) {
            values[(kBurstFirstRow + r) * kColumns + kBurstFirstColumn + c] = kBurst[r][c];
        }
    }
    values[kPeakRow * kColumns + kPeakColumn] = kScale;

    std::ofstream file(options->output, std::ios::binary | std::ios::trunc);
    file << tableSource(values, *options);
    if (!file.flush()) {
        std::cerr << "cannot write " << options->output << "\n";
        return 1;
    }
    std::cerr << fmt::format("wrote {} from {} generated pops\n", options->output.string(), used);
    return 0;
}
