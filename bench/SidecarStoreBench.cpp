// Speed of one sidecar update, the step that every later fact about a saved clip takes (its card,
// its comment, its detection record, its transcript): read, strict parse, the caller's change,
// the write and the identity checks, of a sidecar the size a pop's is, with the fsyncs skipped
// (Arg 0) and with them (Arg 1); and one read of that sidecar by a reader that follows the
// update (the address index, the tag history, the file comment, the transcript): from the file
// (Arg 0, read and parsed) and through the store's object of its own write (Arg 1).
//
// Goals: an update under 0.5 ms of CPU with the fsyncs aside; a read after it under 20 µs. Files go under $BURLIX_BENCH_DIR,
// else the temporary directory.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Burlix/persistence/SidecarStore.h"
#include "BurlixCore/clips/SidecarFiles.h"
#include "Platform/Files.h"
#include "bench/BenchFolder.h"

namespace burlix {
namespace {

namespace fs = std::filesystem;

// A pop's sidecar after its card, comment and detection record: about 3 KB of nested members.
nlohmann::json popSidecar() {
    nlohmann::json object = {
        {"detectionID", "0F3C2A1E-5B7D-4C8E-9A10-2B3C4D5E6F70"},
        {"sound", "pop"},
        {"action", "leftClick"},
        {"sequence", nlohmann::json::array({"pop"})},
        {"capturedAt", "2026-12-14T17:40:12Z"},
        {"sampleRate", 48000},
        {"durationSeconds", 4.0},
        {"confidence", 0.9731},
        {"finderComment", "pop → left click at (812, 440) in Files"},
        {"context", {{"app", "org.gnome.Nautilus"}, {"window", "Files"}, {"pointer", {812, 440}}}},
    };
    nlohmann::json frames = nlohmann::json::array();
    for (int index = 0; index < 40; ++index) {
        frames.push_back({{"t", 0.015 * index}, {"score", 0.01 * (index % 97)}, {"label", index % 5 == 0 ? "pop" : "silence"}});
    }
    object["frames"] = std::move(frames);
    object["card"] = {{"offered", "2026-12-14T17:40:13Z"}, {"state", "waiting"}};
    return object;
}

// A pop's sidecar written in a day's metadata folder below `root`, as the clip's save leaves it;
// empty when it could not be written.
fs::path writePopSidecar(const fs::path& root) {
    const fs::path metadata = root / "2026-12-14" / ".metadata";
    fs::create_directories(metadata);
    const fs::path sidecar = metadata / "pop.json";
    const std::string text = *json::pretty(popSidecar());
    UniqueFd file(::open(sidecar.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!file || ::write(file.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
    return sidecar;
}

void BM_UpdateOfAPopSidecar(benchmark::State& state) {
    bench::BenchFolder folder("sidecar-update");
    const fs::path sidecar = writePopSidecar(folder.path);
    if (sidecar.empty()) {
        state.SkipWithError("cannot write the sidecar");
        return;
    }
    std::optional<SystemCallOverride> noSyncs;
    if (state.range(0) == 0) {
        noSyncs.emplace(bench::skipSyncs);
    }
    state.counters["sidecarBytes"] = static_cast<double>(fs::file_size(sidecar));
    std::int64_t step = 0;
    for (auto _ : state) {
        ++step;
        // A changed member each time, as each stage of a pop adds its own.
        if (!SidecarStore::update(sidecar, false, [step](json::Value& object) { object["card"]["step"] = step; })) {
            state.SkipWithError("the update failed");
            return;
        }
    }
}
BENCHMARK(BM_UpdateOfAPopSidecar)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_ReadOfAPopSidecarAfterItsUpdate(benchmark::State& state) {
    bench::BenchFolder folder("sidecar-read");
    const fs::path sidecar = writePopSidecar(folder.path);
    if (sidecar.empty()) {
        state.SkipWithError("cannot write the sidecar");
        return;
    }
    SystemCallOverride noSyncs(bench::skipSyncs);
    if (!SidecarStore::update(sidecar, false, [](json::Value& object) { object["card"]["step"] = 1; })) {
        state.SkipWithError("the update failed");
        return;
    }
    const bool fromFile = state.range(0) == 0;
    for (auto _ : state) {
        const bool read = fromFile ? SidecarFiles::readObject(sidecar).has_value() : SidecarStore::current(sidecar) != nullptr;
        if (!read) {
            state.SkipWithError("the read failed");
            return;
        }
    }
}
BENCHMARK(BM_ReadOfAPopSidecarAfterItsUpdate)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace burlix
