#include "Burlix/ui/SpeechPowerMeter.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QVBoxLayout>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/ui/BurlixRow.h"
#include "Burlix/ui/ElidedLabel.h"
#include "Burlix/ui/PublishedAdapter.h"
#include "Burlix/ui/Theme.h"

namespace burlix {

namespace {

using Layout = SpeechPowerMeterLayout;
using ShapeKind = Layout::Shape::Kind;

QColor withOpacity(QColor colour, double opacity) {
    colour.setAlphaF(float(colour.alphaF() * opacity));
    return colour;
}

}  // namespace

// The bar, 20 points high: every mark of the layout in its order.
class SpeechPowerMeter::Canvas final : public QWidget {
public:
    explicit Canvas(SpeechPowerMeter* meter) : meter_(meter) {
        setFixedHeight(int(Layout::canvasHeight));
        setMinimumWidth(60);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QPalette& colours = palette();
        const QColor secondary = Theme::text(Theme::TextTier::secondary, colours);
        const QColor primary = Theme::text(Theme::TextTier::primary, colours);
        const QColor green = Theme::colour(Theme::Colour::green, colours);
        const QColor accent = Theme::colour(Theme::Colour::accent, colours);
        const QColor orange = Theme::colour(Theme::Colour::orange, colours);
        const QColor purple = Theme::colour(Theme::Colour::purple, colours);
        const auto fill = [&painter](const Layout::Shape& shape, const QColor& colour, bool rounded) {
            const QRectF box(shape.x, shape.y, shape.width, shape.height);
            painter.setPen(Qt::NoPen);
            painter.setBrush(colour);
            if (rounded) {
                painter.drawRoundedRect(box, Layout::cornerRadius, Layout::cornerRadius);
            } else {
                painter.drawRect(box);
            }
        };
        const auto line = [&painter](const Layout::Shape& shape, QPen pen) {
            painter.setPen(pen);
            painter.drawLine(QPointF(shape.x, shape.y), QPointF(shape.x, shape.y + shape.height));
        };
        for (const Layout::Shape& shape : Layout::shapes(meter_->reading(), meter_->thresholds(), width())) {
            switch (shape.kind) {
                case ShapeKind::track: fill(shape, withOpacity(secondary, 0.15), true); break;
                case ShapeKind::roomBand: fill(shape, withOpacity(secondary, 0.55), false); break;
                case ShapeKind::upperSpeechBand: fill(shape, withOpacity(green, 0.3), false); break;
                case ShapeKind::lowerSpeechBand: fill(shape, withOpacity(green, 0.85), false); break;
                case ShapeKind::levelBar:
                    fill(shape, shape.speech ? withOpacity(green, 0.8) : withOpacity(accent, 0.55), true);
                    break;
                case ShapeKind::peakTick: fill(shape, withOpacity(primary, 0.6), false); break;
                case ShapeKind::continuationLine: {
                    QPen pen(withOpacity(orange, 0.7), 1, Qt::CustomDashLine, Qt::FlatCap, Qt::MiterJoin);
                    pen.setDashPattern({2, 2});
                    line(shape, pen);
                    break;
                }
                case ShapeKind::gateLine: line(shape, QPen(purple, 1.5, Qt::SolidLine, Qt::FlatCap)); break;
                case ShapeKind::gateTriangle: {
                    QPainterPath triangle;
                    triangle.moveTo(shape.points[0].first, shape.points[0].second);
                    for (std::size_t i = 1; i < shape.points.size(); ++i) {
                        triangle.lineTo(shape.points[i].first, shape.points[i].second);
                    }
                    triangle.closeSubpath();
                    painter.fillPath(triangle, purple);
                    break;
                }
                case ShapeKind::gateCap: fill(shape, purple, false); break;
                case ShapeKind::minimumLine: line(shape, QPen(orange, 2, Qt::SolidLine, Qt::FlatCap)); break;
            }
        }
    }

private:
    SpeechPowerMeter* meter_;
};

// The scale's labels under the bar, 9 points high.
class SpeechPowerMeter::TickRow final : public QWidget {
public:
    TickRow() {
        setFixedHeight(int(Layout::tickRowHeight));
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        QFont font = Theme::monospacedDigits(QWidget::font());
        font.setPixelSize(int(Layout::tickFontPoints));
        painter.setFont(font);
        painter.setPen(Theme::text(Theme::TextTier::tertiary, palette()));
        const QFontMetricsF metrics(font);
        for (const Layout::TickLabel& label : Layout::ticks(width(), height())) {
            const QString text = QString::fromStdString(label.text);
            const double textWidth = metrics.horizontalAdvance(text);
            const QPointF baseline(label.centreX - textWidth / 2,
                                   label.centreY + (metrics.ascent() - metrics.descent()) / 2);
            painter.drawText(baseline, text);
        }
    }
};

SpeechPowerMeter::SpeechPowerMeter(std::shared_ptr<const void> owner, SpeechPowerMeterState& state,
                                   SpeechPowerMeterLayout::Thresholds thresholds, double trailingInset, QWidget* parent)
    : QWidget(parent), owner_(owner), state_(&state), thresholds_(thresholds) {
    setObjectName("speechPowerMeter");
    setAccessibleName("Speech power meter");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(int(Layout::spacing));

    // The bar and its scale, kept clear of the trailing edge by the host's inset.
    auto* group = new QWidget;
    auto* groupColumn = new QVBoxLayout(group);
    groupColumn->setContentsMargins(0, 0, int(trailingInset), 0);
    groupColumn->setSpacing(0);
    canvas_ = new Canvas(this);
    groupColumn->addWidget(canvas_);
    groupColumn->addWidget(new TickRow);
    column->addWidget(group);

    readout_ = new ElidedLabel;
    readout_->setObjectName("speechPowerReadout");
    readout_->setTextFormat(Qt::PlainText);
    readout_->setFont(Theme::monospacedDigits(Theme::font(Theme::FontStyle::caption2)));
    QPalette readoutColours = readout_->palette();
    readoutColours.setColor(QPalette::WindowText, Theme::text(Theme::TextTier::secondary, readoutColours));
    readout_->setPalette(readoutColours);
    // The line grows with the levels heard (five figures each while someone speaks up close). It
    // stays one line high, cut with "…" and whole in its tool tip where the column is too narrow:
    // wrapped, it made every row below move down and up again as the speech came and went, and
    // wider, it would make the page scroll sideways.
    column->addWidget(readout_);

    adapter_ = new PublishedAdapter(this);
    adapter_->watch(owner, state.level);
    adapter_->watch(owner, state.peak);
    adapter_->watch(owner, state.isSpeech);
    adapter_->watch(owner, state.summary);
    adapter_->changed.subscribe([this] { refresh(); });
    refresh();
    setToolTip(QString::fromStdString(Layout::tooltip(thresholds_)));
}

void SpeechPowerMeter::setThresholds(SpeechPowerMeterLayout::Thresholds thresholds) {
    thresholds_ = thresholds;
    setToolTip(QString::fromStdString(Layout::tooltip(thresholds_)));
    canvas_->update();
}

void SpeechPowerMeter::refresh() {
    const auto owner = owner_.lock();
    if (!owner) return;
    reading_ = {*state_->level, *state_->peak, *state_->isSpeech, *state_->summary};
    const QString text = QString::fromStdString(Layout::readout(reading_));
    readout_->setText(text);
    setAccessibleDescription(text);
    canvas_->update();
}

SpeechPowerMeterRow::SpeechPowerMeterRow(const std::shared_ptr<BurlixController>& controller, RoviroSound sound,
                                         QWidget* parent)
    : QWidget(parent), controller_(controller), sound_(std::move(sound)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    meter_ = new SpeechPowerMeter(controller, controller->speechPower, thresholdsOf(*controller, sound_),
                                  SpeechPowerMeterLayout::soundPageTrailingInset);
    column->addWidget(new BurlixRow("Level", "", meter_));

    adapter_ = new PublishedAdapter(this);
    adapter_->watch(controller, controller->roviroSoundSettings);
    adapter_->watch(controller, controller->roviroGateEnabled);
    adapter_->watch(controller, controller->roviroGateFollowsSpeechLabel);
    adapter_->watch(controller, controller->roviroGateSettings);
    adapter_->changed.subscribe([this] { refresh(); });
}

SpeechPowerMeterLayout::Thresholds SpeechPowerMeterRow::thresholdsOf(const BurlixController& controller,
                                                                    const RoviroSound& sound) {
    const RoviroSoundSettings settings = controller.settingsFor(sound);
    SpeechPowerMeterLayout::Thresholds thresholds;
    thresholds.powerMinimum = settings.power;
    thresholds.continuationPower = settings.effectiveContinuationPower();
    if (*controller.roviroGateEnabled) thresholds.gatePower = controller.effectiveRoviroGateSettings().power;
    return thresholds;
}

void SpeechPowerMeterRow::refresh() {
    const auto controller = controller_.lock();
    if (!controller) return;
    meter_->setThresholds(thresholdsOf(*controller, sound_));
}

}  // namespace burlix
