#include "Burlix/ui/cues/SpeechLight.h"

#include <cmath>

#include <QColor>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QScreen>

#include "Platform/Clock.h"

namespace burlix {

namespace {

constexpr const char* accessibleText = "Speech light";

QColor colourOf(const CueColour& colour) {
    return QColor::fromRgbF(float(colour.red), float(colour.green), float(colour.blue), float(colour.alpha));
}

// The square: its ground and, inside its edge, its border, with rounded corners.
class Square final : public OverlayPanel {
public:
    Square() : OverlayPanel(Profile::fixedIndicator) {
        const int side = int(SpeechLightState::side);
        setFixedSize(side, side);
        setObjectName("speechLight");
        setAccessibleName(accessibleText);
        setWindowTitle(accessibleText);
    }
    void paint(const SpeechLightState::Look& look) {
        look_ = look;
        // Shaped first: a paint reaches only what the shape holds when it is made.
        reshape();
        repaint();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(rect(), Qt::transparent);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        const double radius = SpeechLightState::cornerRadius;
        QPainterPath outline;
        outline.addRoundedRect(QRectF(rect()), radius, radius);
        painter.fillPath(outline, colourOf(look_.background));
        if (look_.borderWidth > 0) {
            // The border lies inside the square's edge, as a layer's border does.
            const double half = look_.borderWidth / 2;
            painter.setPen(QPen(colourOf(look_.border), look_.borderWidth));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(QRectF(rect()).adjusted(half, half, -half, -half), radius - half, radius - half);
        }
    }

private:
    SpeechLightState::Look look_ = SpeechLightState::look(SpeechLightState::State::noAudio);
};

}  // namespace

SpeechLight::SpeechLight() {
    visibleFrame = []() -> std::optional<QRect> {
        if (QScreen* screen = QGuiApplication::primaryScreen()) return screen->availableGeometry();
        return std::nullopt;
    };
    uptime = [] { return Clock::system().uptime(); };
}

SpeechLight::~SpeechLight() { hide(); }

QRect SpeechLight::frame(const QRect& visibleFrame) {
    // Measured from the bottom edge upward, as the corner is defined; Qt counts y downward.
    const int side = int(SpeechLightState::side);
    const int inset = int(SpeechLightState::inset);
    return QRect(visibleFrame.x() + inset, visibleFrame.y() + visibleFrame.height() - inset - side, side, side);
}

void SpeechLight::show() {
    if (panel_) return;
    const std::optional<QRect> visible = visibleFrame ? visibleFrame() : std::nullopt;
    if (!visible) return;
    auto square = std::make_unique<Square>();
    square->setGeometry(frame(*visible));
    square->show();
    panel_ = std::move(square);
    shown_.reset();
    redraw();
    // The timer lives inside the light and dies with it, so a tick never outlives it.
    timer_ = std::make_unique<Timer>(MainActor::executor(), SpeechLightState::redrawInterval,
                                     SpeechLightState::redrawInterval, [this] { redraw(); });
}

void SpeechLight::hide() {
    if (timer_) timer_->cancel();
    timer_.reset();
    if (panel_) panel_->hide();
    panel_.reset();
    shown_.reset();
}

void SpeechLight::update(const RoviroLiveFrame& frame, double at, double hold) {
    if (!panel_) return;
    state_.record(frame, at, hold);
    redraw();
}

void SpeechLight::redraw() {
    if (!panel_) return;
    const State now = state_.state(uptime ? uptime() : Clock::system().uptime());
    if (shown_ == now) return;
    shown_ = now;
    static_cast<Square*>(panel_.get())->paint(SpeechLightState::look(now));
}

}  // namespace burlix
