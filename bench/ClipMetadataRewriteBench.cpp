// Speed of keeping a clip's embedded metadata in step: `syncDetailed` of a 30 s clip whose comments
// already match (what every repeated request and every backfill pass costs), and the full rewrite
// of a 4 s clip (hidden copy, attribute check, swap, recovery copy, record in the sidecar), with
// the fsyncs skipped (Arg 0) and with them (Arg 1).
//
// Goals: an unchanged sync under 5 ms; a rewrite with the fsyncs aside under 20 ms. Files go under
// $BURLIX_BENCH_DIR, else the temporary directory, which must hold user extended attributes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/clips/ClipFileLock.h"
#include "Burlix/clips/ClipMetadataRecovery.h"
#include "Burlix/clips/ClipMetadataSync.h"
#include "Burlix/clips/FinderTags.h"
#include "BurlixCore/clips/CaptureLayout.h"
#include "BurlixCore/clips/FLACWriter.h"
#include "Platform/Files.h"
#include "bench/BenchFolder.h"

namespace burlix {
namespace {

namespace fs = std::filesystem;
using ClipMetadataSync::Outcome;

// The folder lock as the program installs it, the recovery folder beside the clips.
struct SyncPlaces {
    explicit SyncPlaces(const fs::path& root) : root(root) {
        ClipFileLock::folderLock = FinderTags::withClipFileLock;
        ClipMetadataRecovery::folderOverride = recovery();
    }
    ~SyncPlaces() {
        ClipFileLock::folderLock = nullptr;
        ClipMetadataRecovery::folderOverride.reset();
    }
    fs::path recovery() const { return root / "Recovery"; }

    // A tagged clip of `seconds` of 48 kHz mono (a decaying click over noise, which compresses
    // about as badly as room sound) with a sidecar as a capture writes it.
    fs::path clip(double seconds) const {
        const fs::path clip = root / "Clips" / "2026-12-12" / "pop 1.flac";
        fs::create_directories(CaptureLayout::metadataURL(clip).parent_path());
        std::vector<float> samples(static_cast<std::size_t>(seconds * 48000));
        std::uint32_t state = 12345;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            state = state * 1664525u + 1013904223u;
            const float noise = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.02f;
            samples[i] = noise + 0.6f * std::exp(-static_cast<float>(i % 9600) / 400.0f) * std::sin(static_cast<float>(i) * 0.3f);
        }
        (void)FLACWriter::writeMono(samples, 48000, clip);
        const nlohmann::json sidecar = {{"detectionID", "6F9619FF-8B86-4011-B42D-00C04FC964FF"},
                                        {"sound", "pop"},
                                        {"detectedAt", "2026-12-12T10:15:30.125Z"},
                                        {"detector", "native-roviro:standard"},
                                        {"inputDevice", {{"transport", "usb"}, {"uid", "00:1a:2b:3c:4d:5e"}}}};
        std::ofstream(CaptureLayout::metadataURL(clip)) << sidecar.dump();
        (void)FinderTags::write({{"Red", 6}}, clip);
        return clip;
    }
    fs::path root;
};

void BM_SyncDetailedOfAnUnchanged30sClip(benchmark::State& state) {
    bench::BenchFolder folder("metadata-sync-unchanged");
    SyncPlaces places(folder.path);
    const fs::path clip = places.clip(30);
    if (ClipMetadataSync::syncDetailed(clip, "sidecar").outcome != Outcome::rewritten()) {
        state.SkipWithError("the first sync did not rewrite the clip");
        return;
    }
    state.counters["clipBytes"] = static_cast<double>(fs::file_size(clip));
    for (auto _ : state) {
        const auto synced = ClipMetadataSync::syncDetailed(clip, "sidecar");
        if (synced.outcome != Outcome::unchanged()) {
            state.SkipWithError("the clip was not unchanged");
            break;
        }
    }
}
BENCHMARK(BM_SyncDetailedOfAnUnchanged30sClip)->Unit(benchmark::kMillisecond);

void BM_RewriteOfA4sClip(benchmark::State& state) {
    bench::BenchFolder folder("metadata-rewrite");
    SyncPlaces places(folder.path);
    const fs::path clip = places.clip(4);
    std::optional<SystemCallOverride> noSyncs;
    if (state.range(0) == 0) {
        noSyncs.emplace(bench::skipSyncs);
    }
    state.counters["clipBytes"] = static_cast<double>(fs::file_size(clip));
    bool red = false;
    for (auto _ : state) {
        // Outside the measure: a tag change that the embedded comments must follow, and room in
        // the recovery folder, which would otherwise fill with one copy per rewrite.
        state.PauseTiming();
        red = !red;
        (void)FinderTags::write({red ? FinderTags::Tag{"Green", 2} : FinderTags::Tag{"Red", 6}}, clip);
        fs::remove_all(places.recovery());
        state.ResumeTiming();
        if (ClipMetadataSync::syncDetailed(clip, "tags").outcome != Outcome::rewritten()) {
            state.SkipWithError("the clip was not rewritten");
            break;
        }
    }
}
BENCHMARK(BM_RewriteOfA4sClip)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace burlix
