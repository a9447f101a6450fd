// The warehouse quick toggles offscreen: the switches store and reload the harvest settings at
// once, the counts arrive from the worker and refresh every 5 s while shown, and a count that
// finishes after the strip was hidden or destroyed is dropped.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include <QApplication>
#include <QHelpEvent>
#include <QImage>
#include <QLabel>
#include <QToolButton>
#include <QToolTip>

#include "Burlix/ui/Theme.h"
#include "Burlix/ui/live/WarehouseQuickToggles.h"
#include "BurlixCore/support/TestRun.h"
#include "Platform/Text.h"
#include "Platform/UserDefaults.h"
#include "tests/support/Screenshot.h"
#include "tests/support/TestSupport.h"

namespace burlix {
namespace warehouse_quick_toggles_tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class QuickToggles : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        application = std::make_unique<QApplication>(argc, argv);
        MainActor::install(main);
    }
    void TearDown() override {
        toggles.reset();
        counting->runUntilIdle();
        main->runUntilIdle();
        MainActor::install(nullptr);
        application.reset();
    }

    WarehouseQuickToggles& make() {
        WarehouseQuickToggles::Options options;
        options.defaults = &defaults;
        options.clipsFolder = clips;
        options.counting = counting;
        options.now = [this] { return now; };
        options.creationDate = [this](const fs::path&) -> std::optional<Clock::Date> { return now - 2min; };
        toggles = std::make_unique<WarehouseQuickToggles>(options);
        return *toggles;
    }
    void addSample(ClipHarvest kind, const std::string& name) {
        const fs::path folder = clips.parent_path() / "Roviro Warehouse" / text::dayString(now) /
                                (kind == ClipHarvest::speech ? "Speech Samples" : "Background");
        fs::create_directories(folder);
        test::writeFile(folder / name, "fLaC");
    }
    // Lets the worker count, then hands its result to the main actor.
    void finishCounting() {
        counting->runUntilIdle();
        main->runUntilIdle();
    }
    std::string countText(ClipHarvest kind) const { return toggles->countLabel(kind)->text().toStdString(); }
    std::string countHelp(ClipHarvest kind) const { return toggles->countLabel(kind)->toolTip().toStdString(); }

    int argc = 1;
    char name[8] = "burlix";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> application;
    std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>();
    std::shared_ptr<ManualExecutor> counting = std::make_shared<ManualExecutor>();
    UserDefaults defaults;
    fs::path clips = TestRun::documents() / "Roviro Clips";
    Clock::Date now = std::chrono::system_clock::now();
    std::unique_ptr<WarehouseQuickToggles> toggles;
};

TEST_F(QuickToggles, CountsArriveWhileShownAndRefreshEveryFiveSeconds) {
    WarehouseQuickToggles& strip = make();
    EXPECT_EQ(strip.toggle(ClipHarvest::background)->text(), "Record loud sounds");
    EXPECT_EQ(strip.toggle(ClipHarvest::speech)->text(), "Record speech");
    EXPECT_EQ(countText(ClipHarvest::background), "0");
    EXPECT_EQ(countHelp(ClipHarvest::background), "None today");
    EXPECT_EQ(counting->pendingCount(), 0u) << "nothing counts before the strip is shown";

    addSample(ClipHarvest::background, "one.flac");
    strip.setShown(true);
    finishCounting();
    EXPECT_EQ(countText(ClipHarvest::background), "1");
    EXPECT_TRUE(countHelp(ClipHarvest::background).starts_with("1 today \u00B7 1 in the last hour \u00B7 last "));
    EXPECT_EQ(countText(ClipHarvest::speech), "0");

    addSample(ClipHarvest::background, "two.flac");
    main->advance(4.9);
    EXPECT_EQ(counting->pendingCount(), 0u);
    main->advance(0.1);
    finishCounting();
    EXPECT_EQ(countText(ClipHarvest::background), "2");
}

