// The shared settings slider, offscreen: snapping, the exact-value field and its locale, the
// unusual-value mark, the help sentence and the scale under the slider.
#include "Burlix/ui/BurlixSlider.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QFont>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QPalette>

#include "Burlix/ui/CluckValueField.h"
#include "Burlix/ui/DoubleSlider.h"
#include "tests/support/Screenshot.h"

namespace burlix {
namespace burlix_slider_tests {
namespace {

class BurlixSliderTest : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        application = std::make_unique<QApplication>(argc, argv);
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }
    void TearDown() override {
        QLocale::setDefault(QLocale::c());
        application.reset();
    }

    // A slider over a value of the test's own, counting the writes.
    std::unique_ptr<BurlixSlider> make(BurlixSlider::Options options) {
        return std::make_unique<BurlixSlider>(std::move(options), DoubleBinding{[this] { return value; },
                                                                                [this](double given) {
                                                                                    value = given;
                                                                                    ++writes;
                                                                                }});
    }
    static BurlixSlider::Options power(std::optional<ClosedRange> entryRange) {
        BurlixSlider::Options options;
        options.title = "Power";
        options.range = {0, 1000};
        options.step = 5;
        options.identifier = "roviroGatePower";
        options.entryRange = entryRange;
        return options;
    }
    static void press(QWidget& widget, Qt::Key key) {
        QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(&widget, &event);
    }

    double value = 0;
    int writes = 0;
    int argc = 1;
    char name[8] = "burlix";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> application;
};

TEST_F(BurlixSliderTest, AMovementSnapsToTheStepWithinTheRange) {
    struct Row {
        ClosedRange range;
        std::optional<double> step;
        double movedTo;
        double written;
    };
    const std::vector<Row> rows{
        {{15, 300}, 15, 37, 30},
        {{15, 300}, 15, 38, 45},
        {{15, 300}, 15, 37.5, 45},  // a half step rounds away from the lower bound
        {{15, 300}, 15, 299, 300},
        {{0, 1}, std::nullopt, 0.123456, 0.123456},
        {{0, 1}, 0, 0.123456, 0.123456},
    };
    for (const Row& row : rows) {
        EXPECT_DOUBLE_EQ(BurlixSlider::snapped(row.movedTo, row.range, row.step), row.written) << row.movedTo;
    }

    BurlixSlider::Options options;
    options.title = "Block duration";
    options.range = {15, 300};
    options.step = 15;
    auto slider = make(options);
    slider->slider()->slide(37);
    EXPECT_EQ(value, 30);
    EXPECT_EQ(slider->field()->text(), "30");
    EXPECT_EQ(slider->slider()->doubleValue(), 30) << "the thumb sits on the stored value";
}

TEST_F(BurlixSliderTest, TheFieldTakesItsEntryRangeAndTheThumbWaitsAtTheEnd) {
    struct Row {
        const char* what;
        std::optional<ClosedRange> entryRange;
        double stored;
        const char* shown;
    };
    const std::vector<Row> rows{
        {"a wider entry range", ClosedRange{0, 32768}, 5000, "5,000"},
        {"the slider's range", std::nullopt, 1000, "1,000"},
    };
    for (const Row& row : rows) {
        value = 150;
        auto slider = make(power(row.entryRange));
        slider->field()->setText("5000");
        press(*slider->field(), Qt::Key_Return);
        EXPECT_EQ(value, row.stored) << row.what;
        EXPECT_EQ(slider->field()->text().toStdString(), row.shown) << row.what;
        EXPECT_EQ(slider->slider()->value(), slider->slider()->maximum()) << row.what;
    }
}

TEST_F(BurlixSliderTest, TheFieldWritesOnlyAFiniteNumberTheUserTyped) {
    value = 0.12345;
    auto slider = make(power(std::nullopt));
    CluckValueField& field = *slider->field();
    EXPECT_EQ(field.text(), "0.123");
    field.commit();  // leaving the field without an edit
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(value, 0.12345);

    for (const char* typed : {"abc", "inf", "nan", ""}) {
        field.setText(typed);
        press(field, Qt::Key_Return);
        EXPECT_EQ(writes, 0) << typed;
        EXPECT_EQ(field.text(), "0.123") << typed << ": the draft reverts";
    }

    // Another writer's change shows in the field; an edit in progress is not overwritten by a
    // refresh that changed nothing.
    value = 250;
    slider->refresh();
    EXPECT_EQ(field.text(), "250");
    field.setText("26");
    slider->refresh();
    EXPECT_EQ(field.text(), "26");
}

TEST_F(BurlixSliderTest, ClosingTheRowWhileTypingDropsTheDraft) {
    value = 150;
    auto slider = make(power(std::nullopt));
    slider->show();
    slider->activateWindow();
    slider->field()->setFocus();
    QApplication::processEvents();
    ASSERT_TRUE(slider->field()->hasFocus());
    slider->field()->setText("300");
    slider.reset();
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(value, 150);
}

// The pixels of `image` drawn in the text's colour (red, or the unusual value's orange, over
// white), cropped to where they are: a mask of the text as drawn, wherever it stands.
QImage inkOf(const QImage& drawn) {
    const QImage image = drawn.convertToFormat(QImage::Format_RGB32);
    QRect box;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (pixel.red() - pixel.blue() > 60) box |= QRect(x, y, 1, 1);
        }
    QImage ink(box.size(), QImage::Format_Grayscale8);
    for (int y = 0; y < box.height(); ++y)
        for (int x = 0; x < box.width(); ++x) {
            const QColor pixel = image.pixelColor(box.x() + x, box.y() + y);
            ink.scanLine(y)[x] = pixel.red() - pixel.blue() > 60 ? 255 : 0;
        }
    return ink;
}

