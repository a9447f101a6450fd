#include "Burlix/ui/HissLight.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <QColor>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QRect>
#include <QScreen>
#include <QWidget>

#include "Burlix/ui/OverlayPanel.h"

namespace burlix {

namespace {

const QColor fillColor = QColor::fromRgbF(0.2f, 0.85f, 0.8f, 1.0f);
const QColor trackColor = QColor::fromRgbF(0.15f, 0.15f, 0.15f, 0.75f);
const QColor borderColor = QColor::fromRgbF(0.6f, 0.6f, 0.6f, 0.5f);
constexpr const char* hissLightText = "Hissing extends dictation";

// The bar: a dark track with a light border, filled from the left by 3.75 points per step.
class BarView final : public OverlayPanel {
public:
    BarView() : OverlayPanel(Profile::fixedIndicator) {
        setFixedSize(HissLight::width, HissLight::height);
        setObjectName("hissLight");
        setAccessibleName(hissLightText);
    }
    void setSteps(int steps) {
        steps_ = steps;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF bounds = rect();
        QPainterPath clip;
        clip.addRoundedRect(bounds, 1, 1);
        painter.setClipPath(clip);
        painter.fillRect(bounds, trackColor);
        const double filled = steps_ * double(HissLight::width) / HissLight::stepCount;
        if (filled > 0) painter.fillRect(QRectF(0, 0, filled, HissLight::height), fillColor);
        // The border is drawn over the fill, inside the bounds.
        painter.setPen(QPen(borderColor, 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(bounds.adjusted(0.5, 0.5, -0.5, -0.5), 1, 1);
    }

private:
    int steps_ = 0;
};

}  // namespace

HissLight::HissLight() = default;

HissLight::~HissLight() {
    *self_ = nullptr;
    if (hideTask_) MainActor::executor()->cancel(*hideTask_);
}

int HissLight::steps(float level) {
    const double steps = std::round(std::min(double(level), 1.0) * stepCount);
    return std::max(1, int(steps));
}

QRect HissLight::frame(const QRect& visibleFrame) {
    // Measured from the bottom edge upward, as the corner is defined; Qt counts y downward.
    const int bottom = visibleFrame.y() + visibleFrame.height();
    return QRect(visibleFrame.x() + leftInset, bottom - bottomInset - height, width, height);
}

QWidget* HissLight::window() const { return panel_.get(); }

void HissLight::update(float level) {
    if (!enabled_) return;
    if (level > 0) {
        if (hideTask_) MainActor::executor()->cancel(*std::exchange(hideTask_, std::nullopt));
        if (!panel_) show();
        setFill(steps(level));
        return;
    }
    // Zero, below zero or not a number: the bar empties and goes out a moment later.
    if (!panel_ || hideTask_) return;
    setFill(0);
    hideTask_ = MainActor::asyncAfter(hideDelaySeconds, [self = self_] {
        HissLight* light = *self;
        if (light == nullptr || !light->hideTask_) return;
        light->hideTask_.reset();
        light->hide();
    });
}

void HissLight::hide() {
    if (hideTask_) MainActor::executor()->cancel(*std::exchange(hideTask_, std::nullopt));
    if (panel_) panel_->hide();
    panel_.reset();
    shown_.reset();
}

void HissLight::show() {
    if (panel_) return;
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return;  // a later positive level tries again
    auto panel = std::make_unique<BarView>();
    panel->setWindowTitle(hissLightText);
    panel->setGeometry(frame(screen->availableGeometry()));
    panel->show();
    panel_ = std::move(panel);
    shown_.reset();
}

void HissLight::setFill(int steps) {
    if (!panel_ || shown_ == steps) return;
    shown_ = steps;
    static_cast<BarView*>(panel_.get())->setSteps(steps);
}

}  // namespace burlix
