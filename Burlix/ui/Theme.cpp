#include "Burlix/ui/Theme.h"

#include <array>
#include <cmath>
#include <utility>

#include <QApplication>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPainter>
#include <QPen>
#include <QPixmap>
#include <QRectF>

namespace burlix::Theme {

namespace {

struct Entry {
    Colour colour;
    QRgb light;  // on a light window
    QRgb dark;   // on a dark window
};

// Darker variants on light windows and lighter ones on dark windows keep every colour at 3:1
// or more against the window it is drawn on.
constexpr std::array<Entry, 11> entries{{
    {Colour::green, qRgb(36, 138, 61), qRgb(48, 209, 88)},
    {Colour::teal, qRgb(0, 122, 135), qRgb(64, 200, 224)},
    {Colour::blue, qRgb(0, 100, 220), qRgb(64, 156, 255)},
    {Colour::purple, qRgb(137, 68, 171), qRgb(191, 90, 242)},
    {Colour::pink, qRgb(195, 36, 100), qRgb(255, 55, 125)},
    {Colour::gray, qRgb(110, 110, 115), qRgb(152, 152, 157)},
    {Colour::orange, qRgb(178, 80, 0), qRgb(255, 159, 10)},
    {Colour::red, qRgb(200, 30, 30), qRgb(255, 105, 97)},
    {Colour::yellow, qRgb(138, 105, 0), qRgb(255, 214, 10)},
    {Colour::cyan, qRgb(0, 118, 156), qRgb(100, 210, 255)},
    {Colour::accent, qRgb(0, 100, 220), qRgb(64, 156, 255)},
}};

const Entry& entryOf(Colour colour) {
    for (const Entry& entry : entries) {
        if (entry.colour == colour) return entry;
    }
    return entries.back();
}

double linear(double channel) {
    return channel <= 0.03928 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

double luminance(const QColor& colour) {
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
}

QPalette applicationPalette() { return qApp != nullptr ? QGuiApplication::palette() : QPalette(); }

}  // namespace

bool isDark(const QPalette& palette) { return palette.color(QPalette::Window).lightness() < 128; }

QColor colour(Colour colour, const QPalette& palette) {
    const Entry& entry = entryOf(colour);
    return QColor(isDark(palette) ? entry.dark : entry.light);
}

QColor colour(Colour colour) { return Theme::colour(colour, applicationPalette()); }

QColor text(TextTier tier, const QPalette& palette) {
    QColor colour = palette.color(QPalette::WindowText);
    switch (tier) {
        case TextTier::primary: colour.setAlphaF(1.0f); break;
        case TextTier::secondary: colour.setAlphaF(0.55f); break;
        case TextTier::tertiary: colour.setAlphaF(0.30f); break;
        case TextTier::quaternary: colour.setAlphaF(0.18f); break;
    }
    return colour;
}

QColor text(TextTier tier) { return text(tier, applicationPalette()); }

QFont font(FontStyle style) {
    QFont font = QApplication::font();
    switch (style) {
        case FontStyle::caption: font.setPointSizeF(10); break;
        case FontStyle::caption2: font.setPointSizeF(9); break;
        case FontStyle::callout: font.setPointSizeF(12); break;
        case FontStyle::headline:
            font.setPointSizeF(13);
            font.setWeight(QFont::DemiBold);
            break;
        case FontStyle::title2: font.setPointSizeF(17); break;
    }
    return font;
}

QFont monospacedDigits(const QFont& font) {
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (font.pointSizeF() > 0) fixed.setPointSizeF(font.pointSizeF());
    if (font.pixelSize() > 0) fixed.setPixelSize(font.pixelSize());
    fixed.setWeight(font.weight());
    return fixed;
}

QIcon symbol(std::string_view themeName, const std::function<void(QPainter&, const QRectF&)>& draw) {
    const QString name = QString::fromUtf8(themeName.data(), qsizetype(themeName.size()));
    if (QIcon::hasThemeIcon(name)) return QIcon::fromTheme(name);
    QIcon icon;
    for (int side : {16, 32}) {
        QPixmap pixmap(side, side);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(text(TextTier::primary), side / 12.0));
        painter.setBrush(Qt::NoBrush);
        draw(painter, QRectF(0, 0, side, side));
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

double contrast(const QColor& a, const QColor& b) {
    double lighter = luminance(a) + 0.05;
    double darker = luminance(b) + 0.05;
    if (lighter < darker) std::swap(lighter, darker);
    return lighter / darker;
}

}  // namespace burlix::Theme
