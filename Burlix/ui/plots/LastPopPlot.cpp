#include "Burlix/ui/plots/LastPopPlot.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/ui/PublishedAdapter.h"
#include "Burlix/ui/Theme.h"
#include "Burlix/ui/QtText.h"

namespace burlix {
namespace {

constexpr double canvasInset = 8;
constexpr double titleColumn = 13;  // the turned power title's column
constexpr double rowSpacing = 5;
constexpr double tickSpacing = 7;
constexpr double stackSpacing = 4;
constexpr double minimumPlotHeight = 118;


QColor withOpacity(QColor colour, double opacity) {
    colour.setAlphaF(float(opacity * colour.alphaF()));
    return colour;
}

// The parts of the canvas widget: the plot area and the places of its labels.
struct Layout {
    QRectF powerTitle, powerTicks, plotArea, distanceTicks, distanceTitle;
};

Layout layoutOf(const QRectF& bounds, const QFont& tickFont, const QFont& titleFont) {
    const QFontMetricsF ticks(tickFont);
    const QFontMetricsF titles(titleFont);
    const double tickWidth = ticks.horizontalAdvance(QStringLiteral("\u221230"));
    const double bottomHeight = ticks.height() + stackSpacing + titles.height() + stackSpacing;
    Layout layout;
    const double top = bounds.top();
    const double plotHeight = std::max(minimumPlotHeight, bounds.height() - bottomHeight);
    layout.powerTitle = QRectF(bounds.left(), top, titleColumn, plotHeight);
    const double ticksLeft = bounds.left() + titleColumn + rowSpacing;
    layout.powerTicks = QRectF(ticksLeft, top, tickWidth, plotHeight);
    const double plotLeft = ticksLeft + tickWidth + tickSpacing;
    layout.plotArea = QRectF(plotLeft, top, std::max(0.0, bounds.right() - plotLeft), plotHeight);
    layout.distanceTicks = QRectF(plotLeft, layout.plotArea.bottom() + stackSpacing, layout.plotArea.width(), ticks.height());
    layout.distanceTitle = QRectF(ticksLeft, layout.distanceTicks.bottom() + stackSpacing, bounds.right() - ticksLeft,
                                  titles.height());
    return layout;
}

}  // namespace

LastPopCanvas::LastPopCanvas(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("korvathPopPlot"));
    setAccessibleName(QStringLiteral("Recent Korvath pops"));
    setAccessibleDescription(qs(model_.accessibilityValue()));
    const QFontMetricsF ticks(Theme::font(Theme::FontStyle::caption2));
    setMinimumHeight(int(minimumPlotHeight + 2 * ticks.height() + 3 * stackSpacing));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void LastPopCanvas::setModel(LastPopPlotModel model) {
    model_ = std::move(model);
    setAccessibleDescription(qs(model_.accessibilityValue()));
    update();
}

QRectF LastPopCanvas::canvas() const {
    const QFont ticks = Theme::monospacedDigits(Theme::font(Theme::FontStyle::caption2));
    const Layout layout = layoutOf(QRectF(rect()), ticks, Theme::font(Theme::FontStyle::caption2));
    return layout.plotArea.adjusted(canvasInset, canvasInset, -canvasInset, -canvasInset);
}

void LastPopCanvas::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QPalette& colours = palette();
    const QFont tickFont = Theme::monospacedDigits(Theme::font(Theme::FontStyle::caption2));
    const QFont titleFont = Theme::font(Theme::FontStyle::caption2);
    const Layout layout = layoutOf(QRectF(rect()), tickFont, titleFont);

