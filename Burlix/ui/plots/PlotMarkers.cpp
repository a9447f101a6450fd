#include "Burlix/ui/plots/PlotMarkers.h"

#include <cmath>

#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPolygonF>

#include "Burlix/ui/Theme.h"

namespace burlix::PlotMarkers {
namespace {

QPainterPath glyphPath(const SoundPlotGlyph& glyph, const QRectF& square) {
    QPainterPath path;
    const SoundPlotGlyph::Path outline =
        glyph.path({square.x(), square.y(), square.width(), square.height()});
    for (const auto& polygon : outline.polygons) {
        QPolygonF corners;
        for (const PlotPoint& corner : polygon) corners << QPointF(corner.x, corner.y);
        path.addPolygon(corners);
        path.closeSubpath();
    }
    for (const auto& rounded : outline.roundedRects) {
        path.addRoundedRect(QRectF(rounded.rect.x, rounded.rect.y, rounded.rect.width, rounded.rect.height),
                            rounded.radius, rounded.radius);
    }
    return path;
}

}  // namespace

QColor colour(SoundPlotSymbol symbol, const QPalette& palette, double opacity) {
    const auto named = PlotSymbol::colour(symbol);
    QColor colour = named ? Theme::colour(*named, palette) : Theme::text(Theme::TextTier::primary, palette);
    colour.setAlphaF(float(std::clamp(opacity, 0.0, 1.0) * colour.alphaF()));
    return colour;
}

void paint(QPainter& painter, SoundPlotSymbol symbol, QPointF centre, double side, const QColor& colour) {
    const QRectF square(centre.x() - side / 2, centre.y() - side / 2, side, side);
    const double line = 1.5;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    QPen stroke(colour, line);
    stroke.setCapStyle(Qt::RoundCap);
    switch (PlotSymbol::marker(symbol)) {
        case PlotSymbol::Marker::filledCircle:
            painter.setPen(Qt::NoPen);
            painter.setBrush(colour);
            painter.drawEllipse(square);
            break;
        case PlotSymbol::Marker::circleOutline:
            painter.setPen(stroke);
            painter.setBrush(Qt::NoBrush);
            painter.drawEllipse(square.adjusted(line / 2, line / 2, -line / 2, -line / 2));
            break;
        case PlotSymbol::Marker::filledSquare:
            painter.setPen(Qt::NoPen);
            painter.setBrush(colour);
            painter.drawRect(square.adjusted(side * 0.1, side * 0.1, -side * 0.1, -side * 0.1));
            break;
        case PlotSymbol::Marker::squareOutline:
            painter.setPen(stroke);
            painter.setBrush(Qt::NoBrush);
            painter.drawRect(square.adjusted(side * 0.1 + line / 2, side * 0.1 + line / 2, -side * 0.1 - line / 2,
                                             -side * 0.1 - line / 2));
            break;
        case PlotSymbol::Marker::filledDiamond: {
            painter.setPen(Qt::NoPen);
            painter.setBrush(colour);
            const QPolygonF diamond{QPointF(centre.x(), square.top()), QPointF(square.right(), centre.y()),
                                    QPointF(centre.x(), square.bottom()), QPointF(square.left(), centre.y())};
            painter.drawPolygon(diamond);
            break;
        }
        case PlotSymbol::Marker::cross: {
            painter.setPen(stroke);
            const QRectF inner = square.adjusted(side * 0.18, side * 0.18, -side * 0.18, -side * 0.18);
            painter.drawLine(inner.topLeft(), inner.bottomRight());
            painter.drawLine(inner.topRight(), inner.bottomLeft());
            break;
        }
        case PlotSymbol::Marker::plus: {
            painter.setPen(stroke);
            const QRectF inner = square.adjusted(side * 0.1, side * 0.1, -side * 0.1, -side * 0.1);
            painter.drawLine(QPointF(centre.x(), inner.top()), QPointF(centre.x(), inner.bottom()));
            painter.drawLine(QPointF(inner.left(), centre.y()), QPointF(inner.right(), centre.y()));
            break;
        }
        case PlotSymbol::Marker::asterisk: {
            painter.setPen(stroke);
            const double reach = side * 0.42;
            for (int spoke = 0; spoke < 3; ++spoke) {
                const double angle = M_PI / 2 + spoke * M_PI / 3;
                const QPointF offset(std::cos(angle) * reach, std::sin(angle) * reach);
                painter.drawLine(centre - offset, centre + offset);
            }
            break;
        }
        case PlotSymbol::Marker::glyph:
            if (const auto glyph = PlotSymbol::glyph(symbol)) {
                painter.setPen(Qt::NoPen);
                painter.setBrush(colour);
                painter.drawPath(glyphPath(*glyph, square));
            }
            break;
    }
    painter.restore();
}

}  // namespace burlix::PlotMarkers
