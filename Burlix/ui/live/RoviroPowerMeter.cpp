#include "Burlix/ui/live/RoviroPowerMeter.h"

#include <QPainter>
#include <QPainterPath>

#include "Burlix/ui/Theme.h"

namespace burlix {
namespace {

constexpr double symbolSize = 12;  // the microphone, in points
constexpr double spacing = 6;

// A microphone: a capsule on a stand, in `colour`, within `box`.
void drawMicrophone(QPainter& painter, const QRectF& box, const QColor& colour) {
    const double w = box.width();
    const QRectF head(box.left() + w * 0.32, box.top(), w * 0.36, box.height() * 0.62);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawRoundedRect(head, head.width() / 2, head.width() / 2);
    QPen stand(colour, 1.2);
    stand.setCapStyle(Qt::RoundCap);
    painter.setPen(stand);
    painter.setBrush(Qt::NoBrush);
    const QRectF cradle(box.left() + w * 0.2, box.top() + box.height() * 0.25, w * 0.6, box.height() * 0.5);
    painter.drawArc(cradle, 180 * 16, 180 * 16);
    painter.drawLine(QPointF(box.center().x(), cradle.bottom()), QPointF(box.center().x(), box.bottom()));
}

}  // namespace

RoviroPowerMeter::RoviroPowerMeter(QWidget* parent) : QWidget(parent), model_(PowerMeterModel::of(0)) {
    setObjectName("livePowerMeter");
    setAccessibleName("Input power");
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setPower(0);
}

void RoviroPowerMeter::setPower(float power) {
    PowerMeterModel model = PowerMeterModel::of(power);
    if (set_ && model == model_) return;
    set_ = true;
    model_ = std::move(model);
    setToolTip(QString::fromStdString(model_.help));
    setAccessibleDescription(QString::fromStdString(model_.help));
    setProperty("accessibleValue", QString::fromStdString(model_.accessibilityValue));
    update();
}

QSize RoviroPowerMeter::sizeHint() const {
    return QSize(int(symbolSize + spacing + PowerMeterModel::barWidth) + 1, int(symbolSize) + 2);
}

void RoviroPowerMeter::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double middle = height() / 2.0;
    drawMicrophone(painter, QRectF(0, middle - symbolSize / 2, symbolSize, symbolSize),
                   Theme::text(Theme::TextTier::secondary, palette()));

    const QRectF track(symbolSize + spacing, middle - PowerMeterModel::barHeight / 2, PowerMeterModel::barWidth,
                       PowerMeterModel::barHeight);
    const double radius = PowerMeterModel::barHeight / 2;
    QColor trackColour = palette().color(QPalette::WindowText);
    trackColour.setAlphaF(0.55f * 0.18f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(trackColour);
    painter.drawRoundedRect(track, radius, radius);
    if (model_.level > 0) {
        QColor fill = model_.classifiable ? Theme::colour(Theme::Colour::accent, palette())
                                          : palette().color(QPalette::WindowText);
        if (!model_.classifiable) fill.setAlphaF(0.55f * 0.5f);
        painter.setBrush(fill);
        QRectF level = track;
        level.setWidth(model_.level * PowerMeterModel::barWidth);
        painter.drawRoundedRect(level, std::min(radius, level.width() / 2), radius);
    }
}

}  // namespace burlix
