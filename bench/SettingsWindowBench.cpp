// Speed of the settings window, offscreen on a headless controller: opening the Audio page with
// eight microphones (goal under 50 ms), refreshing the Cards page with 17 sounds offered (goal
// under 1 ms), and reading all four permissions with the system's probe (goal under 10 ms; here
// without a display or sound server, so each reading is a refused connection). Measured in the
// check build (sanitizers, -O1) on the shared machine (load average 5.4): 4.5 ms, 11 us and
// 0.40 ms.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <QApplication>

#include "Burlix/settings/BurlixPermission.h"
#include "Burlix/settings/CardsPageModel.h"
#include "Burlix/ui/settings/CardsSettingsPage.h"
#include "Burlix/ui/settings/GeneralSettingsView.h"
#include "Platform/Paths.h"
#include "bench/BenchController.h"
#include "tests/Burlix/ui/settings/SettingsDoubles.h"

namespace burlix {
namespace {

struct OffscreenApplication {
    int argc = 1;
    char name[16] = "burlix_bench";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> application;
    OffscreenApplication() {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        application = std::make_unique<QApplication>(argc, argv);
    }
};

void BM_SettingsAudioOpened(benchmark::State& state) {
    OffscreenApplication offscreen;
    bench::BenchController host;
    test::SettingsDoubles doubles;
    for (int index = 0; index < 8; ++index) {
        doubles.devices.push_back({std::uint32_t(index + 1), "uid-" + std::to_string(index), "Mic " + std::to_string(index)});
    }
    UserDefaults windowDefaults;
    for (auto _ : state) {
        GeneralSettingsView view(host.controller, true, doubles.environment(windowDefaults));
        view.ensurePolished();
        benchmark::DoNotOptimize(view.pageWidget(SettingsPage::audio));
    }
}
BENCHMARK(BM_SettingsAudioOpened)->Unit(benchmark::kMillisecond);

void BM_SettingsCardsRefreshed(benchmark::State& state) {
    OffscreenApplication offscreen;
    bench::BenchController host;
    // The model's sounds and enough compound sounds that 17 are offered.
    const auto offered = [&] {
        return CardsPageModel::offeredSounds(*host.controller->roviroModel, host.controller->modelCompoundSounds);
    };
    for (int index = 0; offered().size() < 17; ++index) {
        host.controller->modelCompoundSounds.push_back(RoviroSound("compound_" + std::to_string(index)));
    }
    test::SettingsDoubles doubles;
    UserDefaults windowDefaults;
    (void)windowDefaults.set("settingsPage", "Cards");
    GeneralSettingsView view(host.controller, true, doubles.environment(windowDefaults));
    auto* cards = dynamic_cast<CardsSettingsPage*>(view.pageWidget(SettingsPage::cards));
    for (auto _ : state) cards->refresh();
    state.counters["sounds"] = double(cards->soundBoxes().size());
}
BENCHMARK(BM_SettingsCardsRefreshed)->Unit(benchmark::kMicrosecond);

void BM_PermissionsRead(benchmark::State& state) {
    const auto probe = Permissions::systemProbe(":65000", Paths::temporaryDirectory());
    for (auto _ : state) benchmark::DoNotOptimize(Permissions::readAll(*probe));
}
BENCHMARK(BM_PermissionsRead)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace burlix
