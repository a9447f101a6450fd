// Speed of the clip folder watch and of the backfill's attribute snapshot: the replay that a
// watch started from a stored event id makes of a 20,000-entry library (every entry scanned,
// each path mapped to its clip, up to the history-done marker), and writing and verifying the
// snapshot of 5,000 tagged clips.
//
// Goals: the replay under 1 s; the snapshot written and verified under 2 s. Files go under
// $BURLIX_BENCH_DIR, else the temporary directory, which must hold user extended attributes.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "Burlix/clips/ClipMetadataSync.h"
#include "Burlix/clips/ClipMetadataWatcher.h"
#include "Burlix/clips/FinderTags.h"
#include "Platform/FolderWatch.h"
#include "Platform/XAttr.h"
#include "bench/BenchFolder.h"

namespace burlix {
namespace {

namespace fs = std::filesystem;

// `count` clips with sidecars, 200 to a day folder (a day folder and its ".metadata" count as
// entries too: 20,000 entries are 9,950 clips and their sidecars in 50 days).
std::vector<fs::path> makeLibrary(const fs::path& root, int clips, bool tagged) {
    std::vector<fs::path> made;
    for (int n = 0; n < clips; ++n) {
        const fs::path day = root / fmt::format("2026-12-{:02}", 1 + n / 200);
        if (n % 200 == 0) fs::create_directories(day / ".metadata");
        const std::string name = fmt::format("10-00-{:05} pop", n);
        const fs::path clip = day / (name + ".flac");
        std::ofstream(clip, std::ios::binary) << "fLaC";
        std::ofstream(day / ".metadata" / (name + ".json")) << "{}";
        if (tagged) {
            (void)FinderTags::write({{"Red", 6}}, clip);
            (void)XAttr::set(clip, "note", "kept");
        }
        made.push_back(clip);
    }
    return made;
}

void BM_ClipFolderReplayOf20000Entries(benchmark::State& state) {
    bench::BenchFolder folder("clip-watch");
    makeLibrary(folder.path, 9950, false);
    std::size_t entries = 0;
    for (auto it = fs::recursive_directory_iterator(folder.path); it != fs::recursive_directory_iterator(); ++it) ++entries;
    std::size_t clips = 0;
    for (auto _ : state) {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
        clips = 0;
        auto watch = FolderWatch::start({folder.path, 1, 0}, [&](const std::vector<std::string>& paths,
                                                                 const std::vector<std::uint32_t>& flags,
                                                                 const std::vector<std::uint64_t>&) {
            std::size_t found = 0;
            bool finished = false;
            for (std::size_t i = 0; i < paths.size() && i < flags.size(); ++i) {
                if (flags[i] & FolderWatch::historyDone) {
                    finished = true;
                    continue;
                }
                if (ClipMetadataWatcher::clip(paths[i])) ++found;
            }
            std::lock_guard lock(mutex);
            clips += found;
            done = done || finished;
            changed.notify_all();
        });
        if (!watch) {
            state.SkipWithError("the watch did not start");
            return;
        }
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return done; });
        lock.unlock();
        (*watch)->stop();
    }
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["clips"] = static_cast<double>(clips);
}
BENCHMARK(BM_ClipFolderReplayOf20000Entries)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SnapshotWriteAndVerifyOf5000Clips(benchmark::State& state) {
    bench::BenchFolder folder("backfill-snapshot");
    const fs::path library = folder.path / "Clips";
    const std::vector<fs::path> clips = makeLibrary(library, 5000, true);
    const fs::path snapshots = folder.path / "Snapshots";
    for (auto _ : state) {
        auto written = ClipMetadataSync::writeSnapshot(clips, library, snapshots);
        if (!written) {
            state.SkipWithError("the snapshot was not written");
            return;
        }
        if (!ClipMetadataSync::verifySnapshot(*written, clips, library)) {
            state.SkipWithError("the snapshot did not verify");
            return;
        }
        state.PauseTiming();
        fs::remove(*written);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SnapshotWriteAndVerifyOf5000Clips)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace burlix
