#include "Burlix/ui/plots/CluckRecognitionPlot.h"

#include <algorithm>
#include <cmath>

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "Burlix/ui/FlowLayout.h"
#include "Burlix/ui/Theme.h"
#include "Burlix/ui/plots/PlotMarkers.h"
#include "Burlix/ui/QtText.h"
#include "Platform/InputActivity.h"

namespace burlix {
namespace {

constexpr double legendColumnWidth = 116;  // points, at least, per legend column
constexpr double tickLength = 4;


PlotRect plotRect(const QRectF& rect) { return {rect.x(), rect.y(), rect.width(), rect.height()}; }

// The chart's margins around the plot area: the power axis's title and labels on the leading
// side, the confidence axis's labels and title below.
struct ChartFrame {
    QRectF plotArea;
    std::vector<double> confidenceMarks, powerMarks;
    std::vector<QString> confidenceLabels, powerLabels;
};

ChartFrame frameOf(const RecognitionPlotModel& model, const QRectF& bounds, const QFont& font) {
    ChartFrame frame;
    const QFontMetricsF metrics(font);
    const PlotDomain powerDomain = model.powerDomain();
    frame.confidenceMarks = RecognitionPlotModel::axisMarks(model.confidenceDomain(), RecognitionPlotModel::confidenceMarkAim);
    frame.powerMarks = RecognitionPlotModel::axisMarks(powerDomain, RecognitionPlotModel::powerMarkAim);
    const double spacing = frame.powerMarks.size() > 1 ? frame.powerMarks[1] - frame.powerMarks[0] : 1;
    double labelWidth = 0;
    for (double mark : frame.powerMarks) {
        frame.powerLabels.push_back(qs(RecognitionPlotModel::powerMarkText(mark, spacing)));
        labelWidth = std::max(labelWidth, metrics.horizontalAdvance(frame.powerLabels.back()));
    }
    for (double mark : frame.confidenceMarks) frame.confidenceLabels.push_back(qs(RecognitionPlotModel::confidenceMarkText(mark)));
    const double titleSize = metrics.height() + 4;
    const double left = bounds.left() + titleSize + labelWidth + tickLength + 2;
    const double top = bounds.top() + metrics.height() / 2;
    const double right = bounds.right() - 4;
    const double bottom = bounds.bottom() - (tickLength + metrics.height() + 2 + titleSize);
    frame.plotArea = QRectF(QPointF(left, top), QPointF(std::max(left, right), std::max(top, bottom)));
    return frame;
}

// A legend entry: the outcome's marker, full colour, in an 11-point square, and its title.
class MarkerIcon final : public QWidget {
public:
    MarkerIcon(SoundPlotSymbol symbol, QWidget* parent) : QWidget(parent), symbol_(symbol) { setFixedSize(11, 11); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        PlotMarkers::paint(painter, symbol_, QPointF(5.5, 5.5), 9, PlotMarkers::colour(symbol_, palette()));
    }

private:
    SoundPlotSymbol symbol_;
};

QWidget* legendEntry(SoundPlotSymbol symbol, const QString& title, QLabel** titleLabel, QWidget* parent) {
    auto* entry = new QWidget(parent);
    entry->setObjectName(QStringLiteral("soundPlotLegend_") + qs(std::string(PlotSymbol::rawValue(symbol))));
    entry->setAccessibleName(title);
    auto* row = new QHBoxLayout(entry);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    row->addWidget(new MarkerIcon(symbol, entry));
    auto* label = new QLabel(title, entry);
    label->setTextFormat(Qt::PlainText);
    row->addWidget(label);
    row->addStretch(1);
    if (titleLabel != nullptr) *titleLabel = label;
    return entry;
}

QLabel* captionLabel(QWidget* parent, Theme::FontStyle style = Theme::FontStyle::caption) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(Theme::font(style));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Theme::text(Theme::TextTier::secondary, palette));
    label->setPalette(palette);
    return label;
}

}  // namespace

// --- the chart ---