// A value a click on a plot sets shows whole in its field, in the field's own row, at the
// screenshots' font and at the larger or other fonts a user may have: the text is drawn as it is
// in a field with room to spare. The field kept the width of the value before, its first digit
// cut ("2,059.604" showed as ",059.604").
TEST_F(BurlixSliderTest, AValueAPlotClickSetsShowsWholeInItsField) {
    test::useScreenshotLook();
    QPalette palette = QApplication::palette();
    palette.setColor(QPalette::Base, Qt::white);
    palette.setColor(QPalette::Text, Qt::red);
    QApplication::setPalette(palette);
    struct Look {
        const char* family;
        int points;
    };
    for (const Look look : {Look{"DejaVu Sans", 10}, Look{"DejaVu Sans", 15}, Look{"DejaVu Serif", 22},
                            Look{"Nimbus Sans", 13}, Look{"DejaVu Sans Mono", 11}}) {
        QApplication::setFont(QFont(look.family, look.points));
        value = 1;
        auto slider = make(power(ClosedRange{0, 100'000}));
        slider->show();
        QApplication::processEvents();
        CluckValueField& field = *slider->field();
        for (const double shown : {2059.604, 36044.797, 98.74, 7.0, 100'000.0}) {
            value = shown;
            slider->refresh();
            QApplication::processEvents();
            SCOPED_TRACE(std::string(look.family) + " " + std::to_string(look.points) + " pt, " + field.text().toStdString());
            EXPECT_EQ(field.width(), field.sizeHint().width()) << "the field takes the width it asks for";
            CluckValueField roomy("Power", DoubleBinding{[shown] { return shown; }, [](double) {}}, {0, 100'000});
            roomy.setAlignment(field.alignment());
            roomy.setPalette(field.palette());
            roomy.resize(field.width() + 200, field.height());
            const QImage whole = inkOf(roomy.grab().toImage());
            ASSERT_FALSE(whole.isNull()) << "the text is drawn";
            const QImage drawn = inkOf(field.grab().toImage());
            EXPECT_EQ(drawn.size(), whole.size()) << "the text's extent";
            EXPECT_TRUE(drawn == whole) << "the text drawn as with room to spare";
        }
    }
}

TEST_F(BurlixSliderTest, TheFieldFormatsInTheUsersLocale) {
    struct Row {
        double number;
        const char* english;
        const char* german;
    };
    const std::vector<Row> rows{
        {2, "2", "2"},
        {0.5, "0.5", "0,5"},
        {2.34567, "2.346", "2,346"},
        {5000, "5,000", "5.000"},
        {-0.0001, "0", "0"},
    };
    for (const Row& row : rows) {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        EXPECT_EQ(CluckValueField::format(row.number).toStdString(), row.english) << row.number;
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        EXPECT_EQ(CluckValueField::format(row.number).toStdString(), row.german) << row.number;
    }

    // Typed in German: the comma is the decimal separator, the point groups.
    value = 0;
    auto slider = make(power(ClosedRange{0, 32768}));
    slider->field()->setText("1.234,5");
    slider->field()->commit();
    EXPECT_EQ(value, 1234.5);
    EXPECT_EQ(slider->field()->text(), "1.234,5");
}

TEST_F(BurlixSliderTest, AValueOutsideTheTypicalBandIsMarked) {
    struct Row {
        double value;
        bool unusual;
    };
    const std::vector<Row> rows{{84.996, false}, {84.99, true}, {99.004, false}, {99.006, true}, {90, false}};
    for (const Row& row : rows) {
        EXPECT_EQ(BurlixSlider::isUnusual(row.value, {50, 100}, ClosedRange{85, 99}), row.unusual) << row.value;
    }
    EXPECT_FALSE(BurlixSlider::isUnusual(1e9, {50, 100}, std::nullopt));

    BurlixSlider::Options options;
    options.title = "Confidence";
    options.range = {50, 100};
    options.typical = ClosedRange{85, 99};
    value = 60;
    auto slider = make(options);
    const QColor orange = slider->field()->palette().color(QPalette::Text);
    value = 90;
    slider->refresh();
    EXPECT_NE(slider->field()->palette().color(QPalette::Text), orange);
    EXPECT_EQ(orange, QColor(255, 149, 0));
}

TEST_F(BurlixSliderTest, TheHelpEndsWithTheTypicalRange) {
    struct Row {
        std::string help;
        std::string unit;
        std::optional<ClosedRange> typical;
        std::string full;
    };
    const std::vector<Row> rows{
        {"Lowest score.", "%", ClosedRange{85, 99}, "Lowest score. Typical: 85\u201399 %."},
        {"Lowest score.", "", ClosedRange{0.5, 1.5}, "Lowest score. Typical: 0.5\u20131.5 ."},
        {"", "ms", ClosedRange{30, 90}, "Typical: 30\u201390 ms."},
        {"Lowest score.", "%", std::nullopt, "Lowest score."},
    };
    for (const Row& row : rows) EXPECT_EQ(BurlixSlider::fullHelp(row.help, row.unit, row.typical), row.full);

    BurlixSlider::Options options;
    options.title = "Block duration";
    options.help = "How long.";
    options.unit = "ms";
    options.range = {0, 1500};
    options.typical = ClosedRange{200, 600};
    auto slider = make(options);
    EXPECT_EQ(slider->help(), "How long. Typical: 200\u2013600 ms.");
    slider->setHelp("Longer.");
    EXPECT_EQ(slider->help(), "Longer. Typical: 200\u2013600 ms.");
}

TEST_F(BurlixSliderTest, TheScaleDrawsTheBandAndTicksWithinTheRange) {
    struct Row {
        const char* what;
        ClosedRange range;
        std::optional<ClosedRange> typical;
        std::optional<double> ticks;
        std::optional<QRectF> band;
        std::vector<double> tickLefts;
    };
    // A 220 × 20 area: the track runs from x = 10 to x = 210; the band's top is at y = 17.
    const std::vector<Row> rows{
        {"nothing", {0, 1000}, std::nullopt, std::nullopt, std::nullopt, {}},
        {"ticks of 100", {0, 1000}, std::nullopt, 100, std::nullopt,
         {9.5, 29.5, 49.5, 69.5, 89.5, 109.5, 129.5, 149.5, 169.5, 189.5, 209.5}},
        {"ticks from the first multiple", {15, 1500}, std::nullopt, 250, std::nullopt, {}},
        {"a band cut to the range", {0, 100}, ClosedRange{50, 150}, std::nullopt, QRectF(110, 17, 100, 3), {}},
        {"a band of one value", {0, 100}, ClosedRange{50, 50}, std::nullopt, QRectF(110, 17, 2, 3), {}},
    };
    for (const Row& row : rows) {
        const auto drawing = BurlixSlider::scale(220, 20, row.range, row.typical, row.ticks);
        EXPECT_EQ(drawing.band, row.band) << row.what;
        if (row.tickLefts.empty()) continue;
        std::vector<double> lefts;
        for (const QRectF& tick : drawing.ticks) {
            lefts.push_back(tick.left());
            EXPECT_EQ(tick.size(), QSizeF(1, 5));
            EXPECT_EQ(tick.top(), 16);
        }
        EXPECT_EQ(lefts, row.tickLefts) << row.what;
    }
    const auto fromFirstMultiple = BurlixSlider::scale(220, 20, {15, 1500}, std::nullopt, 250).ticks;
    ASSERT_EQ(fromFirstMultiple.size(), 6u);  // 250 … 1500
    EXPECT_DOUBLE_EQ(fromFirstMultiple.front().center().x(), 10 + (250.0 - 15) / 1485 * 200);
    EXPECT_DOUBLE_EQ(fromFirstMultiple.back().center().x(), 210);
    EXPECT_EQ(BurlixSlider::scale(220, 20, {0, 1}, std::nullopt, 1e-12).ticks.size(), 10000u)
        << "a spacing too fine to see is bounded";
}

TEST_F(BurlixSliderTest, NamesAndTheReadOnlyValue) {
    BurlixSlider::Options named = power(std::nullopt);
    auto withIdentifier = make(named);
    EXPECT_EQ(withIdentifier->slider()->objectName(), "roviroGatePower");
    EXPECT_EQ(withIdentifier->slider()->accessibleName(), "Power");
    EXPECT_EQ(withIdentifier->field()->objectName(), "roviroGatePowerValue");
    EXPECT_EQ(withIdentifier->field()->accessibleName(), "Power, exact value");
    EXPECT_EQ(withIdentifier->titleLabel()->text(), "Power");
    EXPECT_EQ(withIdentifier->titleLabel()->width(), BurlixRow::titleWidth);

    named.identifier.reset();
    named.display = "0.99";
    auto shown = make(named);
    EXPECT_EQ(shown->slider()->objectName(), "Power");
    EXPECT_EQ(shown->field(), nullptr);
    ASSERT_NE(shown->displayLabel(), nullptr);
    EXPECT_EQ(shown->displayLabel()->objectName(), "PowerValue");
    EXPECT_EQ(shown->displayLabel()->text(), "0.99");
    EXPECT_EQ(shown->displayLabel()->textFormat(), Qt::PlainText);
    shown->setDisplay("0.999");
    EXPECT_EQ(shown->displayLabel()->text(), "0.999");
}

}  // namespace
}  // namespace burlix_slider_tests
}  // namespace burlix
