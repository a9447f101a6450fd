// The file manager's views of clip folders: a ".DS_Store" of 2,000 records encoded and read back
// (goal: under 10 ms), and the views pass over 365 day folders whose records are already right
// (goal: under 1 s).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "Burlix/clips/ClipFolderViews.h"
#include "Burlix/clips/DSStoreFile.h"

namespace burlix {
namespace {

namespace fs = std::filesystem;

void BM_DSStoreFileEncodeAndReadTwoThousandRecords(benchmark::State& state) {
    DSStoreFile file;
    for (int index = 0; index < 2000; ++index) {
        file.records.push_back(DSStoreFile::Record::blob(fmt::format("2026-{:04d}", index), "lsvC", std::string(300, 'v')));
    }
    for (auto _ : state) {
        const auto bytes = file.encoded();
        const auto read = DSStoreFile::read(*bytes);
        benchmark::DoNotOptimize(read->records.size());
    }
}
BENCHMARK(BM_DSStoreFileEncodeAndReadTwoThousandRecords)->Unit(benchmark::kMillisecond);

void BM_FolderViewsPassOverAYearOfRightDayFolders(benchmark::State& state) {
    const fs::path clips = fs::temp_directory_path() / fmt::format("burlix-views-bench-{}", ::getpid());
    for (int day = 0; day < 365; ++day) {
        fs::create_directories(clips / fmt::format("2025-{:02d}-{:02d}", day / 28 + 1, day % 28 + 1));
    }
    (void)ClipFolderViews::apply(clips);  // first pass writes; the timed passes find all right
    for (auto _ : state) benchmark::DoNotOptimize(ClipFolderViews::apply(clips).written);
    std::error_code ignored;
    fs::remove_all(clips, ignored);
}
BENCHMARK(BM_FolderViewsPassOverAYearOfRightDayFolders)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace burlix
