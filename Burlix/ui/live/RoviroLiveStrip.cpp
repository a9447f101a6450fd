#include "Burlix/ui/live/RoviroLiveStrip.h"

#include <algorithm>
#include <cmath>

#include <QPainter>
#include <QPainterPath>

#include "Burlix/ui/Theme.h"

namespace burlix {
namespace {

QColor withAlpha(QColor colour, double alpha) {
    colour.setAlphaF(float(colour.alphaF() * alpha));
    return colour;
}

QRectF qRect(const LiveRect& rect) { return QRectF(rect.x, rect.y, rect.width, rect.height); }

// All rectangles of a group filled in one call, so the cost of a lane does not grow with its
// fills. Bars are drawn without antialiasing, on the rasteriser's fast path for rectangles, with
// their edges on whole points: the half point by which a bar overlaps the next (which only hides
// seams between antialiased edges) is left out, so that translucent bars never overlap.
void fillAll(QPainter& painter, const std::vector<LiveRect>& rects, const QColor& colour) {
    if (rects.empty()) return;
    QList<QRectF> shapes;
    shapes.reserve(qsizetype(rects.size()));
    for (const LiveRect& rect : rects) {
        const double left = std::round(rect.x);
        const double right = std::max(std::round(rect.x + rect.width - 0.5), left + 1);
        const double top = std::round(rect.y);
        const double bottom = std::round(rect.y + rect.height);
        shapes.push_back(QRectF(left, top, right - left, bottom - top));
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawRects(shapes.data(), int(shapes.size()));
}

void fillRounded(QPainter& painter, const std::vector<LiveRect>& rects, const QColor& colour, double radius) {
    if (rects.empty()) return;
    QPainterPath path;
    for (const LiveRect& rect : rects) path.addRoundedRect(qRect(rect), radius, radius);
    painter.fillPath(path, colour);
}

}  // namespace

RoviroLiveStrip::RoviroLiveStrip(QWidget* parent) : QWidget(parent) {
    setObjectName("liveStrip");
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    setMinimumWidth(120);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void RoviroLiveStrip::setContent(std::weak_ptr<const RoviroLiveState> state, std::vector<RoviroLiveLane> lanes, double now,
                                 double opacity, std::vector<QString> captions) {
    state_ = std::move(state);
    lanes_ = std::move(lanes);
    captions_ = std::move(captions);
    now_ = now;
    opacity_ = opacity;
    update();
}

void RoviroLiveStrip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    render(painter, QSizeF(size()));
}

void RoviroLiveStrip::render(QPainter& painter, QSizeF size) const {
    const auto state = state_.lock();
    if (!state || lanes_.empty()) return;
    const LiveStripGeometry geometry = LiveStripGeometry::of(*state, lanes_, now_, size.width(), size.height());
    const QPalette& colours = palette();
    const QColor secondary = Theme::text(Theme::TextTier::secondary, colours);
    const QColor baseline = withAlpha(secondary, 0.18);
    const QColor idle = withAlpha(secondary, 0.35);
    const QColor match = Theme::colour(Theme::Colour::green, colours);
    const QColor shadowMatch = withAlpha(Theme::colour(Theme::Colour::purple, colours), 0.6);
    const QColor threshold = withAlpha(Theme::colour(Theme::Colour::orange, colours), 0.45);
    const QColor recognized = Theme::colour(Theme::Colour::green, colours);
    const QColor blocked = Theme::colour(Theme::Colour::orange, colours);
    const QColor silero = withAlpha(Theme::colour(Theme::Colour::blue, colours), 0.55);
    const QColor ring = withAlpha(Qt::white, 0.9);

    painter.save();
    painter.setOpacity(opacity_);
    QPen dashed(threshold, 1);
    dashed.setDashPattern({2, 3});
    const QFont captionFont = Theme::font(Theme::FontStyle::caption2);
    const QColor captionColour = Theme::text(Theme::TextTier::tertiary, colours);
    for (std::size_t index = 0; index < geometry.lanes.size(); ++index) {
        const LiveStripGeometry::Lane& lane = geometry.lanes[index];
        if (index < captions_.size() && !captions_[index].isEmpty()) {
            painter.setFont(captionFont);
            painter.setPen(captionColour);
            painter.drawText(qRect(lane.plot).adjusted(4, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, captions_[index]);
        }
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.fillRect(qRect(lane.baseline), baseline);
        fillAll(painter, lane.idleBars, idle);
        fillAll(painter, lane.matchBars, lane.lane.kind == RoviroLiveLane::Kind::shadow ? shadowMatch : match);
        painter.setRenderHint(QPainter::Antialiasing, true);
        fillRounded(painter, lane.sileroStretches, silero, LiveStripGeometry::sileroCornerRadius);
        if (lane.thresholdY) {
            painter.setPen(dashed);
            painter.drawLine(QPointF(0, *lane.thresholdY), QPointF(geometry.width, *lane.thresholdY));
        }
        for (const LiveStripGeometry::Marker& marker : lane.markers) {
            const double r = LiveStripGeometry::markerDiameter / 2;
            const QPointF centre(marker.x, marker.centreY);
            if (marker.outcome == RoviroLiveDetection::Outcome::blocked) {
                painter.setPen(QPen(blocked, 1.5));
                painter.setBrush(Qt::NoBrush);
                painter.drawEllipse(centre, r, r);
                const double s = LiveStripGeometry::slashHalf;
                // Rising to the right: y grows downwards here.
                painter.drawLine(QPointF(marker.x - s, marker.centreY + s), QPointF(marker.x + s, marker.centreY - s));
            } else {
                painter.setPen(QPen(ring, 1));
                painter.setBrush(recognized);
                painter.drawEllipse(centre, r, r);
            }
        }
    }
    painter.restore();
}

}  // namespace burlix
