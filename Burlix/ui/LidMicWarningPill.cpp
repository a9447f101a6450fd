#include "Burlix/ui/LidMicWarningPill.h"

#include <cmath>
#include <utility>

#include <QApplication>
#include <QColor>
#include <QCursor>
#include <QEnterEvent>
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>
#include <QPointer>
#include <QScreen>
#include <QVariantAnimation>
#include <QWidget>

#include "Burlix/ui/OverlayPanel.h"

namespace burlix {

namespace {

using LidMicBadgeGeometry::Rect;

constexpr double badgeHeight = LidMicBadgeGeometry::height;
constexpr double labelInset = 4;
constexpr int growMilliseconds = 120;
constexpr const char* suggestionPrefix = "   Use ";

QColor textColor(LidMicWarning::Warning::Level level) {
    return level == LidMicWarning::Warning::Level::wrongMic ? QColor::fromRgbF(1.0f, 0.85f, 0.1f, 1.0f)
                                                            : QColor::fromRgbF(1.0f, 0.2f, 0.15f, 1.0f);
}

QFont labelFont(QFont::Weight weight, bool underline) {
    QFont font = QApplication::font();
    font.setPixelSize(10);  // 10 points, one point a pixel as on a standard display
    font.setWeight(weight);
    font.setUnderline(underline);
    return font;
}

// Qt's global coordinates count y downward from the top of the first screen; the badge's
// geometry counts it upward from that screen's bottom edge.
Rect fromQt(const QRect& rect, double flipBase) {
    return {double(rect.x()), flipBase - (rect.y() + rect.height()), double(rect.width()), double(rect.height())};
}
QRect toQt(const Rect& rect, double flipBase) {
    return QRectF(rect.x, flipBase - (rect.y + rect.height), rect.width, rect.height).toAlignedRect();
}

}  // namespace

// The panel: the bordered box (invisible until grown) and, above it, the dark badge with the
// warning and the suggestion drawn as two runs of plain text.
class LidMicWarningPill::Panel final : public OverlayPanel {
public:
    // Without a suggestion there is nothing to click: the pointer passes through.
    Panel(const LidMicWarning::Warning& warning, std::function<void()> action)
        : OverlayPanel(Profile::fixedIndicator, !warning.fix), warning_(warning), action_(std::move(action)) {
        setObjectName("lidMicWarning");
        setAccessibleName(QString::fromStdString(warning.text + (warning.fix ? suggestionPrefix + *warning.fix : "")));
        setWindowTitle(accessibleName());
        if (warning.fix) setCursor(Qt::PointingHandCursor);
        animation_.setDuration(growMilliseconds);
        QObject::connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            boxOpacity_ = value.toDouble();
            update();
            reshape();  // the box grows or fades: the window's shape follows it
        });
    }

    // The label's width in points.
    double labelWidth() const {
        double width = QFontMetricsF(labelFont(QFont::Bold, false)).horizontalAdvance(QString::fromStdString(warning_.text));
        if (warning_.fix) {
            width += QFontMetricsF(labelFont(QFont::DemiBold, true))
                         .horizontalAdvance(QString::fromStdString(suggestionPrefix + *warning_.fix));
        }
        return std::ceil(width);
    }

    // Where the badge lies inside the panel, from the panel's top-left corner.
    void setBadgeOffset(const QPointF& offset) {
        badgeOffset_ = offset;
        update();
    }
    void animateBox(bool visible) {
        animation_.stop();
        animation_.setStartValue(boxOpacity_);
        animation_.setEndValue(visible ? 1.0 : 0.0);
        animation_.start();
    }
    double boxOpacity() const { return boxOpacity_; }
    bool isHovered() const { return hovered_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (boxOpacity_ > 0) {
            painter.setOpacity(boxOpacity_);
            painter.setPen(QPen(QColor::fromRgbF(1, 1, 1, hovered_ ? 0.60f : 0.30f), 1));
            painter.setBrush(QColor::fromRgbF(1, 1, 1, hovered_ ? 0.18f : 0.10f));
            painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
            painter.setOpacity(1);
        }
        const QRectF badge(badgeOffset_, QSizeF(labelWidth() + 8, badgeHeight));
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor::fromRgbF(0, 0, 0, 0.72f));
        painter.drawRoundedRect(badge, 3, 3);

        // Device names are drawn as they are, never read as markup.
        const QFont warningFont = labelFont(QFont::Bold, false);
        const QFontMetricsF metrics(warningFont);
        const double baseline = badge.top() + (badgeHeight - metrics.height()) / 2 + metrics.ascent();
        const QString text = QString::fromStdString(warning_.text);
        painter.setFont(warningFont);
        painter.setPen(textColor(warning_.level));
        painter.drawText(QPointF(badge.left() + labelInset, baseline), text);
        if (warning_.fix) {
            painter.setFont(labelFont(QFont::DemiBold, true));
            painter.setPen(Qt::white);
            painter.drawText(QPointF(badge.left() + labelInset + metrics.horizontalAdvance(text), baseline),
                             QString::fromStdString(suggestionPrefix + *warning_.fix));
        }
    }
    void mousePressEvent(QMouseEvent* event) override {
        event->accept();
        if (warning_.fix && action_) action_();
    }
    void enterEvent(QEnterEvent*) override { setHovered(true); }
    void leaveEvent(QEvent*) override { setHovered(false); }