RecognitionChart::RecognitionChart(RecognitionPlotModel& model, std::function<void()> hovered,
                                   std::function<void(RecognitionPlotModel::Thresholds)> clicked, QWidget* parent)
    : QWidget(parent), model_(model), hovered_(std::move(hovered)), clicked_(std::move(clicked)) {
    setMouseTracking(true);
    setFont(Theme::font(Theme::FontStyle::caption2));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

QRectF RecognitionChart::plotArea() const { return frameOf(model_, QRectF(rect()), font()).plotArea; }

std::optional<QPointF> RecognitionChart::markerCentre(const CluckRecognition& sample) const {
    const QRectF area = plotArea();
    const auto placed = model_.scales(area.width(), area.height()).position(sample);
    if (!placed) return std::nullopt;
    return QPointF(area.left() + placed->x, area.top() + placed->y);
}

void RecognitionChart::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const ChartFrame frame = frameOf(model_, QRectF(rect()), font());
    const QRectF area = frame.plotArea;
    const RecognitionPlotScales scales = model_.scales(area.width(), area.height());
    const QPalette& colours = palette();
    const QColor gridColour = Theme::text(Theme::TextTier::quaternary, colours);
    const QColor labelColour = Theme::text(Theme::TextTier::secondary, colours);
    const QFontMetricsF metrics(font());

    // Grid, ticks and labels of both axes.
    painter.setPen(QPen(gridColour, 0.5));
    painter.drawRect(area);
    for (std::size_t index = 0; index < frame.confidenceMarks.size(); ++index) {
        const auto placed = scales.position(frame.confidenceMarks[index], scales.power.lower);
        if (!placed) continue;
        const double x = area.left() + placed->x;
        painter.setPen(QPen(gridColour, 0.5));
        painter.drawLine(QPointF(x, area.top()), QPointF(x, area.bottom() + tickLength));
        painter.setPen(labelColour);
        const double width = metrics.horizontalAdvance(frame.confidenceLabels[index]);
        // The last label stays inside the chart rather than being cut at its edge.
        const double left = std::min(x - width / 2 - 1, double(this->width()) - width - 2);
        painter.drawText(QRectF(left, area.bottom() + tickLength, width + 2, metrics.height()),
                         Qt::AlignCenter, frame.confidenceLabels[index]);
    }
    for (std::size_t index = 0; index < frame.powerMarks.size(); ++index) {
        const auto placed = scales.position(scales.confidence.lower, frame.powerMarks[index]);
        if (!placed) continue;
        const double y = area.top() + placed->y;
        painter.setPen(QPen(gridColour, 0.5));
        painter.drawLine(QPointF(area.left() - tickLength, y), QPointF(area.right(), y));
        painter.setPen(labelColour);
        painter.drawText(QRectF(0, y - metrics.height() / 2, area.left() - tickLength - 2, metrics.height()),
                         Qt::AlignRight | Qt::AlignVCenter, frame.powerLabels[index]);
    }
    painter.setPen(labelColour);
    painter.drawText(QRectF(area.left(), area.bottom() + tickLength + metrics.height() + 2, area.width(),
                            metrics.height() + 2),
                     Qt::AlignCenter, QStringLiteral("Model confidence (%)"));
    painter.save();
    painter.translate(metrics.height() / 2 + 2, area.center().y());
    painter.rotate(-90);
    painter.drawText(QRectF(-area.height() / 2, -metrics.height() / 2, area.height(), metrics.height()),
                     Qt::AlignCenter, QStringLiteral("Power (model scale)"));
    painter.restore();

    // The minimums, dashed orange, across the whole plot area.
    painter.setRenderHint(QPainter::Antialiasing, true);
    QPen rule(Theme::colour(Theme::Colour::orange, colours), 1);
    rule.setDashPattern({4.0, 3.0});
    painter.setPen(rule);
    if (const auto confidence = model_.confidenceRule()) {
        if (const auto placed = scales.position(*confidence, scales.power.lower)) {
            painter.drawLine(QPointF(area.left() + placed->x, area.top()), QPointF(area.left() + placed->x, area.bottom()));
        }
    }
    if (const auto power = model_.powerRule()) {
        if (const auto placed = scales.position(scales.confidence.lower, *power)) {
            painter.drawLine(QPointF(area.left(), area.top() + placed->y), QPointF(area.right(), area.top() + placed->y));
        }
    }

    // The markers, oldest first so the newest lies on top.
    for (const RecognitionPlotModel::PlotPoint& point : model_.points()) {
        const auto placed = scales.position(point.confidence, point.power);
        if (!placed) continue;
        PlotMarkers::paint(painter, point.symbol, QPointF(area.left() + placed->x, area.top() + placed->y),
                           std::sqrt(point.symbolArea), PlotMarkers::colour(point.symbol, colours, point.opacity));
    }

    if (const auto message = model_.emptyMessage()) {
        painter.setFont(Theme::font(Theme::FontStyle::caption));
        const QFontMetricsF captionMetrics(painter.font());
        const QString text = qs(*message);
        const QSizeF box(captionMetrics.horizontalAdvance(text) + 16, captionMetrics.height() + 16);
        const QRectF boxRect(area.center().x() - box.width() / 2, area.center().y() - box.height() / 2, box.width(),
                             box.height());
        QColor material = colours.color(QPalette::Window);
        material.setAlphaF(0.92f);
        painter.setPen(QPen(gridColour, 0.5));
        painter.setBrush(material);
        painter.drawRoundedRect(boxRect, 6, 6);
        painter.setPen(labelColour);
        painter.drawText(boxRect, Qt::AlignCenter, text);
    }
}