    // The axis titles and tick labels.
    painter.setFont(titleFont);
    painter.setPen(Theme::text(Theme::TextTier::secondary, colours));
    painter.save();
    painter.translate(layout.powerTitle.center());
    painter.rotate(-90);
    painter.drawText(QRectF(-layout.powerTitle.height() / 2, -layout.powerTitle.width() / 2, layout.powerTitle.height(),
                            layout.powerTitle.width()),
                     Qt::AlignCenter, QStringLiteral("Power (dBFS)"));
    painter.restore();
    painter.drawText(layout.distanceTitle, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Match distance"));
    painter.setFont(tickFont);
    painter.setPen(Theme::text(Theme::TextTier::tertiary, colours));
    painter.drawText(layout.powerTicks, Qt::AlignRight | Qt::AlignTop, QStringLiteral("\u221212"));
    painter.drawText(layout.powerTicks, Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("\u221221"));
    painter.drawText(layout.powerTicks, Qt::AlignRight | Qt::AlignBottom, QStringLiteral("\u221230"));
    painter.drawText(layout.distanceTicks, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("8.5"));
    painter.drawText(layout.distanceTicks, Qt::AlignHCenter | Qt::AlignVCenter, QStringLiteral("6.0"));
    painter.drawText(layout.distanceTicks, Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("3.5"));

    // The plot area's ground.
    painter.setPen(Qt::NoPen);
    painter.setBrush(withOpacity(Theme::text(Theme::TextTier::quaternary, colours), 0.55));
    painter.drawRoundedRect(layout.plotArea, 7, 7);

    // The canvas: grid, then trail and dots, in its own coordinates.
    const QRectF area = layout.plotArea.adjusted(canvasInset, canvasInset, -canvasInset, -canvasInset);
    const double width = area.width(), height = area.height();
    painter.save();
    painter.translate(area.topLeft());
    painter.setPen(QPen(withOpacity(Theme::text(Theme::TextTier::secondary, colours), 0.14), 0.5));
    for (const auto& line : LastPopPlotModel::grid(width, height)) {
        painter.drawLine(QPointF(line.from.x, line.from.y), QPointF(line.to.x, line.to.y));
    }
    const QColor cyan = Theme::colour(Theme::Colour::cyan, colours);
    const auto trail = model_.trail(width, height);
    if (!trail.empty()) {
        QPainterPath path(QPointF(trail.front().x, trail.front().y));
        for (std::size_t index = 1; index < trail.size(); ++index) path.lineTo(trail[index].x, trail[index].y);
        QPen line(withOpacity(cyan, 0.22), 1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        line.setMiterLimit(10);
        painter.setPen(line);
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(path);
    }
    for (const auto& dot : model_.dots(width, height)) {
        const QPointF centre(dot.centre.x, dot.centre.y);
        painter.setPen(Qt::NoPen);
        painter.setBrush(withOpacity(cyan, dot.opacity));
        painter.drawEllipse(centre, dot.radius, dot.radius);
        if (dot.isNewest) {
            painter.setPen(QPen(withOpacity(Qt::white, 0.82), 1.5));
            painter.setBrush(Qt::NoBrush);
            painter.drawEllipse(centre, dot.radius + 2, dot.radius + 2);
        }
    }
    painter.restore();

    if (model_.isEmpty()) {
        painter.setFont(Theme::font(Theme::FontStyle::caption));
        painter.setPen(Theme::text(Theme::TextTier::tertiary, colours));
        painter.drawText(layout.plotArea, Qt::AlignCenter, QStringLiteral("No Korvath pops yet"));
    }
}

LastPopPlot::LastPopPlot(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(7);
    auto* header = new QHBoxLayout();
    header->setSpacing(14);
    auto* title = new QLabel(QStringLiteral("Recent Korvath pops"), this);
    title->setFont(Theme::font(Theme::FontStyle::caption));
    QPalette secondary = title->palette();
    secondary.setColor(QPalette::WindowText, Theme::text(Theme::TextTier::secondary, secondary));
    title->setPalette(secondary);
    header->addWidget(title);
    header->addStretch(1);
    const QFont values = Theme::monospacedDigits(Theme::font(Theme::FontStyle::caption));
    power_ = new QLabel(this);
    power_->setObjectName(QStringLiteral("korvathPopPower"));
    power_->setFont(values);
    match_ = new QLabel(this);
    match_->setObjectName(QStringLiteral("korvathPopMatch"));
    match_->setFont(values);
    header->addWidget(power_);
    header->addWidget(match_);
    column->addLayout(header);
    canvas_ = new LastPopCanvas(this);
    column->addWidget(canvas_, 1);
    setSignals({});
}

void LastPopPlot::setSignals(std::vector<PopVisualizationSignal> pops) {
    LastPopPlotModel model(std::move(pops));
    power_->setText(qs(model.powerText()));
    match_->setText(qs(model.matchText()));
    canvas_->setModel(std::move(model));
}

LastPopPlot* LastPopPlot::forController(const std::shared_ptr<BurlixController>& controller, QWidget* parent) {
    auto* plot = new LastPopPlot(parent);
    const std::weak_ptr<BurlixController> weak = controller;
    auto* adapter = new PublishedAdapter(plot);
    adapter->watch(controller, controller->recentSignals);
    adapter->changed.subscribe([plot, weak] {
        if (const auto owner = weak.lock()) plot->setSignals(*owner->recentSignals);
    });
    plot->setSignals(*controller->recentSignals);
    return plot;
}

}  // namespace burlix
