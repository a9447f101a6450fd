// Speed of the pop page, offscreen on a headless controller: building the page (goal under
// 50 ms) and its refresh after one publication (goal under 1 ms). Measured in the check build
// (sanitizers, -O1) on the shared, loaded machine: 6.3 ms and 0.21 ms.
#include <benchmark/benchmark.h>

#include <memory>

#include <QApplication>

#include "Burlix/ui/main/RoviroPopsPage.h"
#include "bench/BenchController.h"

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

void BM_PopPageBuilt(benchmark::State& state) {
    OffscreenApplication offscreen;
    bench::BenchController host;
    for (auto _ : state) {
        RoviroPopsPage page(host.controller, host.defaults);
        page.ensurePolished();
        benchmark::DoNotOptimize(page.refreshes());
    }
}
BENCHMARK(BM_PopPageBuilt)->Unit(benchmark::kMillisecond);

void BM_PopPageAfterOnePublication(benchmark::State& state) {
    OffscreenApplication offscreen;
    bench::BenchController host;
    // With the Korvath group open, the most the page redraws (stored apart from the controller's
    // defaults, whose observer would need a main executor).
    UserDefaults pageDefaults;
    (void)pageDefaults.set(RoviroPopsPage::korvathExpandedKey, true);
    RoviroPopsPage page(host.controller, pageDefaults);
    page.resize(760, 1400);
    page.show();
    QCoreApplication::processEvents();
    std::int64_t count = 0;
    for (auto _ : state) {
        host.controller->detectionCount.set(++count);
        QCoreApplication::processEvents();  // one refresh of the whole page
    }
    state.counters["refreshes"] = page.refreshes();
}
BENCHMARK(BM_PopPageAfterOnePublication)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace burlix
