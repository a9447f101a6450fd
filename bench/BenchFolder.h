#pragma once
// A fresh folder for one benchmark's files, removed again when the benchmark ends. It lies in
// $BURLIX_BENCH_DIR when set (to measure on a chosen disk), else in the temporary folder.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "Platform/Files.h"

namespace burlix::bench {

struct BenchFolder {
    std::filesystem::path path;
    explicit BenchFolder(const std::string& name) {
        const char* chosen = std::getenv("BURLIX_BENCH_DIR");
        const std::filesystem::path base = chosen != nullptr ? std::filesystem::path(chosen)
                                                             : std::filesystem::temp_directory_path();
        path = base / fmt::format("burlix-{}-bench-{}", name, ::getpid());
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~BenchFolder() { std::filesystem::remove_all(path); }
    BenchFolder(const BenchFolder&) = delete;
    BenchFolder& operator=(const BenchFolder&) = delete;
};

// For a SystemCallOverride: the disk's syncs succeed at once, so that a benchmark measures the
// work and not the disk's flush.
inline void skipSyncs(SystemCalls& calls) {
    calls.fsync = [](int) { return 0; };
    calls.fsyncDirectory = [](int) { return 0; };
    calls.fdatasync = [](int) { return 0; };
}

}  // namespace burlix::bench