private:
    void setHovered(bool hovered) {
        if (!warning_.fix) return;
        hovered_ = hovered;
        update();
    }

    LidMicWarning::Warning warning_;
    std::function<void()> action_;
    QPointF badgeOffset_;
    double boxOpacity_ = 0;
    bool hovered_ = false;
    QVariantAnimation animation_;
};

LidMicWarningPill::LidMicWarningPill() {
    pointer = []() -> std::optional<ScreenPoint> {
        const QPoint at = QCursor::pos();
        return ScreenPoint{double(at.x()), double(at.y())};
    };
}

LidMicWarningPill::~LidMicWarningPill() { *self_ = nullptr; }

QWidget* LidMicWarningPill::window() const { return panel_.get(); }

void LidMicWarningPill::reshow() {
    const auto warning = std::exchange(shown_, std::nullopt);
    show(warning);
}

void LidMicWarningPill::show(const std::optional<LidMicWarning::Warning>& warning) {
    if (warning == shown_) return;
    shown_ = warning;
    proximityTimer_.reset();
    if (panel_) panel_->hide();
    panel_.reset();
    isGrown_ = false;
    if (!warning) return;
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return;  // drawn once the warning changes

    const QRect full = screen->geometry();
    primaryHeight_ = full.y() + full.height();
    // The click holds the badge weakly: a click after it went does nothing.
    auto panel = std::make_unique<Panel>(*warning, [self = self_] {
        if (LidMicWarningPill* pill = *self; pill != nullptr && pill->onFix_) pill->onFix_();
    });
    const bool shifted = muteBadgeShown && muteBadgeShown();
    badgeRect_ = LidMicBadgeGeometry::badgeRect(fromQt(screen->availableGeometry(), primaryHeight_), panel->labelWidth(),
                                                shifted);
    grownRect_ = LidMicBadgeGeometry::grownRect(badgeRect_, fromQt(full, primaryHeight_));
    panel_ = std::move(panel);
    place(badgeRect_);
    panel_->show();
    if (warning->fix) {
        proximityTimer_ = std::make_unique<Timer>(MainActor::executor(), proximityInterval, proximityInterval, [self = self_] {
            if (LidMicWarningPill* pill = *self) pill->followPointer();
        });
    }
}

void LidMicWarningPill::followPointer() {
    if (!panel_ || !pointer) return;
    const std::optional<ScreenPoint> at = pointer();
    if (!at) return;
    const bool near = LidMicBadgeGeometry::isNear(grownRect_, ScreenPoint{at->x, primaryHeight_ - at->y});
    if (near == isGrown_) return;
    isGrown_ = near;
    place(near ? grownRect_ : badgeRect_);
    panel_->animateBox(near);
}

void LidMicWarningPill::place(const Rect& target) {
    panel_->setGeometry(toQt(target, primaryHeight_));
    // The badge stays still on screen while the panel grows around it (y down inside the panel).
    panel_->setBadgeOffset(QPointF(badgeRect_.x - target.x, (target.y + target.height) - (badgeRect_.y + badgeRect_.height)));
    panel_->reshape();
}

}  // namespace burlix
