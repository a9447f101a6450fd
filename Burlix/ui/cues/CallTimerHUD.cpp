#include "Burlix/ui/cues/CallTimerHUD.h"

#include <algorithm>
#include <cmath>

#include <QColor>
#include <QCursor>
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QScreen>

#include "Burlix/ui/Theme.h"
#include "Platform/Dispatch.h"

namespace burlix {

namespace {

QColor colourOf(const CueColour& colour) {
    return QColor::fromRgbF(float(colour.red), float(colour.green), float(colour.blue), float(colour.alpha));
}

QFont timeFont() {
    QFont font = QGuiApplication::font();
    font.setPixelSize(int(CallTimerLayout::timeFontPoints));
    font.setBold(true);
    // Digits of one width, so that one time after another does not make the pill jitter.
    return Theme::monospacedDigits(font);
}

QFont detailFont() {
    QFont font = QGuiApplication::font();
    font.setPixelSize(int(CallTimerLayout::detailFontPoints));
    font.setWeight(QFont::Medium);
    return font;
}

// The pill: the time text and the detail on one baseline, on a round-ended dark ground.
class Pill final : public OverlayPanel {
public:
    Pill(const std::string& text, const std::string& detail, bool success)
        : OverlayPanel(Profile::movingCue),
          time_(QString::fromStdString(text)),
          detail_(QString::fromStdString(std::string(CallTimerLayout::gap) + detail)),
          colour_(colourOf(success ? CallTimerLayout::successColour : CallTimerLayout::failureColour)) {
        setObjectName("callTimerPill");
        setAccessibleName(time_ + detail_);
        const QFontMetricsF timeMetrics(timeFont());
        const QFontMetricsF detailMetrics(detailFont());
        ascent_ = std::max(timeMetrics.ascent(), detailMetrics.ascent());
        const double descent = std::max(timeMetrics.descent(), detailMetrics.descent());
        labelWidth_ = std::ceil(timeMetrics.horizontalAdvance(time_) + detailMetrics.horizontalAdvance(detail_));
        labelHeight_ = std::ceil(ascent_ + descent);
    }

    double labelWidth() const { return labelWidth_; }
    double labelHeight() const { return labelHeight_; }
    QString text() const { return time_ + detail_; }
    QColor timeColour() const { return colour_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(rect(), Qt::transparent);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        const double radius = CallTimerLayout::cornerRadius(labelHeight_);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colourOf(CallTimerLayout::background));
        painter.drawRoundedRect(QRectF(rect()), radius, radius);

        const QPointF origin(CallTimerLayout::horizontalPadding, CallTimerLayout::verticalPadding + ascent_);
        painter.setFont(timeFont());
        painter.setPen(colour_);
        painter.drawText(origin, time_);
        painter.setFont(detailFont());
        painter.setPen(colourOf(CallTimerLayout::detailColour));
        painter.drawText(origin + QPointF(QFontMetricsF(timeFont()).horizontalAdvance(time_), 0), detail_);
    }

private:
    QString time_;
    QString detail_;
    QColor colour_;
    double ascent_ = 0;
    double labelWidth_ = 0;
    double labelHeight_ = 0;
};

}  // namespace

CallTimerHUD::CallTimerHUD() {
    pointer = [] { return QCursor::pos(); };
    primaryScreen = []() -> std::optional<QRect> {
        if (QScreen* screen = QGuiApplication::primaryScreen()) return screen->geometry();
        return std::nullopt;
    };
}

CallTimerHUD::~CallTimerHUD() { *self_ = nullptr; }

CallTimerHUD& CallTimerHUD::shared() {
    // Never destroyed: its window must not outlive the application's own teardown order.
    static CallTimerHUD* const instance = new CallTimerHUD;
    return *instance;
}

double CallTimerHUD::flipBase() const {
    const std::optional<QRect> screen = primaryScreen ? primaryScreen() : std::nullopt;
    return screen ? double(screen->y() + screen->height()) : 0.0;
}

std::optional<CuePoint> CallTimerHUD::anchor(Placement placement) const {
    if (placement == Placement::card) {
        const std::optional<CallTimerLayout::CardSpot> card = cardSpot ? cardSpot() : std::nullopt;
        if (!card) return std::nullopt;
        return CallTimerLayout::cardAnchor(*card);
    }
    const QPoint at = pointer ? pointer() : QPoint();
    return CallTimerLayout::pointerAnchor({double(at.x()), flipBase() - double(at.y())});
}

void CallTimerHUD::show(const std::string& text, const std::string& detail, bool success, std::optional<CuePoint> at) {
    if (!at) at = anchor(Placement::card);
    if (!at) return;
    const std::int64_t generation = ++generation_;
    fading_ = false;
    if (panel_) panel_->hide();

    auto pill = std::make_unique<Pill>(text, detail, success);
    const CueRect frame = CallTimerLayout::pillFrame(*at, pill->labelWidth(), pill->labelHeight());
    const QRect placed(int(std::lround(frame.x)), int(std::lround(flipBase() - frame.y - frame.height)),
                       int(std::lround(frame.width)), int(std::lround(frame.height)));
    pill->setGeometry(placed);
    pill->setFixedSize(placed.size());
    panel_ = std::move(pill);
    panel_->show();
    panel_->repaint();

    MainActor::asyncAfter(CallTimerLayout::displaySeconds, [self = self_, generation] {
        CallTimerHUD* display = *self;
        if (display == nullptr || display->generation_ != generation || !display->panel_) return;
        display->fading_ = true;
        auto* fade = new QPropertyAnimation(display->panel_.get(), "windowOpacity", display->panel_.get());
        fade->setDuration(int(CallTimerLayout::fadeSeconds * 1000));
        fade->setStartValue(1.0);
        fade->setEndValue(0.0);
        fade->start(QAbstractAnimation::DeleteWhenStopped);
    });
    MainActor::asyncAfter(CallTimerLayout::displaySeconds + CallTimerLayout::fadeSeconds, [self = self_, generation] {
        CallTimerHUD* display = *self;
        if (display == nullptr || display->generation_ != generation || !display->panel_) return;
        display->fading_ = false;
        display->panel_->hide();
    });
}

}  // namespace burlix