void RecognitionChart::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    // A pop clicks wherever the pointer rests, this page included: were the pointer left over the
    // plot, each pop made to try the sound would set the minimums to itself, and the user's
    // quieter pops would be refused from then on. The program's own press is noted where it
    // lands, in the X server's pixels. (The second press of a double click comes here too, by
    // way of QWidget's double-click handler.)
    const double ratio = devicePixelRatioF();
    if (takeOwnButtonPress(1, {event->globalPosition().x() * ratio, event->globalPosition().y() * ratio})) return;
    const QPointF location = event->position();
    if (const auto thresholds = model_.click({location.x(), location.y()}, plotRect(plotArea()))) {
        update();
        clicked_(*thresholds);
    }
}

void RecognitionChart::mouseMoveEvent(QMouseEvent* event) {
    const QPointF location = event->position();
    if (model_.hover(PlotPoint{location.x(), location.y()}, plotRect(plotArea()))) {
        update();
        hovered_();
    }
}

void RecognitionChart::leaveEvent(QEvent*) {
    if (model_.hover(std::nullopt, plotRect(plotArea()))) {
        update();
        hovered_();
    }
}

// --- the plot ---

CluckRecognitionPlot::CluckRecognitionPlot(RoviroSound sound, SetThresholds onSetThresholds, QWidget* parent)
    : QWidget(parent), model_(std::move(sound)), onSetThresholds_(std::move(onSetThresholds)) {
    const bool isCluck = model_.sound() == RoviroSound::cluck;
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(isCluck ? 8 : 4);

    detail_ = new QLabel(this);
    detail_->setTextFormat(Qt::PlainText);
    detail_->setObjectName(qs(model_.detailIdentifier()));
    detail_->setFont(Theme::monospacedDigits(Theme::font(Theme::FontStyle::caption)));
    column->addWidget(detail_);
    reason_ = captionLabel(this);
    reason_->setObjectName(qs(model_.reasonIdentifier()));
    // The last candidate's lines grow with what was heard (a refusal names each of up to eight
    // reasons): they wrap within the page's column instead of widening the page into a sideways
    // scroll that stays after the sound.
    detail_->setWordWrap(true);
    reason_->setWordWrap(true);
    column->addWidget(reason_);

    chart_ = new RecognitionChart(
        model_, [this] { refresh(); },
        [this](RecognitionPlotModel::Thresholds thresholds) {
            refresh();
            if (onSetThresholds_) onSetThresholds_(thresholds.confidence, thresholds.power);
        },
        this);
    chart_->setObjectName(qs(model_.plotIdentifier()));
    chart_->setMinimumHeight(isCluck ? 205 : 185);
    chart_->setToolTip(qs(model_.help()));
    chart_->setAccessibleDescription(qs(RecognitionPlotModel::accessibilityHint()));
    column->addWidget(chart_, 1);

    legend_ = new QWidget(this);
    legend_->setObjectName(QStringLiteral("soundPlotLegend"));
    legend_->setFont(Theme::font(Theme::FontStyle::caption2));
    {
        QPalette palette = legend_->palette();
        palette.setColor(QPalette::WindowText, Theme::text(Theme::TextTier::secondary, palette));
        legend_->setPalette(palette);
    }
    auto* legendColumn = new QVBoxLayout(legend_);
    legendColumn->setContentsMargins(0, 0, 0, 0);
    legendColumn->setSpacing(4);
    auto* counts = new QHBoxLayout();
    counts->setSpacing(12);
    counts->addWidget(legendEntry(SoundPlotSymbol::accepted, {}, &accepted_, legend_));
    if (model_.sound().isContinuous()) {
        ongoingEntry_ = legendEntry(SoundPlotSymbol::ongoing, {}, &ongoing_, legend_);
        counts->addWidget(ongoingEntry_);
    }
    rejected_ = new QLabel(legend_);
    rejected_->setTextFormat(Qt::PlainText);
    counts->addWidget(rejected_);
    auto* minimums = new QHBoxLayout();
    minimums->setSpacing(4);
    auto* dashes = new QLabel(QStringLiteral("\u2504"), legend_);
    QPalette orange = dashes->palette();
    orange.setColor(QPalette::WindowText, Theme::colour(Theme::Colour::orange, orange));
    dashes->setPalette(orange);
    minimums->addWidget(dashes);
    minimums->addWidget(new QLabel(QStringLiteral("Current minimums"), legend_));
    counts->addLayout(minimums);
    counts->addStretch(1);
    legendColumn->addLayout(counts);
    // The entries in as many columns of at least 116 points as the width holds. Their rows follow
    // from the width the legend is given, so the page's first layout already leaves them their
    // room: rows counted only once the plot had been resized took it back a moment later.
    auto* entries = new FlowLayout(nullptr, 8, 4);
    entries->setLeastColumnWidth(int(legendColumnWidth));
    for (const auto& entry : model_.rejectionLegend()) entries->addWidget(legendEntry(entry.symbol, qs(entry.title), nullptr, legend_));
    legendColumn->addLayout(entries);
    column->addWidget(legend_);

    offNote_ = captionLabel(this);
    offNote_->setWordWrap(true);
    column->addWidget(offNote_);
    refresh();
}

