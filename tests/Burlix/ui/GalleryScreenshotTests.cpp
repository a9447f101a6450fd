// A gallery of the window kit for people to look at (never asserted beyond being written):
// sliders, the cluck's threshold rows, a preference form, and every named colour in the light
// and the dark palette. The picture lands in build/<config>/screenshots.
#include <gtest/gtest.h>

#include <memory>

#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QStyle>
#include <QVBoxLayout>

#include "Burlix/ui/BurlixSection.h"
#include "Burlix/ui/BurlixSlider.h"
#include "Burlix/ui/PrefRow.h"
#include "Burlix/ui/SettingsRows.h"
#include "Burlix/ui/Theme.h"
#include "tests/Burlix/controller/DetectionFixture.h"
#include "support/Screenshot.h"

namespace burlix {
namespace gallery_screenshot_tests {
namespace {

// A strip of every named colour on the window colour of `palette`, with each name under it.
class Swatches final : public QWidget {
public:
    explicit Swatches(QPalette palette) : palette_(std::move(palette)) { setMinimumHeight(56); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), palette_.color(QPalette::Window));
        const auto colours = allNamedColours();
        const double width = double(this->width()) / double(colours.size());
        painter.setFont(Theme::font(Theme::FontStyle::caption2));
        for (std::size_t index = 0; index < colours.size(); ++index) {
            const QRectF cell(index * width + 4, 6, width - 8, 26);
            painter.setPen(Qt::NoPen);
            painter.setBrush(Theme::colour(colours[index], palette_));
            painter.drawRoundedRect(cell, 4, 4);
            painter.setPen(Theme::text(Theme::TextTier::secondary, palette_));
            painter.drawText(QRectF(cell.left(), 34, cell.width(), 16), Qt::AlignCenter,
                             QString::fromUtf8(rawValue(colours[index]).data()));
        }
    }

private:
    QPalette palette_;
};

class Gallery : public detectiontest::DetectionFixture {
protected:
    void SetUp() override {
        DetectionFixture::SetUp();
        qputenv("QT_QPA_PLATFORM", "offscreen");
        application = std::make_unique<QApplication>(argc, argv);
        test::useScreenshotLook();
    }
    void TearDown() override {
        application.reset();
        DetectionFixture::TearDown();
    }

    int argc = 1;
    char name[8] = "burlix";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> application;
};

TEST_F(Gallery, WindowKit) {
    build();
    double delay = 250;
    double level = 0.4;
    QWidget page;
    page.setAutoFillBackground(true);
    auto* column = new QVBoxLayout(&page);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(14);

    auto* sliders = new BurlixSection("Sliders");
    BurlixSlider::Options timing{"Repeat cooldown", "Shortest time between two actions.", {0, 1500}, 15.0, "ms",
                                 std::nullopt, "gallerySliderDelay", std::nullopt, ClosedRange{150, 800}, 250.0};
    sliders->addContent(new BurlixSlider(timing, DoubleBinding{[&] { return delay; }, [&](double v) { delay = v; }}));
    BurlixSlider::Options shown;
    shown.title = "Level";
    shown.range = {0, 1};
    shown.display = "40 %";
    shown.identifier = "gallerySliderLevel";
    sliders->addContent(new BurlixSlider(shown, DoubleBinding{[&] { return level; }, [&](double v) { level = v; }}));
    column->addWidget(sliders);

    column->addWidget(new SettingsSection("Thresholds", controller, RoviroSound::cluck, SettingDescriptor::Section::thresholds,
                                          new PrefNote("Rows drawn from the settings table for the cluck.")));

    auto* preferences = new BurlixSection("Preferences");
    auto* form = new QWidget;
    QGridLayout* grid = PrefRow::makeGrid(form);
    PrefRow::add(*grid, "Microphone:", {new QLabel("Built-in Audio Analog Stereo"), new PrefNote("Used while no other microphone is chosen.")});
    PrefRow::add(*grid, "", {new QCheckBox("Show catch-up cards"), new PrefNote("An empty title keeps the column.")});
    PrefRow::add(*grid, "A much longer title:", {new QCheckBox("Widens the title column")});
    preferences->addContent(form);
    column->addWidget(preferences);

    auto* colours = new BurlixSection("Colours, light and dark");
    colours->addContent(new Swatches(QApplication::style()->standardPalette()));
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(45, 45, 45));
    dark.setColor(QPalette::WindowText, QColor(235, 235, 235));
    colours->addContent(new Swatches(dark));
    column->addWidget(colours);
    column->addStretch(1);

    const auto written = test::saveScreenshot(page, QSize(640, 900));
    EXPECT_FALSE(written.empty());
}

}  // namespace
}  // namespace gallery_screenshot_tests
}  // namespace burlix
