// Speed of the durable clip tags: the lenient tag read, one journaled tag change of a 4 s clip
// (journal intent, full copy swapped in, recovery copy, receipt), and one maintenance pass over
// 512 recovery copies.
//
// Goals: a lenient read under 20 µs; a journaled change under 60 ms; `maintain` over 512 copies
// under 5 s. Files go under $BURLIX_BENCH_DIR, else the temporary directory, which must hold
// user extended attributes.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include <fmt/format.h>

#include "Burlix/clips/ClipFileLock.h"
#include "Burlix/clips/ClipMetadataRecovery.h"
#include "Burlix/clips/FinderTags.h"
#include "Burlix/persistence/JournalClipReference.h"
#include "Burlix/persistence/PersistenceJournal.h"
#include "bench/BenchFolder.h"

namespace burlix {
namespace {

namespace fs = std::filesystem;

// The folder lock as the program installs it, the clips root and recovery folder in `root`.
struct TagPlaces {
    explicit TagPlaces(const fs::path& root) : root(root) {
        ClipFileLock::folderLock = FinderTags::withClipFileLock;
        JournalClipReference::setFolderOverride(root / "Clips");
        ClipMetadataRecovery::folderOverride = root / "Recovery";
        // Copies stay young, so that every maintenance pass does the same work.
        ClipMetadataRecovery::now = [] { return Clock::Date(std::chrono::seconds(1'800'000'000)); };
    }
    ~TagPlaces() {
        ClipFileLock::folderLock = nullptr;
        JournalClipReference::setFolderOverride(std::nullopt);
        ClipMetadataRecovery::folderOverride.reset();
        ClipMetadataRecovery::now = nullptr;
    }
    // A clip of `bytes` bytes with a sidecar, tagged Yellow.
    fs::path clip(const std::string& name, std::size_t bytes) const {
        const fs::path folder = root / "Clips" / "2026-12-12";
        fs::create_directories(folder / ".metadata");
        const fs::path clip = folder / (name + ".flac");
        std::ofstream(clip, std::ios::binary) << std::string(bytes, 'a');
        std::ofstream(folder / ".metadata" / (name + ".json")) << "{}";
        (void)FinderTags::write({{"Project", 0}, {"Yellow", 5}}, clip);
        return clip;
    }
    fs::path root;
};

void BM_FinderTagsLenientRead(benchmark::State& state) {
    bench::BenchFolder folder("finder-tags-read");
    TagPlaces places(folder.path);
    const fs::path clip = places.clip("pop", 1024);
    for (auto _ : state) benchmark::DoNotOptimize(FinderTags::read(clip));
}
BENCHMARK(BM_FinderTagsLenientRead)->Unit(benchmark::kMicrosecond);

void BM_FinderTagsJournaledChangeOf4sClip(benchmark::State& state) {
    bench::BenchFolder folder("finder-tags-change");
    TagPlaces places(folder.path);
    // 4 s of 48 kHz 24-bit mono, about what such a clip takes before compression.
    const fs::path clip = places.clip("pop", 4 * 48000 * 3);
    PersistenceJournal journal(folder.path / "Journal", PersistenceJournal::sharedMaximumBytes, false);
    bool red = false;
    for (auto _ : state) {
        red = !red;
        auto changed = FinderTags::update(clip, &journal, [red](std::vector<FinderTags::Tag>& tags) {
            tags.back() = red ? FinderTags::Tag{"Red", 6} : FinderTags::Tag{"Green", 2};
        });
        if (!changed) state.SkipWithError("the tag change failed");
        state.PauseTiming();
        // The recovery copies would fill up: start each change with none.
        fs::remove_all(folder.path / "Recovery");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FinderTagsJournaledChangeOf4sClip)->Unit(benchmark::kMillisecond);

void BM_RecoveryMaintenanceOf512Copies(benchmark::State& state) {
    bench::BenchFolder folder("recovery-maintain");
    TagPlaces places(folder.path);
    for (int n = 0; n < ClipMetadataRecovery::maximumCount; ++n) {
        const fs::path clip = places.clip(fmt::format("pop-{:03}", n), 4096);
        if (!FinderTags::update(clip, nullptr, [](std::vector<FinderTags::Tag>& tags) { tags.back() = {"Red", 6}; })) {
            state.SkipWithError("could not make the copies");
            return;
        }
    }
    for (auto _ : state) ClipMetadataRecovery::maintain();
}
BENCHMARK(BM_RecoveryMaintenanceOf512Copies)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace burlix
