// Speed of the model windows, offscreen: the model browser's refresh over 500 listed models
// (goal under 30 ms), the sidebar model menu's rebuild (under 10 ms), and reading who was right
// from the tags of 2,000 disagreement clips (under 500 ms).
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include <QApplication>
#include <nlohmann/json.hpp>

#include "Burlix/clips/FinderTags.h"
#include "Burlix/models/ShadowScoreboard.h"
#include "Burlix/ui/models/ModelBrowser.h"
#include "Burlix/ui/models/ModelPickerMenu.h"
#include "BurlixCore/library/ModelLibrary.h"
#include "Platform/Dispatch.h"
#include "Platform/Http.h"
#include "bench/BenchController.h"
#include "bench/BenchFolder.h"

namespace burlix {
namespace {

// A library whose stored catalogue lists `count` models, one a day back from 2040.
struct ListedLibrary {
    explicit ListedLibrary(int count) {
        MainActor::install(main);
        nlohmann::json catalog = nlohmann::json::array();
        for (int index = 0; index < count; ++index) {
            const int day = 1 + index % 28;
            const int month = 1 + (index / 28) % 12;
            catalog.push_back({{"name", "model-" + std::to_string(index)},
                               {"purpose", "A listed model"},
                               {"labels", {"silence", "pop", "hiss"}},
                               {"trained", fmt::format("{:04}-{:02}-{:02}T12:00:00Z", 2040 - index / 336, month, day)}});
        }
        std::filesystem::create_directories(folder.path / "Library");
        std::ofstream(folder.path / "Library" / "catalog.json") << catalog.dump();
        library = ModelLibrary::make(folder.path / "Library", folder.path / "Trained", "http://127.0.0.1:9/", session);
        main->runUntilIdle();
    }
    ~ListedLibrary() {
        library.reset();
        main->runUntilIdle();
        MainActor::install(nullptr);
    }
    bench::BenchFolder folder{"model-windows"};
    std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>();
    Http::Session session;
    std::shared_ptr<ModelLibrary> library;
};

struct Offscreen {
    Offscreen() { qputenv("QT_QPA_PLATFORM", "offscreen"); }
    int argc = 1;
    char name[13] = "burlix_bench";
    char* argv[2] = {name, nullptr};
};

void BM_ModelBrowserRefresh(benchmark::State& state) {
    Offscreen offscreen;
    QApplication application(offscreen.argc, offscreen.argv);
    ListedLibrary listed(static_cast<int>(state.range(0)));
    bench::BenchController host;
    ModelBrowser browser(host.controller, listed.library, nullptr, {});
    browser.resize(640, 360);
    browser.show();
    browser.select("model-3");
    QApplication::processEvents();
    for (auto _ : state) {
        browser.refresh();
        QApplication::processEvents();
    }
}
BENCHMARK(BM_ModelBrowserRefresh)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_ModelMenuRebuild(benchmark::State& state) {
    Offscreen offscreen;
    QApplication application(offscreen.argc, offscreen.argv);
    ListedLibrary listed(static_cast<int>(state.range(0)));
    bench::BenchController host;
    UserDefaults defaults;
    ModelPickerMenu menu(host.controller, listed.library, defaults, {});
    for (auto _ : state) menu.refresh();
}
BENCHMARK(BM_ModelMenuRebuild)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_VerdictsOfTaggedClips(benchmark::State& state) {
    bench::BenchFolder folder("shadow-verdicts");
    ShadowScoreboard board;
    for (int index = 0; index < state.range(0); ++index) {
        const auto clip = folder.path / fmt::format("clip-{}.flac", index);
        std::ofstream(clip) << "fLaC";
        (void)FinderTags::write({{index % 2 == 0 ? "Red" : "Green", index % 2 == 0 ? 6 : 2}}, clip);
        board.disagreements.push_back({index % 3 == 0 ? "pop" : "hiss",
                                       index % 2 == 0 ? ShadowPairing::Outcome::liveOnly : ShadowPairing::Outcome::shadowOnly,
                                       clip.string(), std::nullopt});
    }
    for (auto _ : state) benchmark::DoNotOptimize(board.verdicts());
}
BENCHMARK(BM_VerdictsOfTaggedClips)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace burlix
