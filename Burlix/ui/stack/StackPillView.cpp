#include "Burlix/ui/stack/StackPillView.h"
#include "Burlix/ui/stack/CardPainting.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QVariantAnimation>

namespace burlix {

namespace {

using namespace VerdictCardFace;

ScreenPoint screenPoint(const QMouseEvent* event) {
    // The pointer's place on the screen: the pill moves under it while dragged.
    const QPointF global = event->globalPosition();
    return {global.x(), global.y()};
}

}  // namespace

StackPillView::StackPillView(QWidget* parent) : QWidget(parent) {
    setObjectName("stackPill");
    setFixedSize(int(CatchUpPlacement::pillWidth), int(CatchUpPlacement::pillHeight));
    setAttribute(Qt::WA_TranslucentBackground);
}

StackPillView::~StackPillView() {
    if (motion_) motion_->stop();
}

void StackPillView::setCount(std::size_t count) {
    count_ = count;
    setAccessibleName(QString("%1 waiting").arg(count));
    update();
}

void StackPillView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    if (scale_ != 1) {
        const QPointF centre = rect().center();
        painter.translate(centre);
        painter.scale(scale_, scale_);
        painter.translate(-centre);
    }
    QPainterPath capsule;
    capsule.addRoundedRect(rect(), height() / 2.0, height() / 2.0);
    painter.fillPath(capsule, qColor(colours::background));

    QFont countFont = QApplication::font();
    countFont.setPixelSize(13);
    countFont.setWeight(QFont::Bold);
    countFont.setStyleHint(QFont::Monospace);  // digits of one width, so the pill does not jitter
    QFont wordFont = QApplication::font();
    wordFont.setPixelSize(12);
    wordFont.setWeight(QFont::Medium);
    const QString number = QString::number(qulonglong(count_));
    const QString words = QString::fromUtf8(pillWaiting.data(), qsizetype(pillWaiting.size()));
    const QFontMetricsF countMetrics(countFont), wordMetrics(wordFont);
    const double width = countMetrics.horizontalAdvance(number) + wordMetrics.horizontalAdvance(words);
    const double ascent = std::max(countMetrics.ascent(), wordMetrics.ascent());
    const double textHeight = ascent + std::max(countMetrics.descent(), wordMetrics.descent());
    const QPointF origin(rect().center().x() - width / 2, rect().center().y() - textHeight / 2 + ascent);
    painter.setFont(countFont);
    painter.setPen(qColor(colours::amber));
    painter.drawText(origin, number);
    painter.setFont(wordFont);
    painter.setPen(QColor::fromRgbF(1, 1, 1, 0.85f));
    painter.drawText(origin + QPointF(countMetrics.horizontalAdvance(number), 0), words);
}

void StackPillView::apply(const PillPresses::Outcome& outcome) {
    QPointer<StackPillView> alive(this);
    for (StackDrag drag : outcome.drags) {
        if (alive && onDrag) onDrag(drag);
    }
    // The click expands the stack, which takes the pill down: nothing of it is touched after.
    if (alive && outcome.click && onClick) onClick();
}

void StackPillView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    apply(presses_.down(screenPoint(event)));
}

void StackPillView::mouseMoveEvent(QMouseEvent* event) {
    pointerAt = event->globalPosition();
    const auto outcome = presses_.dragged(screenPoint(event));
    QPointer<StackPillView> alive(this);
    apply(outcome);
    if (alive) pointerAt.reset();
}

void StackPillView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
    pointerAt = event->globalPosition();
    const auto outcome = presses_.up();
    QPointer<StackPillView> alive(this);
    apply(outcome);
    if (alive) pointerAt.reset();
}

void StackPillView::contextMenuEvent(QContextMenuEvent* event) {
    if (onMenu) onMenu(event->globalPos());
}

void StackPillView::bump() {
    if (motion_) motion_->stop();
    const Spring spring{9, 100, 1};
    const double seconds = spring.settlingSeconds();
    auto* animation = new QVariantAnimation(this);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    animation->setDuration(std::max(1, int(std::lround(seconds * 1000))));
    QObject::connect(animation, &QVariantAnimation::valueChanged, this, [this, spring, seconds](const QVariant& value) {
        scale_ = 1 + 0.12 * spring.displacement(value.toDouble() * seconds);
        update();
    });
    QObject::connect(animation, &QVariantAnimation::finished, this, [this] {
        scale_ = 1;
        update();
    });
    motion_ = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// --- the corner picker -----------------------------------------------------------------------

CornerPickerView::CornerPickerView(CatchUpCorner current, std::function<void(CatchUpCorner)> onPick, QWidget* parent)
    : QWidget(parent), current_(current), onPick_(std::move(onPick)) {
    setObjectName("cornerPicker");
    setAccessibleName("Corner");
    setFixedSize(int(pickerWidth), int(pickerHeight));
    setMouseTracking(true);
}

void CornerPickerView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor accent = palette().color(QPalette::Highlight);
    const QColor label = palette().color(QPalette::WindowText);
    auto withAlpha = [](QColor colour, double alpha) {
        colour.setAlphaF(float(alpha));
        return colour;
    };
    for (CatchUpCorner corner : allCases<CatchUpCorner>()) {
        const QRectF cell = qRect(pickerCell(corner));
        QPainterPath around;
        around.addRoundedRect(cell.adjusted(-3, -3, 3, 3), 5, 5);
        if (corner == current_) {
            painter.fillPath(around, withAlpha(accent, 0.25));
        } else if (corner == hovered_) {
            painter.fillPath(around, withAlpha(label, 0.08));
        }
        painter.setPen(QPen(withAlpha(label, 0.55), 1.2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(cell.adjusted(2, 2, -2, -2), 2.5, 2.5);
        QPainterPath marker;
        marker.addRoundedRect(qRect(pickerMarker(corner)), 1.5, 1.5);
        painter.fillPath(marker, corner == current_ ? accent : withAlpha(label, 0.8));
    }
}

void CornerPickerView::mouseMoveEvent(QMouseEvent* event) {
    const std::optional<CatchUpCorner> under = pickerCorner({event->position().x(), event->position().y()});
    if (under == hovered_) return;
    hovered_ = under;
    update();
}

void CornerPickerView::leaveEvent(QEvent* event) {
    hovered_.reset();
    update();
    QWidget::leaveEvent(event);
}

void CornerPickerView::mousePressEvent(QMouseEvent* event) { event->accept(); }  // the menu stays open

void CornerPickerView::mouseReleaseEvent(QMouseEvent* event) {
    const std::optional<CatchUpCorner> under = pickerCorner({event->position().x(), event->position().y()});
    if (under && onPick_) onPick_(*under);
}

}  // namespace burlix
