// The Clips page as a person sees it on a real X server (a private Xvfb): the default page, the
// harvests on with the live meter fed a minute of windows, a job running, and a preview's
// confirmation. The pictures are looked at, not asserted; the test checks only that each showed.
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include <QApplication>
#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>

#include "Burlix/ui/QtMainExecutor.h"
#include "Burlix/ui/SpeechPowerMeter.h"
#include "Burlix/ui/settings/BackfillButton.h"
#include "Burlix/ui/settings/ClipsSettingsPage.h"
#include "Burlix/settings/ControlPrefs.h"
#include "tests/Burlix/ui/WindowController.h"
#include "tests/Burlix/ui/settings/SettingsDoubles.h"
#include "tests/support/CountingPublications.h"
#include "support/XvfbDisplay.h"
#include "support/XvfbTools.h"
#include "support/Screenshot.h"

namespace burlix {
namespace clips_settings_page_on_display_tests {
namespace {

using Job = ClipBackfill::Job;

RoviroLiveFrame liveFrame(float power, float speech) {
    RoviroLiveFrame frame;
    frame.power = power;
    frame.probabilities.insert_or_assign(RoviroSound::speech, speech);
    return frame;
}

TEST(ClipsPageOnDisplay, Pictures) {
    test::XvfbDisplay display("700x1500x24");
    if (!display.started()) GTEST_SKIP() << display.problem();
    const test::QtOnDisplay qtHere(display);
    int argc = 1;
    char name[8] = "burlix";
    char* argv[2] = {name, nullptr};
    QApplication application(argc, argv);
    test::useScreenshotLook();
    auto executor = std::make_shared<QtMainExecutor>();
    MainActor::install(executor);
    test::WindowController parts;
    ControlPrefs::owners().defaults = [&parts] { return &parts.defaults; };
    test::SettingsDoubles doubles;
    test::TempDir clips{"clips-page-on-display"};
    doubles.clipsFolder = clips.path();

    // One job that waits for the test, and a preview that asks to be confirmed.
    std::promise<void> opened;
    std::shared_future<void> gate = opened.get_future().share();
    ClipBackfill::Work work;
    work.clips = [&clips] { return clips.path(); };
    work.retireOrange = [gate](const std::filesystem::path&, const ClipBackfill::Progress&, const ClipBackfill::ShouldStop&) {
        gate.wait();
        return OrangeRetirement::Result{3, {}};
    };
    work.dedupeDoubles = [](const std::filesystem::path&, const std::filesystem::path&, bool dryRun,
                            const std::optional<ClipBackfill::Report>&, const ClipBackfill::ShouldStop&) {
        ClipBackfill::Report report;
        report.id = "P";
        report.summary = "2 groups \u00B7 3 clips to retire";
        report.changes = 2;
        report.dryRun = dryRun;
        return report;
    };
    test::CountingPublications counters;
    auto runner = ClipBackfill::make(std::move(work), counters);
    SettingsEnvironment environment = doubles.environment(parts.defaults);
    environment.backfill = runner.get();

    const auto turn = [] {
        for (int i = 0; i < 4; ++i) QApplication::processEvents();
    };
    {
        ClipsSettingsPage page(parts.controller, environment);
        page.setGeometry(0, 0, 640, 1450);
        page.show();
        ASSERT_TRUE(test::waitUntilViewable(display, page.winId()));
        turn();
        EXPECT_FALSE(test::saveRootScreenshot(display.name(), "_Default").empty());

        // Both harvests on, the meter fed a minute of speech at 100…500 and room at 10…30.
        page.recordBackgroundBox()->click();
        page.recordSpeechBox()->click();
        ASSERT_TRUE(parts.defaults.set("recordBackgroundPower", 40.0));
        turn();
        ASSERT_TRUE(parts.controller->isHarvestMeterVisible);
        for (int index = 0; index < 600; ++index) {
            const bool speech = index % 2 == 0;
            const float power = speech ? 100.0f + float(index % 5) * 100 : 10.0f + float(index % 3) * 10;
            parts.controller->routeLiveFrame(liveFrame(power, speech ? 0.99f : 0.0f), 1000 + index * 0.1);
        }
        turn();
        EXPECT_TRUE(page.harvestMeter()->reading().level.has_value());
        EXPECT_FALSE(test::saveRootScreenshot(display.name(), "_HarvestsOn").empty());

        BackfillButton* orange = page.jobLine(Job::retireOrange);
        orange->button()->click();
        turn();
        EXPECT_EQ(orange->button()->text().toStdString(), "Stop");
        EXPECT_FALSE(test::saveRootScreenshot(display.name(), "_JobRunning").empty());
        opened.set_value();
        runner->join();
        turn();

        page.jobLine(Job::dedupeDoubles)->button()->click();
        runner->join();
        turn();
        ASSERT_NE(page.confirmation(), nullptr);
        ASSERT_TRUE(test::waitUntilViewable(display, page.confirmation()->winId()));
        turn();
        EXPECT_FALSE(test::saveRootScreenshot(display.name(), "_Confirmation").empty());
        page.confirmation()->button(QMessageBox::Cancel)->click();
        turn();
    }
    runner->shutdown();
    ControlPrefs::owners() = {};
    MainActor::install(nullptr);
}

}  // namespace
}  // namespace clips_settings_page_on_display_tests
}  // namespace burlix
