#pragma once
// The card face's plain values as Qt paints them, shared by the card and the pill.
#include <algorithm>

#include <QColor>
#include <QPaintDevice>
#include <QPainter>
#include <QRectF>

#include "Burlix/review/CatchUpPlacement.h"
#include "Burlix/review/VerdictCardFace.h"

namespace burlix {

// `alpha` below 0 keeps the colour's own.
inline QColor qColor(VerdictCardFace::Colour colour, double alpha = -1) {
    return QColor::fromRgbF(float(colour.red), float(colour.green), float(colour.blue),
                            float(alpha < 0 ? colour.alpha : alpha));
}

inline QRectF qRect(const CatchUpPlacement::Rect& rect) { return {rect.x, rect.y, rect.width, rect.height}; }

// Runs `draw` once for each band of `area` no taller than `deviceRows` of the device's rows,
// with the painter clipped to the band (its state restored after each). Qt's raster engine hands
// every blend of 96 spans or more to its thread pool and waits for it: two thread switches per
// picture or shape, which on these small windows cost more than the blend. A band's blend stays
// on the painting thread, and each pixel is blended as it would be whole. A picture blends about
// a span a row; an antialiased shape's rows hold several, so its bands are lower.
template <class Draw>
void paintInBands(QPainter& painter, const QRect& area, Draw&& draw, int deviceRows = 40) {
    const double ratio = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0;
    const int rows = std::max(1, int(deviceRows / std::max(ratio, 1.0)));
    for (int top = area.top(); top <= area.bottom(); top += rows) {
        painter.save();
        painter.setClipRect(QRect(area.left(), top, area.width(), std::min(rows, area.bottom() + 1 - top)), Qt::IntersectClip);
        draw();
        painter.restore();
    }
}

// The rows of an antialiased shape's band.
inline constexpr int shapeBandRows = 12;

}  // namespace burlix
