#include "Burlix/ui/hiss/HissHistoryChart.h"

#include <algorithm>
#include <cmath>

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QVBoxLayout>

#include "Burlix/ui/Theme.h"
#include "Burlix/views/HissTelemetryText.h"

namespace burlix {
namespace {

namespace Text = HissTelemetryText;

QLabel* tierLabel(const QString& text, Theme::TextTier tier, Theme::FontStyle style) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setFont(Theme::font(style));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Theme::text(tier, palette));
    label->setPalette(palette);
    return label;
}

// A legend item: a 6-point dot in the series colour and its title.
QWidget* legend(Theme::Colour colour, const char* title) {
    auto* item = new QWidget;
    auto* line = new QHBoxLayout(item);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(5);
    auto* dot = new QLabel;
    QPixmap pixmap(12, 12);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::colour(colour));
    painter.drawEllipse(QRectF(0, 0, 12, 12));
    painter.end();
    pixmap.setDevicePixelRatio(2);
    dot->setPixmap(pixmap);
    line->addWidget(dot);
    line->addWidget(tierLabel(title, Theme::TextTier::secondary, Theme::FontStyle::caption2));
    return item;
}


// The width of a trace line, in points.
constexpr double traceWidth = 1.6;
// About how many segments go into one band of a trace (the fastest width measured). A few hundred
// steep segments in one stroke leave the rasteriser so many crossings per scan line that one line
// costs milliseconds; bands of a few segments cost a fifth of that.
constexpr double segmentsPerBand = 6;

// Strokes the polyline through `points` (x never falling) in `colour`, with round caps and joins,
// exactly as one stroke of the whole line would: in side-by-side bands whole device pixels wide,
// each clipped to its band and stroking only the segments that reach into it, so no pixel is
// painted twice. Strokes the whole line at once when the painter turns or scales the drawing.
void strokeTrace(QPainter& painter, const QPolygonF& points, const QColor& colour) {
    painter.setPen(QPen(colour, traceWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    const QTransform world = painter.worldTransform();
    if (world.type() > QTransform::TxTranslate || points.size() < 3) {
        QPainterPath path;
        path.addPolygon(points);
        painter.drawPath(path);
        return;
    }
    const double ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // Beyond this distance from a segment's ends nothing of its stroke is drawn.
    const double reach = traceWidth / 2 + 1;
    const QRectF bounds = points.boundingRect().adjusted(-reach, -reach, reach, reach);
    const double step = (points.back().x() - points.front().x()) / double(points.size() - 1);
    const int bandPixels = std::max(8, int(std::lround(segmentsPerBand * step * ratio)));
    // Band edges fall on whole device pixels, so the clips are exact.
    const auto logicalX = [&](long pixel) { return double(pixel) / ratio - world.dx(); };
    const long firstPixel = long(std::floor((bounds.left() + world.dx()) * ratio));
    const long endPixel = long(std::ceil((bounds.right() + world.dx()) * ratio));
    qsizetype first = 0;
    for (long pixel = firstPixel; pixel < endPixel; pixel += bandPixels) {
        const double left = logicalX(pixel), right = logicalX(pixel + bandPixels);
        // The segments from point `first` to point `last` are those that reach the band.
        while (first + 1 < points.size() - 1 && points[first + 1].x() + reach <= left) ++first;
        qsizetype last = first + 1;
        while (last + 1 < points.size() && points[last].x() - reach < right) ++last;
        painter.save();
        painter.setClipRect(QRectF(left, bounds.top(), right - left, bounds.height()), Qt::IntersectClip);
        painter.drawPolyline(points.constData() + first, int(last - first + 1));
        painter.restore();
    }
}

}  // namespace

HissHistoryPlot::HissHistoryPlot(QWidget* parent) : QWidget(parent) {
    setObjectName("korvathHissPlot");
    setAccessibleName("Recent hiss match, brightness, and proposed speed");
    setMinimumHeight(118);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setAccessibleDescription(QString::fromStdString(Text::spokenSummary(frames_)));
}

void HissHistoryPlot::setInputs(std::vector<HissDetectorFrame> frames, float threshold) {
    frames_ = std::move(frames);
    threshold_ = threshold;
    setAccessibleDescription(QString::fromStdString(Text::spokenSummary(frames_)));
    update();
}

void HissHistoryPlot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area = QRectF(rect());
    QColor fill = Theme::text(Theme::TextTier::quaternary, palette());
    fill.setAlphaF(fill.alphaF() * 0.55);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(area, 7, 7);
    painter.translate(8, 8);
    draw(painter, area.width() - 16, area.height() - 16, frames_, threshold_);
}

