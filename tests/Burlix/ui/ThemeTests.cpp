// The shared look: every named colour stands out from the window in light and dark palettes,
// text tiers, font sizes, equal-width digits and drawn symbols where the desktop has none.
#include "Burlix/ui/Theme.h"

#include <gtest/gtest.h>

#include <memory>

#include <QApplication>
#include <QFontMetricsF>
#include <QPainter>
#include <QStyle>
#include <QStyleFactory>

namespace burlix {
namespace theme_tests {
namespace {

QPalette darkPalette() {
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(45, 45, 45));
    palette.setColor(QPalette::WindowText, QColor(235, 235, 235));
    return palette;
}

class ThemeTest : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        application = std::make_unique<QApplication>(argc, argv);
        QApplication::setStyle(QStyleFactory::create("Fusion"));
    }
    void TearDown() override { application.reset(); }

    int argc = 1;
    char name[8] = "burlix";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> application;
};

TEST_F(ThemeTest, EveryColourStandsOutFromLightAndDarkWindows) {
    const QPalette light = QApplication::style()->standardPalette();
    ASSERT_FALSE(Theme::isDark(light));
    ASSERT_TRUE(Theme::isDark(darkPalette()));
    // The window colours each palette may come with: the style's, plain white, and darker greys.
    const std::pair<QPalette, std::vector<QColor>> cases[] = {
        {light, {light.color(QPalette::Window), Qt::white, QColor(236, 236, 236)}},
        {darkPalette(), {QColor(45, 45, 45), QColor(30, 30, 30), QColor(53, 53, 53)}},
    };
    for (const auto& [palette, windows] : cases) {
        for (NamedColour colour : allNamedColours()) {
            for (const QColor& window : windows) {
                EXPECT_GE(Theme::contrast(Theme::colour(colour, palette), window), 3.0)
                    << rawValue(colour) << " on " << window.name().toStdString();
            }
        }
    }
    EXPECT_NEAR(Theme::contrast(Qt::black, Qt::white), 21.0, 1e-9);
    EXPECT_NEAR(Theme::contrast(Qt::white, Qt::white), 1.0, 1e-9);
}

TEST_F(ThemeTest, TextTiersFadeThePalettesTextColour) {
    const QPalette palette = darkPalette();
    const std::pair<Theme::TextTier, double> tiers[] = {{Theme::TextTier::primary, 1.0},
                                                         {Theme::TextTier::secondary, 0.55},
                                                         {Theme::TextTier::tertiary, 0.30},
                                                         {Theme::TextTier::quaternary, 0.18}};
    for (const auto& [tier, alpha] : tiers) {
        const QColor colour = Theme::text(tier, palette);
        EXPECT_NEAR(colour.alphaF(), alpha, 0.005);
        EXPECT_EQ(colour.rgb(), palette.color(QPalette::WindowText).rgb());
    }
}

TEST_F(ThemeTest, FontsGrowFromCaptionToTitleAndDigitsTakeEqualWidths) {
    using Style = Theme::FontStyle;
    double previous = 0;
    for (Style style : {Style::caption2, Style::caption, Style::callout, Style::headline, Style::title2}) {
        const double size = Theme::font(style).pointSizeF();
        EXPECT_GT(size, previous);
        previous = size;
    }
    EXPECT_GT(Theme::font(Style::headline).weight(), Theme::font(Style::callout).weight());

    const QFont digits = Theme::monospacedDigits(Theme::font(Style::callout));
    EXPECT_EQ(digits.pointSizeF(), Theme::font(Style::callout).pointSizeF());
    const QFontMetricsF metrics(digits);
    for (const char* digit : {"0", "1", "4", "7"}) EXPECT_EQ(metrics.horizontalAdvance(digit), metrics.horizontalAdvance("8"));
}

TEST_F(ThemeTest, ASymbolTheDesktopLacksIsDrawn) {
    int drawn = 0;
    const QIcon icon = Theme::symbol("burlix-no-such-symbol", [&](QPainter& painter, const QRectF& square) {
        ++drawn;
        painter.drawEllipse(square.adjusted(2, 2, -2, -2));
    });
    EXPECT_FALSE(icon.isNull());
    EXPECT_GT(drawn, 0);
    const QImage image = icon.pixmap(16, 16).toImage();
    EXPECT_GT(qAlpha(image.pixel(8, 2)), 0) << "the ring's top";
    EXPECT_EQ(qAlpha(image.pixel(8, 8)), 0) << "its middle stays clear";
}

}  // namespace
}  // namespace theme_tests
}  // namespace burlix
