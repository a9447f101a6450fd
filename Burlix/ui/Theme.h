#pragma once
// Theme: the few named colours, text tiers, fonts and symbols every page and overlay draws with,
// so that one look holds across the program. Each named colour has a light and a dark variant,
// chosen by the palette's window colour, and stands out from that window by a contrast of at
// least 3:1. Text tiers are the palette's text colour at 100, 55, 30 and 18 % opacity.
//
// Main thread only (fonts and icons need the application).
#include <functional>
#include <span>
#include <string_view>

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPalette>

#include "Burlix/views/NamedColour.h"

class QPainter;
class QRectF;

namespace burlix::Theme {

using Colour = NamedColour;

// Whether the palette's window is dark (its lightness below the middle).
bool isDark(const QPalette& palette);
// The colour's variant for the palette's window.
QColor colour(Colour colour, const QPalette& palette);
QColor colour(Colour colour);  // for the application's palette

enum class TextTier { primary, secondary, tertiary, quaternary };
QColor text(TextTier tier, const QPalette& palette);
QColor text(TextTier tier);

enum class FontStyle { caption, caption2, callout, headline, title2 };
// The application's font at the style's size (points) and weight.
QFont font(FontStyle style);
// `font` drawn from the fixed-pitch family at the same size and weight, so that numbers that
// change in place do not jitter (equal-width digits).
QFont monospacedDigits(const QFont& font);

// The icon theme's symbol `themeName` when the desktop has one; otherwise `draw` paints it (in
// the palette's text colour, into the given square).
QIcon symbol(std::string_view themeName, const std::function<void(QPainter&, const QRectF&)>& draw);

// The contrast ratio of two opaque colours, 1 to 21, as accessibility guidelines count it.
double contrast(const QColor& a, const QColor& b);

}  // namespace burlix::Theme