void CluckRecognitionPlot::setInputs(std::vector<CluckRecognition> recognitions, float confidenceThreshold,
                                     float powerThreshold, bool isEnabled) {
    model_.update(std::move(recognitions), confidenceThreshold, powerThreshold, isEnabled);
    refresh();
    chart_->update();
}

void CluckRecognitionPlot::refresh() {
    const bool hasDetail = model_.detailSample() != nullptr;
    detail_->setText(qs(model_.detailLine()));
    detail_->setAccessibleName(hasDetail ? detail_->text() : QString());
    const RecognitionPlotModel::ReasonLine reason = model_.reasonLine();
    reason_->setText(qs(reason.text));
    reason_->setToolTip(qs(reason.help));
    reason_->setAccessibleDescription(qs(reason.help));
    reason_->setAccessibleName(reason.text == " " ? QString() : reason_->text());
    chart_->setAccessibleName(qs(model_.accessibilityLabel()));

    const QString acceptedText = qs(model_.acceptedLegendText());
    accepted_->setText(acceptedText);
    accepted_->parentWidget()->setAccessibleName(acceptedText);
    if (ongoing_ != nullptr) {
        const QString ongoingText = qs(model_.ongoingLegendText().value_or(""));
        ongoing_->setText(ongoingText);
        ongoingEntry_->setAccessibleName(ongoingText);
    }
    rejected_->setText(qs(model_.rejectedLegendText()));
    const auto note = model_.offNote();
    offNote_->setText(qs(note.value_or("")));
    offNote_->setVisible(note.has_value());
}

}  // namespace burlix
