// Speed of composing a new clip's embedded metadata, which every save runs: `captureComments` for
// a 64 KiB sidecar (a 267-frame score track, an 8-call sequence, a long private note) and the
// thirteen starting comments of a capture.
//
// Goal: under 2 ms per composition.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Burlix/clips/ClipMetadataSync.h"

namespace burlix {
namespace {

constexpr int kFrames = 267;

json::Value sidecar() {
    json::Value probability = json::Value::array();
    json::Value power = json::Value::array();
    for (int i = 0; i < kFrames; ++i) {
        probability.push_back(static_cast<double>(i % 1000) / 1000.0 + 0.0005);
        power.push_back(40 + i % 300);
    }
    json::Value calls = json::Value::array();
    for (int i = 0; i < 8; ++i) {
        calls.push_back({{"detectedAt", "2024-01-05T10:15:3" + std::to_string(i) + ".125Z"},
                         {"detectionID", "E621E1F8-C36C-495A-93FC-0C247A3E6E5" + std::to_string(i)},
                         {"detector", "native-roviro"},
                         {"recognition", {{"confidence", 0.93}, {"power", 120.5}, {"frameIndex", 1200 + i}}},
                         {"position", i},
                         {"captured", i % 2 == 0}});
    }
    return {
        {"schemaVersion", 3},
        {"detectionID", "E621E1F8-C36C-495A-93FC-0C247A3E6E50"},
        {"detectedAt", "2024-01-05T10:15:30.125Z"},
        {"sound", "pop"},
        {"model", "standard"},
        {"detector", "native-roviro:standard"},
        {"transcript", "open the pod bay doors"},
        {"inputDevice", {{"transport", "usb"}, {"uid", "00:1a:2b:3c:4d:5e"}, {"name", "Desk Mic"}}},
        {"scores",
         {{"schemaVersion", 2}, {"model", "standard"}, {"recomputed", false}, {"frameIntervalSeconds", 0.015},
          {"startSeconds", 0.005}, {"probability", probability}, {"power", power},
          {"runs", json::Value::array({json::Value::array({0.1, 0.4})})}, {"labels", json::Value::array({"pop"})}}},
        {"sequence", {{"outcome", "completed"}, {"position", 1}, {"of", 8}, {"calls", calls}}},
        {"action", {{"result", "acted"}}},
        {"soundAreas", json::Value::array({json::Value::array({0.1, 0.4}), json::Value::array({1.0, 1.5})})},
        {"tagHistory", json::Value::array({{{"at", "2024-01-05T10:15:31Z"}, {"tags", {"Red"}}, {"source", "scan"}}})},
        {"privateNote", std::string(56000, 'x')},
    };
}

void BM_CaptureComments(benchmark::State& state) {
    const json::Value value = sidecar();
    const std::vector<std::string> starting = {
        "ENCODER=Burlix", "BURLIX_SCHEMA_VERSION=3", "BURLIX_SOURCE=native", "BURLIX_DETECTOR=native-roviro:standard",
        "BURLIX_ANALYSIS_FRAMES=267", "BURLIX_INPUT_DEVICE=Desk Mic", "BURLIX_INPUT_TRANSPORT=usb",
        "BURLIX_INPUT_SAMPLE_RATE=48000", "BURLIX_APP_VERSION=1.2.3 (45)", "BURLIX_APP_GIT_COMMIT=abcdef1",
        "BURLIX_APP_CHANGE_ID=", "BURLIX_APP_BASE_COMMIT=", "BURLIX_METADATA_JSON=" + value.dump()};
    const std::filesystem::path clip = "/tmp/clips/2024-01-05/Routine/pop-20240105-101530-125-E621E1F8.flac";
    state.counters["sidecarBytes"] = static_cast<double>(value.dump().size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(ClipMetadataSync::captureComments(starting, clip, value, {"Red", "Speech"}));
    }
}
BENCHMARK(BM_CaptureComments)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace burlix
