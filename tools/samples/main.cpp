// burlix-samples: makes the short sample clips that show the offline modes at work.
//
//   burlix-samples [--output DIR] [--seed N]
//
// Writes into DIR (samples/ of the source tree by default) four clips as a saved detection clip
// would be: 44.1 kHz, mono, 24-bit FLAC.
//   pop.flac      a lip pop whose loudest window is centred 0.35 s after the start, where a saved
//                 pop clip has its trigger, over a quiet room
//   hiss.flac     a hiss over a quiet room
//   speech.flac   a few words spoken by espeak-ng over near silence
//   silence.flac  near silence
// The sounds come from the model tools' synthesiser, so the same seed gives the same audio; the
// `flac` encoder turns them into FLAC (byte for byte the same for one version of it).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "BurlixCore/runtime/NativeRoviroResampler.h"
#include "tools/models/ScratchFolder.h"
#include "tools/models/SeededRandom.h"
#include "tools/models/SoundSynthesis.h"
#include "tools/models/WaveFile.h"

namespace {

using namespace burlix;
using namespace burlix::tools;

constexpr std::uint64_t kSampleSeed = 20260513;
constexpr int kClipRate = 44100;  // the rate the capture pipeline saves clips at
constexpr std::size_t kHop = 240;
constexpr std::size_t kWindow = 480;

// One sample clip: a sound (none for silence alone) over a bed, at levels a microphone hears.
struct SamplePlan {
    std::string_view file;
    std::string_view sound;      // a label of the synthesiser; empty for the bed alone
    std::string_view bed;        // kSilenceBed or kRoomBed
    double seconds;              // whole length; a longer sound is cut with a short fade
    double peakSeconds;          // where the centre of the sound's loudest window lies
    double soundLevelDb;         // that window's level, dB relative to full scale
    double bedLevelDb;           // the bed's level, same unit
};

constexpr SamplePlan kPlans[] = {
    {"pop.flac", "pop", kRoomBed, 1.0, 0.35, -18, -66},
    {"hiss.flac", "hiss", kRoomBed, 1.2, 0.6, -30, -66},
    {"speech.flac", "speech", kSilenceBed, 2.4, 1.2, -20, -80},
    {"silence.flac", "", kSilenceBed, 1.0, 0.0, 0, -84},
};

double dbToGain(double db) { return std::pow(10.0, db / 20.0); }

// Start of the loudest 480-sample window (hop 240): the recogniser's view of a sound's peak.
std::size_t loudestWindowStart(std::span<const float> samples) {
    std::size_t best = 0;
    double bestEnergy = -1;
    for (std::size_t start = 0; start + kWindow <= samples.size(); start += kHop) {
        double energy = 0;
        for (std::size_t i = start; i < start + kWindow; ++i) energy += static_cast<double>(samples[i]) * samples[i];
        if (energy > bestEnergy) {
            bestEnergy = energy;
            best = start;
        }
    }
    return best;
}

// The clip at 16 kHz: the bed at its level with the sound added so that its loudest window is
// centred at the planned time.
std::expected<std::vector<float>, std::string> compose(const SamplePlan& plan, SoundSynthesizer& synthesizer,
                                                       SeededRandom& random) {
    const auto length = static_cast<std::size_t>(plan.seconds * kModelRate);
    std::vector<float> clip = synthesizer.bed(plan.bed, length, random);
    const double bedGain = dbToGain(plan.bedLevelDb);
    for (float& value : clip) value = static_cast<float>(value * bedGain);
    if (plan.sound.empty()) return clip;

    auto event = synthesizer.event(plan.sound, random);
    if (!event) return std::unexpected(event.error());
    const double level = peakWindowRms(*event);
    if (!(level > 0)) return std::unexpected(fmt::format("the {} came out silent", plan.sound));
    const double soundGain = dbToGain(plan.soundLevelDb) / level;

    const auto peakCentre = static_cast<std::ptrdiff_t>(loudestWindowStart(*event) + kWindow / 2);
    const auto wantedCentre = static_cast<std::ptrdiff_t>(std::lround(plan.peakSeconds * kModelRate));
    const std::ptrdiff_t offset = wantedCentre - peakCentre;
    constexpr std::size_t fade = 800;  // 50 ms, so that a cut sound does not end in a click
    for (std::size_t i = 0; i < event->size(); ++i) {
        const std::ptrdiff_t at = offset + static_cast<std::ptrdiff_t>(i);
        if (at < 0 || at >= static_cast<std::ptrdiff_t>(length)) continue;
        const auto toEnd = length - static_cast<std::size_t>(at);
        const double taper = toEnd < fade && event->size() - i > toEnd ? static_cast<double>(toEnd) / fade : 1.0;
        clip[static_cast<std::size_t>(at)] += static_cast<float>((*event)[i] * soundGain * taper);
    }
    return clip;
}

std::vector<float> toClipRate(std::span<const float> samples) {
    NativeRoviroResampler resampler(kModelRate, kClipRate);
    std::vector<float> out = resampler.process(samples);
    for (float& value : out) value = std::clamp(value, -1.0F, 1.0F);
    return out;
}

std::expected<void, std::string> writeFlac(const std::filesystem::path& target, std::span<const float> samples,
                                           const std::filesystem::path& scratch) {
    const std::filesystem::path wave = scratch / (target.stem().string() + ".wav");
    if (auto written = writeWave24(wave, samples, kClipRate); !written) return written;
    // No padding block and no seek table: the clips stay small and their bytes depend only on
    // the samples and the encoder's version.
    return runProgram({"flac", "--silent", "--force", "--best", "--no-padding", "--no-seektable", "-o",
                       target.string(), wave.string()});
}

struct Options {
    std::filesystem::path output = std::filesystem::path(BURLIX_SOURCE_DIR) / "samples";
    std::uint64_t seed = kSampleSeed;
};

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (i + 1 >= argc) return std::nullopt;
        const std::string_view value = argv[i + 1];
        if (flag == "--output") {
            options.output = value;
        } else if (flag == "--seed") {
            if (std::from_chars(value.data(), value.data() + value.size(), options.seed).ec != std::errc{}) {
                return std::nullopt;
            }
        } else {
            return std::nullopt;
        }
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options) {
        std::cerr << "usage: burlix-samples [--output DIR] [--seed N]\n";
        return 2;
    }
    try {
        std::filesystem::create_directories(options->output);
        ScratchFolder scratch("burlix-samples");
        SoundSynthesizer synthesizer(scratch.path());
        SeededRandom random(options->seed);
        std::uint64_t stream = 0;
        for (const SamplePlan& plan : kPlans) {
            // Each clip has its own source, so changing one plan leaves the others as they were.
            SeededRandom clipRandom = random.fork(++stream);
            auto clip = compose(plan, synthesizer, clipRandom);
            if (!clip) {
                std::cerr << plan.file << ": " << clip.error() << '\n';
                return 1;
            }
            const auto target = options->output / plan.file;
            if (auto written = writeFlac(target, toClipRate(*clip), scratch.path()); !written) {
                std::cerr << plan.file << ": " << written.error() << '\n';
                return 1;
            }
            std::cerr << "wrote " << target.string() << '\n';
        }
    } catch (const std::exception& error) {
        std::cerr << error.what() << '\n';
        return 1;
    }
    return 0;
}
