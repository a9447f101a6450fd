// Speed of the main window's tab switch: from a sidebar press to the new page built and laid
// out, offscreen, alternating between two tabs (goal under 50 ms). The pages are the factory's
// "not built yet" lines until their views land.
#include <benchmark/benchmark.h>

#include <memory>

#include <QAbstractButton>
#include <QApplication>
#include <QMainWindow>

#include "Burlix/app/AppUpdater.h"
#include "Burlix/ui/main/ContentView.h"
#include "Burlix/ui/main/MainWindowPages.h"
#include "bench/BenchController.h"

namespace burlix {
namespace {

void BM_PressToPageShown(benchmark::State& state) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char name[] = "burlix_bench";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    bench::BenchController host;
    UserDefaults defaults;
    QMainWindow window;
    window.resize(740, 680);
    auto* content = new ContentView(host.controller, AppUpdater::shared(), defaults, MainWindowPages());
    window.setCentralWidget(content);
    window.show();
    QApplication::processEvents();
    auto* pop = window.findChild<QAbstractButton*>("roviroCategory_pop");
    auto* verdicts = window.findChild<QAbstractButton*>("verdictsCategory");
    bool toVerdicts = true;
    for (auto _ : state) {
        (toVerdicts ? verdicts : pop)->click();
        toVerdicts = !toVerdicts;
        // The page is built in the press; the turn lays it out, paints it and logs the timing.
        QApplication::processEvents();
    }
}
BENCHMARK(BM_PressToPageShown)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace burlix
