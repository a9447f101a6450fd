// Speed of naming a clip's sounds with the standard noise model: a 4 s, 44.1 kHz FLAC clip
// (a pop on quiet noise) decoded, brought to 16 kHz, scored frame by frame and reduced to
// windows. Goal: at most 50 ms.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "BenchFolder.h"
#include "Burlix/clips/ModelSoundClassifier.h"
#include "BurlixCore/clips/ClipSounds.h"
#include "Platform/AudioFile.h"

namespace burlix {
namespace {

void BM_ClassifyFourSecondClip(benchmark::State& state) {
    bench::BenchFolder folder("classifier");
    std::vector<float> samples(4 * 44100);
    std::uint32_t noise = 12345;
    for (std::size_t index = 0; index < samples.size(); ++index) {
        noise = noise * 1664525u + 1013904223u;
        samples[index] = 0.002f * (static_cast<float>(noise >> 8) / 16777216.0f - 0.5f);
    }
    for (std::size_t index = 0; index < 441; ++index) {  // a 10 ms pop at 1 s
        samples[44100 + index] += 0.6f * std::exp(-static_cast<float>(index) / 60.0f) *
                                  std::sin(static_cast<float>(index) * 0.3f);
    }
    const auto clip = folder.path / "clip.flac";
    if (!AudioFile::write(clip, samples, 44100, 1, AudioFile::Format::flac24)) {
        state.SkipWithError("cannot write the clip");
        return;
    }
    ModelSoundClassifier& classifier = ModelSoundClassifier::standard();
    if (!classifier.isAvailable()) {
        state.SkipWithError("the standard model cannot be loaded");
        return;
    }
    for (auto _ : state) {
        const auto scores = ClipSounds::scores(clip, {}, classifier);
        benchmark::DoNotOptimize(scores);
    }
}
BENCHMARK(BM_ClassifyFourSecondClip)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace burlix
