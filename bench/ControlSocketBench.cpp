// Round trips over the control socket with an idle main actor: a request line written by a
// client, answered on the main actor, the reply line read back. Goals: median "cpu" under
// 0.5 ms, "status" under 2 ms; the 55 preferences ("prefs") under 1 ms, the hiss's settings rows
// ("settings") under 1 ms, "blockers" over a full log of 1,024 spans under 2 ms.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Burlix/app/BurlixControlServer.h"
#include "Burlix/controller/ControlledController.h"
#include "Burlix/persistence/JournalRecovery.h"
#include "Burlix/settings/ControlPrefs.h"
#include "Platform/Dispatch.h"
#include "Platform/Sockets.h"
#include "bench/BenchController.h"

namespace burlix {
namespace {

class SocketController final : public ControlledController {
public:
    std::vector<BlockerSpanLog::Entry> spans;
    BurlixController* liveController = nullptr;
    RoviroModelChoice roviroModel() const override { return RoviroModelChoice::standard; }
    RoviroSoundMap<RoviroSoundSettings> roviroSoundSettings() const override { return {}; }
    RoviroRecognizerSettings nativeRoviroSettings() const override { return RoviroRecognizerSettings::defaults(); }
    std::vector<std::string> modelSettingsLog() const override { return {}; }
    RoviroSoundSettings settings(const RoviroSound& sound) const override { return RoviroSoundSettings::defaults(sound); }
    std::vector<BlockerSpanLog::Entry> blockerSpans() const override { return spans; }
    bool partnerLookbackLive() const override { return false; }
    PartnerLookbackSettings partnerLookbackSettings() const override { return {}; }
    std::optional<json::Value> preferences(const json::Value& request) override {
        if (liveController == nullptr) return std::nullopt;
        return ControlPrefs::handle(request, *liveController);
    }
    json::Value preferenceValue(const std::string& key) const override {
        const ControlPrefs::Pref* pref = ControlPrefs::find(key);
        return pref != nullptr && liveController != nullptr ? pref->get(*liveController) : json::Value(nullptr);
    }
    std::optional<std::string> shadowModelKey() const override { return std::nullopt; }
    void setShadowModelKey(std::optional<std::string>) override {}
    std::vector<std::string> silentShadowKeys() const override { return {}; }
    void setSilentShadowKeys(std::vector<std::string>) override {}
    ShadowScoreboard shadowScoreboard() const override { return {}; }
    std::set<std::string> shadowOnlySounds() const override { return {}; }
    std::set<std::string> shadowComponentSounds() const override { return {}; }
    std::string liveModelName() const override { return "Standard"; }
    std::vector<std::string> runningSilentShadows() const override { return {}; }
    void setRoviroModel(RoviroModelChoice, bool) override {}
    void setRoviroSoundSettings(const RoviroSoundSettings&, const RoviroSound&) override {}
    void setNativeRoviroSettings(const RoviroRecognizerSettings&) override {}
    void setCatchRate(std::optional<float>, const RoviroSound&) override {}
    bool applyActiveModelSettings(bool) override { return false; }
    // No capture worker: nothing is prepared, saved or discarded.
    void prepareMissedCall(std::function<void(std::optional<PreparedMissedCall>)> done) override { done(std::nullopt); }
    void discardMissedCall(const Uuid&, std::function<void(bool)> done) override { done(false); }
    void recordMissedCall(MissedCallSaved done) override { done(std::nullopt); }
    void commitMissedCall(const Uuid&, MissedCallSaved done) override { done(std::nullopt); }
};

void roundTrips(benchmark::State& state, const std::string& request, SocketController& controller) {
    const auto folder = std::filesystem::temp_directory_path() / ("burlix-control-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    auto mainActor = std::make_shared<ThreadExecutor>("bench.main");
    MainActor::install(mainActor);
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
        const std::string line = request + "\n";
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

void BM_ControlRoundTripCpu(benchmark::State& state) {
    SocketController controller;
    roundTrips(state, R"({"cmd":"cpu"})", controller);
}
void BM_ControlRoundTripStatus(benchmark::State& state) {
    SocketController controller;
    roundTrips(state, R"({"cmd":"status"})", controller);
}

// The preference rows and the settings description act on a real controller.
void BM_ControlRoundTripPrefs(benchmark::State& state) {
    bench::BenchController real;
    ControlPrefs::owners().defaults = [&real] { return &real.defaults; };
    ControlPrefs::owners().inputDevices = [] { return std::vector<CoreAudioInputCapture::Listing>{}; };
    SocketController controller;
    controller.liveController = real.controller.get();
    roundTrips(state, R"({"cmd":"prefs"})", controller);
    ControlPrefs::owners() = {};
}
void BM_ControlRoundTripSettingsForHiss(benchmark::State& state) {
    bench::BenchController real;
    SocketController controller;
    controller.liveController = real.controller.get();
    roundTrips(state, R"({"cmd":"settings","sound":"hiss"})", controller);
}
void BM_ControlRoundTripBlockersOverAFullLog(benchmark::State& state) {
    SocketController controller;
    const auto now = std::chrono::system_clock::now();
    for (int index = 0; index < 1'024; ++index) {
        controller.spans.push_back({index % 2 == 0 ? RoviroSound::speech : RoviroSound::background,
                                    now - std::chrono::seconds(1'024 - index), 0.25 + 0.001 * index, 12, 0.9f, 40.0f});
    }
    roundTrips(state, R"({"cmd":"blockers","seconds":3600})", controller);
}

BENCHMARK(BM_ControlRoundTripCpu)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ControlRoundTripStatus)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ControlRoundTripPrefs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ControlRoundTripSettingsForHiss)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ControlRoundTripBlockersOverAFullLog)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace burlix