void HissHistoryPlot::draw(QPainter& painter, double width, double height, const std::vector<HissDetectorFrame>& frames,
                           float threshold) {
    if (width <= 0 || height <= 0) return;
    const std::size_t count = frames.size();
    const double step = count >= 2 ? width / double(count - 1) : width;
    const auto yOf = [height](double level) { return height * (1 - level); };

    // Grid.
    QColor grid = Theme::text(Theme::TextTier::secondary);
    grid.setAlphaF(0.14);
    painter.setPen(QPen(grid, 0.5));
    for (const double fraction : {0.25, 0.5, 0.75}) painter.drawLine(QPointF(0, height * fraction), QPointF(width, height * fraction));

    // Active regions: each run of active frames is one band (the frames' rectangles side by side),
    // filled once so that the translucent tint does not darken where neighbours meet.
    QColor tint = Theme::colour(Theme::Colour::cyan);
    tint.setAlphaF(0.07);
    for (std::size_t index = 0; index < count;) {
        if (!frames[index].isActive) {
            ++index;
            continue;
        }
        std::size_t end = index;
        while (end < count && frames[end].isActive) ++end;
        painter.fillRect(QRectF(double(index) * step - step / 2, 0, double(end - index) * step, height), tint);
        index = end;
    }

    // Threshold.
    QPen dashed(QColor(255, 255, 255, int(0.32 * 255)), 1, Qt::CustomDashLine, Qt::FlatCap, Qt::MiterJoin);
    dashed.setDashPattern({4, 4});
    painter.setPen(dashed);
    const double thresholdY = yOf(Text::matchLevel(threshold, threshold));
    painter.drawLine(QPointF(0, thresholdY), QPointF(width, thresholdY));

    if (count == 0) return;
    const auto line = [&](Theme::Colour colour, const auto& levelOf) {
        QPolygonF points;
        points.reserve(qsizetype(count));
        for (std::size_t index = 0; index < count; ++index) points.append({double(index) * step, yOf(levelOf(frames[index]))});
        QColor stroke = Theme::colour(colour);
        stroke.setAlphaF(0.9);
        strokeTrace(painter, points, stroke);
    };
    line(Theme::Colour::cyan, [threshold](const HissDetectorFrame& f) { return Text::matchLevel(f.matchScore, threshold); });
    line(Theme::Colour::purple, [](const HissDetectorFrame& f) { return Text::brightnessLevel(f.brightnessHz); });
    line(Theme::Colour::green, [](const HissDetectorFrame& f) { return Text::speedLevel(f.proposedSpeed); });
}

HissHistoryChart::HissHistoryChart(QWidget* parent) : QWidget(parent) {
    setObjectName("hissHistoryChart");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(7);

    auto* header = new QHBoxLayout;
    header->setSpacing(14);
    header->addWidget(tierLabel("Live control trace", Theme::TextTier::secondary, Theme::FontStyle::caption));
    header->addStretch(1);
    header->addWidget(legend(Theme::Colour::cyan, "Match"));
    header->addWidget(legend(Theme::Colour::purple, "Brightness"));
    header->addWidget(legend(Theme::Colour::green, "Speed"));
    column->addLayout(header);

    plot_ = new HissHistoryPlot;
    column->addWidget(plot_, 1);
    // The note while there is nothing to plot stands in the plot's middle, drawn over it.
    auto* over = new QVBoxLayout(plot_);
    over->setContentsMargins(0, 0, 0, 0);
    empty_ = tierLabel("Enable Hiss and make a soft ssss", Theme::TextTier::tertiary, Theme::FontStyle::caption);
    empty_->setObjectName("hissHistoryEmpty");
    empty_->setAlignment(Qt::AlignCenter);
    empty_->setAttribute(Qt::WA_TransparentForMouseEvents);
    over->addWidget(empty_, 0, Qt::AlignCenter);

    auto* footer = new QHBoxLayout;
    footer->addWidget(tierLabel("about 4 seconds ago", Theme::TextTier::tertiary, Theme::FontStyle::caption2));
    footer->addStretch(1);
    footer->addWidget(tierLabel("now", Theme::TextTier::tertiary, Theme::FontStyle::caption2));
    column->addLayout(footer);
}

void HissHistoryChart::setInputs(std::vector<HissDetectorFrame> frames, float threshold) {
    empty_->setVisible(frames.empty());
    plot_->setInputs(std::move(frames), threshold);
}

}  // namespace burlix
