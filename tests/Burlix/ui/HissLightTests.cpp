// The hiss light, offscreen: the fill rule, the bar's corner and its delayed going out, with the
// main actor on a manual executor so that the 0.1 s hide is driven by a fake clock.
#include "Burlix/ui/HissLight.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

namespace burlix {
namespace hiss_light_tests {
namespace {

class HissLightTest : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        application = std::make_unique<QApplication>(argc, argv);
        MainActor::install(main);
    }
    void TearDown() override {
        light.reset();
        MainActor::install(nullptr);
        application.reset();
    }

    int argc = 1;
    char name[8] = "burlix";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> application;
    std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>();
    std::unique_ptr<HissLight> light = std::make_unique<HissLight>();
};

TEST_F(HissLightTest, LevelsLightWholeStepsAndAnyPositiveLevelLightsOne) {
    struct Case {
        float level;
        int steps;
    };
    const Case cases[] = {{0.5f, 8}, {1.5f, 16}, {1.0f, 16}, {0.01f, 1}, {0.12f, 2}, {0.03125f, 1}, {0.09375f, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        EXPECT_EQ(HissLight::steps(c.level), c.steps);
    }
}

TEST_F(HissLightTest, ABarInTheCornerFilledFromTheLeft) {
    light->setEnabled(true);
    light->update(0.5f);
    QWidget* bar = light->window();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(light->shownSteps(), 8);

    const QRect visible = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(bar->geometry().left(), visible.left() + 28);
    EXPECT_EQ(visible.y() + visible.height() - (bar->geometry().y() + bar->geometry().height()), 10);
    EXPECT_EQ(bar->geometry().size(), QSize(60, 8));
    EXPECT_TRUE(bar->windowFlags() & Qt::WindowTransparentForInput) << "the pointer passes through";

    // Eight steps fill 30 of the 60 points: teal at 15, the dark track at 45.
    const QImage image = bar->grab().toImage();
    const double scale = bar->devicePixelRatioF();
    const QColor filled = image.pixelColor(int(15 * scale), int(4 * scale));
    const QColor empty = image.pixelColor(int(45 * scale), int(4 * scale));
    EXPECT_GT(filled.green(), 180);
    EXPECT_GT(filled.blue(), 160);
    EXPECT_LT(filled.red(), 90);
    EXPECT_LT(empty.green(), 90);
}

TEST_F(HissLightTest, GoesOutATenthOfASecondAfterTheFirstZero) {
    light->setEnabled(true);
    light->update(0);
    EXPECT_EQ(light->window(), nullptr) << "level 0 without a light does nothing";
    EXPECT_EQ(main->pendingCount(), 0u);

    light->update(0.5f);
    QWidget* bar = light->window();
    light->update(0);
    EXPECT_EQ(light->shownSteps(), 0) << "the bar stays, empty";
    main->advance(0.05);
    light->update(std::numeric_limits<float>::quiet_NaN());  // a second zero does not push the hide back
    EXPECT_NE(light->window(), nullptr);
    main->advance(0.051);
    EXPECT_EQ(light->window(), nullptr);
    EXPECT_EQ(light->shownSteps(), std::nullopt);

    light->update(1.0f);
    bar = light->window();
    light->update(0);
    main->advance(0.05);
    light->update(0.25f);
    main->advance(1.0);
    EXPECT_EQ(light->window(), bar) << "a positive level within 0.1 s keeps the same light on";
    EXPECT_EQ(light->shownSteps(), 4);
}

TEST_F(HissLightTest, WhileDisabledLevelsShowNothingAndHideRemovesAtOnce) {
    light->update(1.0f);
    EXPECT_EQ(light->window(), nullptr);

    light->setEnabled(true);
    light->update(1.0f);
    light->update(0);
    light->hide();
    EXPECT_EQ(light->window(), nullptr);
    EXPECT_EQ(main->pendingCount(), 0u) << "hiding forgets the pending hide";
    light->update(0.5f);
    EXPECT_NE(light->window(), nullptr);
}

}  // namespace
}  // namespace hiss_light_tests
}  // namespace burlix