TEST_F(QuickToggles, ACountFinishingAfterTheStripLeftIsDropped) {
    WarehouseQuickToggles& strip = make();
    addSample(ClipHarvest::speech, "s.flac");
    strip.setShown(true);
    strip.setShown(false);
    finishCounting();
    EXPECT_TRUE(strip.counts().empty());
    EXPECT_EQ(countText(ClipHarvest::speech), "0");
    EXPECT_EQ(main->pendingCount(), 0u) << "the refresh loop ended";

    // Back on screen: from empty counts, then the new pass's.
    strip.setShown(true);
    EXPECT_EQ(countText(ClipHarvest::speech), "0");
    finishCounting();
    EXPECT_EQ(countText(ClipHarvest::speech), "1");
    strip.setShown(false);
    EXPECT_EQ(countText(ClipHarvest::speech), "0");
    main->advance(10);
    EXPECT_EQ(counting->pendingCount(), 0u) << "hidden: no further pass";
}

TEST_F(QuickToggles, ACountFinishingAfterTheStripWasDestroyedTouchesNothing) {
    make().setShown(true);
    toggles.reset();
    // The pass runs and reports to a strip that is gone (AddressSanitizer would catch a use).
    finishCounting();
    EXPECT_EQ(main->pendingCount(), 0u);
}

TEST_F(QuickToggles, SwitchingStoresThePreferenceAndReloadsTheHarvestCacheAtOnce) {
    (void)defaults.set(Harvest::enabledKey(ClipHarvest::background), true);
    WarehouseQuickToggles& strip = make();
    EXPECT_TRUE(strip.toggle(ClipHarvest::background)->isChecked());
    EXPECT_FALSE(strip.toggle(ClipHarvest::speech)->isChecked());
    Harvest::reload(defaults);
    EXPECT_FALSE(Harvest::current(ClipHarvest::speech).enabled);

    strip.toggle(ClipHarvest::speech)->click();
    EXPECT_EQ(defaults.boolean("recordSpeechSamples"), true);
    EXPECT_TRUE(Harvest::current(ClipHarvest::speech).enabled) << "before any count";
    strip.toggle(ClipHarvest::background)->click();
    EXPECT_EQ(defaults.boolean("recordBackgroundSounds"), false);
    EXPECT_FALSE(Harvest::current(ClipHarvest::background).enabled);
}

// Each switch says on the pointer what it keeps and where, and one that is on looks pressed: its
// face is the selection colour, far from the face of one that is off.
TEST_F(QuickToggles, EachSwitchSaysWhatItKeepsAndLooksPressedWhileOn) {
    test::useScreenshotLook();
    (void)defaults.set(Harvest::enabledKey(ClipHarvest::background), true);
    WarehouseQuickToggles& strip = make();
    strip.resize(420, 40);
    strip.show();
    for (const auto& [kind, folder] : {std::pair{ClipHarvest::background, "Roviro Warehouse/<day>/Background"},
                                       std::pair{ClipHarvest::speech, "Roviro Warehouse/<day>/Speech Samples"}}) {
        QToolButton* button = strip.toggle(kind);
        SCOPED_TRACE(button->text().toStdString());
        EXPECT_NE(button->toolTip().toStdString().find(folder), std::string::npos) << button->toolTip().toStdString();
        const QPoint middle = button->rect().center();
        QHelpEvent hover(QEvent::ToolTip, middle, button->mapToGlobal(middle));
        QApplication::sendEvent(button, &hover);
        EXPECT_EQ(QToolTip::text(), button->toolTip()) << "the pointer shows no tip";
    }
    // The face just inside the border, above the text.
    const auto face = [](QToolButton* button) {
        const QImage image = button->grab().toImage();
        return image.pixelColor(image.width() / 2, 2);
    };
    QToolButton* on = strip.toggle(ClipHarvest::background);
    QToolButton* off = strip.toggle(ClipHarvest::speech);
    ASSERT_TRUE(on->isChecked());
    ASSERT_FALSE(off->isChecked());
    EXPECT_EQ(face(on), on->palette().color(QPalette::Highlight));
    EXPECT_GE(Theme::contrast(face(on), face(off)), 2.5) << "on and off look nearly alike";
    const QSize offHint = off->sizeHint();
    off->click();
    EXPECT_EQ(face(off), face(on)) << "switched on, it looks as the other one that is on";
    EXPECT_EQ(off->sizeHint(), offHint) << "pressing moves nothing";
    EXPECT_FALSE(test::saveScreenshot(strip, {420, 40}, "_BothOn").empty());
    on->click();
    EXPECT_FALSE(test::saveScreenshot(strip, {420, 40}, "_SpeechOn").empty());
}

}  // namespace
}  // namespace warehouse_quick_toggles_tests
}  // namespace burlix
