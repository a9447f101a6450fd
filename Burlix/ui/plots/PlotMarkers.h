#pragma once
// PlotMarkers: how the recognition plot and its legend draw one outcome's marker, so that the
// chart and the legend show the same shapes.
//
// Main thread only (painting).
#include <QColor>
#include <QPointF>

#include "Burlix/views/SoundPlotSymbol.h"

class QPainter;
class QPalette;

namespace burlix::PlotMarkers {

// The symbol's colour in `palette` at `opacity`; the foreground colour for `multiple`.
QColor colour(SoundPlotSymbol symbol, const QPalette& palette, double opacity = 1.0);
// Draws the symbol's marker filling a square of `side` points centred on `centre`; outlines
// are stroked 1.5 points wide inside the square.
void paint(QPainter& painter, SoundPlotSymbol symbol, QPointF centre, double side, const QColor& colour);

}  // namespace burlix::PlotMarkers
