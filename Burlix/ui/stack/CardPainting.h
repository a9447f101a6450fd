#pragma once
// The card face's plain values as Qt paints them, shared by the card and the pill.
#include <QColor>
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

}  // namespace burlix
