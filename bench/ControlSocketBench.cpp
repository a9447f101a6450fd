// Round trips over the control socket with an idle main actor: a request line written by a
// client, answered on the main actor, the reply line read back. Goals: median "cpu" under
// 0.5 ms, "status" under 2 ms.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Burlix/app/BurlixControlServer.h"
#include "Burlix/app/ControlledController.h"
#include "Burlix/app/JournalRecovery.h"
#include "Platform/Dispatch.h"
#include "Platform/Sockets.h"

namespace burlix {
namespace {

class BenchController final : public ControlledController {
public:
    RoviroModelChoice roviroModel() const override { return RoviroModelChoice::standard; }
    RoviroSoundMap<RoviroSoundSettings> roviroSoundSettings() const override { return {}; }
    RoviroRecognizerSettings nativeRoviroSettings() const override { return RoviroRecognizerSettings::defaults(); }
    std::vector<std::string> modelSettingsLog() const override { return {}; }
    RoviroSoundSettings settings(const RoviroSound& sound) const override { return RoviroSoundSettings::defaults(sound); }
    std::vector<BlockerSpanLog::Entry> blockerSpans() const override { return {}; }
    bool partnerLookbackLive() const override { return false; }
    PartnerLookbackSettings partnerLookbackSettings() const override { return {}; }
    BurlixController* live() const override { return nullptr; }
    void setRoviroModel(RoviroModelChoice, bool) override {}
    void setRoviroSoundSettings(const RoviroSoundSettings&, const RoviroSound&) override {}
    void setNativeRoviroSettings(const RoviroRecognizerSettings&) override {}
    void setCatchRate(std::optional<float>, const RoviroSound&) override {}
    bool applyActiveModelSettings(bool) override { return false; }
};

void roundTrips(benchmark::State& state, const std::string& command) {
    const auto folder = std::filesystem::temp_directory_path() / ("burlix-control-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    auto mainActor = std::make_shared<ThreadExecutor>("bench.main");
    MainActor::install(mainActor);
    BenchController controller;
    BurlixControlServer::currentController = [&controller] { return &controller; };
    JournalRecovery::isReady = true;
    {
        BurlixControlServer server({.socketPath = folder / "control.sock"});
        server.start();
        server.flush();
        auto client = sockets::connect(folder / "control.sock", 103);
        if (!client) {
            state.SkipWithError("connect failed");
            return;
        }
        const std::string line = "{\"cmd\":\"" + command + "\"}\n";
        std::string buffer;
        char chunk[65536];
        for (auto _ : state) {
            (void)sockets::sendAll(client->get(), line);
            buffer.clear();
            while (buffer.empty() || buffer.back() != '\n') {
                const auto received = sockets::receive(client->get(), chunk);
                if (!received || *received == 0) {
                    state.SkipWithError("connection closed");
                    return;
                }
                buffer.append(chunk, *received);
            }
        }
        state.counters["replyBytes"] = static_cast<double>(buffer.size());
    }
    MainActor::install(nullptr);
    BurlixControlServer::currentController = nullptr;
    std::filesystem::remove_all(folder);
}

void BM_ControlRoundTripCpu(benchmark::State& state) { roundTrips(state, "cpu"); }
void BM_ControlRoundTripStatus(benchmark::State& state) { roundTrips(state, "status"); }

BENCHMARK(BM_ControlRoundTripCpu)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ControlRoundTripStatus)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace burlix
