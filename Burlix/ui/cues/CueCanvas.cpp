#include "Burlix/ui/cues/CueCanvas.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include <QPainter>
#include <QPainterPath>
#include <QPen>

namespace burlix {

namespace {

constexpr int frameMilliseconds = 16;

QColor colourOf(const CueColour& colour, double opacity) {
    return QColor::fromRgbF(float(colour.red), float(colour.green), float(colour.blue),
                            float(std::clamp(colour.alpha * opacity, 0.0, 1.0)));
}

QPointF drawnAt(CuePoint point, double side) { return {point.x, side - point.y}; }

// The runs of an outline up to `fraction` of their whole length, in order (the rest not drawn).
QPainterPath runsOf(const std::vector<CuePolyline>& runs, double side, double fraction) {
    double total = 0;
    for (const CuePolyline& run : runs) {
        const std::size_t count = run.points.size();
        for (std::size_t i = 1; i < count + (run.closed ? 1 : 0); ++i) {
            const CuePoint a = run.points[i - 1], b = run.points[i % count];
            total += std::hypot(b.x - a.x, b.y - a.y);
        }
    }
    double left = fraction >= 1 ? std::numeric_limits<double>::infinity() : std::max(fraction, 0.0) * total;
    QPainterPath drawn;
    for (const CuePolyline& run : runs) {
        const std::size_t count = run.points.size();
        if (count == 0 || left <= 0) break;
        drawn.moveTo(drawnAt(run.points.front(), side));
        const std::size_t pieces = count - 1 + (run.closed ? 1 : 0);
        bool whole = true;
        for (std::size_t i = 1; i <= pieces; ++i) {
            const CuePoint a = run.points[i - 1], b = run.points[i % count];
            const double length = std::hypot(b.x - a.x, b.y - a.y);
            if (length > left) {
                const double part = left / length;
                drawn.lineTo(drawnAt({a.x + (b.x - a.x) * part, a.y + (b.y - a.y) * part}, side));
                left = 0;
                whole = false;
                break;
            }
            left -= length;
            if (!(run.closed && i == pieces)) drawn.lineTo(drawnAt(b, side));
        }
        if (run.closed && whole) drawn.closeSubpath();
    }
    return drawn;
}

// The scene's points have y up; the widget's go down.
QPainterPath outline(const CuePath& path, double side, double strokeEnd) {
    if (!path.polylines.empty()) return runsOf(path.polylines, side, strokeEnd);
    QPainterPath drawn;
    if (path.vertices.empty()) {
        drawn.addEllipse(QPointF(path.centre.x, side - path.centre.y), path.radius, path.radius);
        return drawn;
    }
    drawn.moveTo(path.vertices.front().x, side - path.vertices.front().y);
    for (std::size_t i = 1; i < path.vertices.size(); ++i) drawn.lineTo(path.vertices[i].x, side - path.vertices[i].y);
    drawn.closeSubpath();
    return drawn;
}

}  // namespace

CueCanvas::CueCanvas(CueScene scene) : OverlayPanel(Profile::movingCue), scene_(std::move(scene)) {
    const int side = int(std::ceil(scene_.side()));
    setFixedSize(side, side);
    frames_.setInterval(frameMilliseconds);
    frames_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&frames_, &QTimer::timeout, this, [this] { frame(); });
}

void CueCanvas::freezeAt(double seconds) {
    frozen_ = seconds;
    frames_.stop();
    update();
}

double CueCanvas::elapsed() const {
    if (frozen_) return *frozen_;
    return clock_.isValid() ? double(clock_.nsecsElapsed()) / 1e9 : 0.0;
}

void CueCanvas::showEvent(QShowEvent* event) {
    if (!clock_.isValid()) clock_.start();
    OverlayPanel::showEvent(event);
    if (!frozen_ && elapsed() < scene_.animationEnd()) frames_.start();
}

void CueCanvas::hideEvent(QHideEvent* event) {
    frames_.stop();
    OverlayPanel::hideEvent(event);
}

void CueCanvas::frame() {
    if (elapsed() >= scene_.animationEnd()) frames_.stop();
    repaint();
    reshape();
}

void CueCanvas::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(rect(), Qt::transparent);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    const double side = scene_.side();
    const QPointF centre(scene_.centre().x, side - scene_.centre().y);
    const std::vector<CueLayerSample> samples = scene_.sample(elapsed());
    for (std::size_t index = 0; index < samples.size(); ++index) {
        const CueLayer& layer = scene_.layers()[index];
        const CueLayerSample& now = samples[index];
        if (now.opacity <= 0) continue;
        painter.save();
        // Each layer moves, turns and scales about its pivot (the view's centre unless it has
        // one), its line and glow with it; turns are counterclockwise on screen.
        const QPointF pivot = layer.pivot ? drawnAt(*layer.pivot, side) : centre;
        painter.translate(pivot + QPointF(now.translationX, -now.translationY));
        painter.rotate(-now.rotation * 180 / std::numbers::pi);
        painter.scale(now.scale, now.scale);
        painter.translate(-pivot);
        const QPainterPath path = outline(layer.path, side, now.strokeEnd);
        if (layer.edgeWidth > 0) {
            painter.setPen(QPen(colourOf(layer.edgeColour, now.opacity), layer.edgeWidth, Qt::SolidLine, Qt::RoundCap,
                                Qt::RoundJoin));
            painter.setBrush(Qt::NoBrush);
            painter.drawPath(path);
        }
        // The glow: a few wider, fainter copies under the shape.
        for (double spread : {1.0, 0.6, 0.3}) {
            if (layer.shadowOpacity <= 0) break;
            const QColor glow = colourOf(layer.shadowColour, now.opacity * layer.shadowOpacity * 0.3);
            const double width = (layer.filled ? 0 : layer.lineWidth) + 2 * spread * layer.shadowRadius;
            painter.setPen(QPen(glow, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            painter.setBrush(layer.filled ? QBrush(glow) : QBrush(Qt::NoBrush));
            painter.drawPath(path);
        }
        if (layer.filled) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(colourOf(layer.colour, now.opacity));
        } else {
            QPen pen(colourOf(layer.colour, now.opacity), layer.lineWidth, Qt::SolidLine, Qt::RoundCap,
                     layer.miterJoins ? Qt::MiterJoin : Qt::RoundJoin);
            pen.setMiterLimit(2.5);
            painter.setPen(pen);
            painter.setBrush(Qt::NoBrush);
        }
        painter.drawPath(path);
        painter.restore();
    }
}

}  // namespace burlix
