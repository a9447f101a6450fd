// Speed of the clip-metadata allow-list: sanitising a 64 KiB sidecar (a 267-frame score track
// with 10 label tracks, an 8-call sequence), gating 25 comments that carry it as embedded JSON,
// and single value rules.
//
// Goals: sanitize under 1 ms; the gate under 1 ms; one `allows` under 2 µs.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BurlixCore/clips/ClipMetadataPrivacy.h"

namespace burlix {
namespace {

namespace privacy = ClipMetadataPrivacy;

constexpr int kFrames = 267;

json::Value sidecar() {
    json::Value probability = json::Value::array();
    json::Value power = json::Value::array();
    for (int i = 0; i < kFrames; ++i) {
        probability.push_back(static_cast<double>(i % 1000) / 1000.0 + 0.0005);
        power.push_back(40 + i % 300);
    }
    json::Value labelScores = json::Value::array();
    const char* labels[] = {"pop", "cluck", "hiss", "hum", "shush", "horse_call", "gulp", "speech", "background", "click"};
    for (const char* label : labels) {
        json::Value permyriad = json::Value::array();
        for (int i = 0; i < kFrames; ++i) permyriad.push_back((i * 37) % 10001);
        labelScores.push_back({{"label", label}, {"permyriad", permyriad}});
    }
    json::Value calls = json::Value::array();
    for (int i = 0; i < 8; ++i) {
        calls.push_back({{"detectedAt", "2024-01-05T10:15:3" + std::to_string(i) + ".125Z"},
                         {"detectionID", "E621E1F8-C36C-495A-93FC-0C247A3E6E5" + std::to_string(i)},
                         {"detector", "native-roviro"},
                         {"model", "standard"},
                         {"recognition", {{"confidence", 0.93}, {"power", 120.5}, {"frameIndex", 1200 + i}}},
                         {"card", {{"offered", true}}},
                         {"position", i},
                         {"captured", i % 2 == 0}});
    }
    json::Value value = {
        {"schemaVersion", 3},
        {"detectedAt", "2024-01-05T10:15:30.125Z"},
        {"sound", "pop"},
        {"model", "standard"},
        {"detector", "native-roviro"},
        {"confidence", 0.973},
        {"audioSHA256", std::string(64, 'a')},
        {"inputDevice", {{"transport", "usb"}, {"uid", "00:1a:2b:3c:4d:5e"}, {"identity", std::string(16, 'b')}}},
        {"scores",
         {{"schemaVersion", 2}, {"model", "standard"}, {"recomputed", false}, {"frameIntervalSeconds", 0.015},
          {"startSeconds", 0.005}, {"probability", probability}, {"power", power},
          {"runs", json::Value::array({json::Value::array({0.1, 0.4})})},
          {"labels", json::Value::array({"pop", "cluck"})}, {"labelScores", labelScores}}},
        {"sequence", {{"outcome", "completed"}, {"position", 1}, {"of", 8}, {"calls", calls}}},
        {"soundAreas", json::Value::array({json::Value::array({0.1, 0.4}), json::Value::array({1.0, 1.5})})},
        {"tagHistory", json::Value::array({{{"at", "2024-01-05T10:15:31Z"}, {"tags", {"Red", "Single"}},
                                            {"source", "burlix"}}})},
        {"privateNote", std::string(45000, 'x')},
    };
    return value;
}

void BM_SanitizeSidecar(benchmark::State& state) {
    const json::Value value = sidecar();
    state.counters["bytes"] = static_cast<double>(value.dump().size());
    for (auto _ : state) benchmark::DoNotOptimize(privacy::sanitize(value, privacy::fields()));
}
BENCHMARK(BM_SanitizeSidecar)->Unit(benchmark::kMicrosecond);

void BM_GateComments(benchmark::State& state) {
    const auto schema = privacy::embeddedSchema({"sound", "model", "detector"});
    const json::Value embedded = privacy::sanitize(sidecar(), schema);
    std::vector<std::string> comments = {"ENCODER=Burlix", "BURLIX_METADATA_JSON=" + embedded.dump(),
                                         "BURLIX_SOURCE=native", "BURLIX_DETECTOR=native-roviro",
                                         "BURLIX_SOUND_AREAS=[[0.1,0.4],[1,1.5]]", "BURLIX_VERDICT_TAGS=Red,Single",
                                         "BURLIX_SPEECH_DETECTED=no", "BURLIX_INPUT_TRANSPORT=usb",
                                         "BURLIX_INPUT_DEVICE_KEY=" + std::string(64, 'c'),
                                         "BURLIX_APP_VERSION=1.2.3 (45)", "BURLIX_INPUT_DEVICE=Desk Mic"};
    const char* numbers[] = {"BURLIX_SCHEMA_VERSION", "BURLIX_ANALYSIS_FRAMES", "BURLIX_EMBED_VERSION",
                             "BURLIX_RECOGNITION_CONFIDENCE", "BURLIX_RECOGNITION_POWER",
                             "BURLIX_RECOGNITION_PROBABILITY_THRESHOLD", "BURLIX_RECOGNITION_POWER_THRESHOLD",
                             "BURLIX_RECOGNITION_FRAME_INDEX", "BURLIX_POWER_DBFS", "BURLIX_MATCH_DISTANCE",
                             "BURLIX_BEST_MATCH_TIME_SECONDS", "BURLIX_BEST_MATCH_DISTANCE",
                             "BURLIX_PEAK_POWER_TIME_SECONDS", "BURLIX_PEAK_POWER_DBFS"};
    for (const char* key : numbers) comments.push_back(std::string(key) + "=-12.5");
    state.counters["comments"] = static_cast<double>(comments.size());
    state.counters["jsonBytes"] = static_cast<double>(comments[1].size());
    for (auto _ : state) benchmark::DoNotOptimize(privacy::gate(comments, schema));
}
BENCHMARK(BM_GateComments)->Unit(benchmark::kMicrosecond);

void BM_AllowsOneValue(benchmark::State& state) {
    struct Case {
        const char* value;
        privacy::Rule rule;
    };
    const Case cases[] = {{"pop", privacy::Rule::sound},
                          {"2024-01-05T10:15:30.125Z", privacy::Rule::isoDate},
                          {"00:1a:2b:3c:4d:5e:input", privacy::Rule::deviceUID},
                          {"3.04.05pm horse call 87.5%.flac", privacy::Rule::captureStem}};
    const Case& chosen = cases[state.range(0)];
    state.SetLabel(chosen.value);
    for (auto _ : state) benchmark::DoNotOptimize(privacy::allows(chosen.value, chosen.rule));
}
BENCHMARK(BM_AllowsOneValue)->DenseRange(0, 3)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace burlix
