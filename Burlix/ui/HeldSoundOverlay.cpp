#include "Burlix/ui/HeldSoundOverlay.h"

#include <array>
#include <cmath>
#include <numbers>
#include <utility>

#include <QApplication>
#include <QColor>
#include <QCursor>
#include <QElapsedTimer>
#include <QFont>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPoint>
#include <QTimer>
#include <QWidget>

#include "Burlix/ui/OverlayPanel.h"
#include "Platform/Clock.h"
#include "Platform/InputEvents.h"

namespace burlix {

namespace {

const QColor teal = QColor::fromRgbF(0.34f, 0.91f, 0.83f, 1.0f);
const QColor mint = QColor::fromRgbF(0.85f, 1.0f, 0.93f, 1.0f);
const QColor violet = QColor::fromRgbF(0.7f, 0.56f, 1.0f, 1.0f);
const QColor lavender = QColor::fromRgbF(0.88f, 0.84f, 1.0f, 1.0f);
const QColor outline = QColor::fromRgbF(0.0f, 0.0f, 0.0f, 0.65f);
constexpr double centre = HeldSoundOverlay::side / 2.0;
constexpr double outlineWidth = 4.4;
constexpr double strokeWidth = 2.2;
constexpr int frameMilliseconds = 33;

// Each stroke is drawn twice: a dark outline under the colour, so it reads on any background.
void strokeTwice(QPainter& painter, const QPainterPath& path, const QColor& colour) {
    for (const auto& [pen, width] : {std::pair{outline, outlineWidth}, std::pair{colour, strokeWidth}}) {
        painter.setPen(QPen(pen, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawPath(path);
    }
}

// Up and back, easing in and out at both ends: 0 → 1 over `seconds`, then back.
double easedSwing(double t, double seconds) {
    const double u = std::fmod(t, 2 * seconds) / seconds;
    const double p = u <= 1 ? u : 2 - u;
    return p * p * (3 - 2 * p);
}

// Points relative to the centre, y up.
QPainterPath circle(double radius, QPointF at = {}) {
    QPainterPath path;
    path.addEllipse(at, radius, radius);
    return path;
}

// The style's paths, drawn in the order teal, mint, teal.
std::vector<QPainterPath> pathsOf(HeldSoundCueStyle style) {
    switch (style) {
        case HeldSoundCueStyle::halo: return {circle(19), circle(25)};
        case HeldSoundCueStyle::waves: {
            std::vector<QPainterPath> waves;
            for (double k : {-7.0, 0.0, 7.0}) {
                QPainterPath wave(QPointF(17, -13 + k));
                wave.cubicTo(QPointF(34, -11 + k), QPointF(17, 11 + k), QPointF(34, 13 + k));
                waves.push_back(wave);
            }
            return waves;
        }
        case HeldSoundCueStyle::orbit: {
            QPainterPath dots;
            for (double degrees : {0.0, 120.0, 240.0}) {
                const double radians = degrees * std::numbers::pi / 180;
                dots.addPath(circle(2.8, QPointF(24 * std::cos(radians), 24 * std::sin(radians))));
            }
            return {dots};
        }
        case HeldSoundCueStyle::risingZs:
        case HeldSoundCueStyle::off: return {};
    }
    return {};
}

// One drawn cue. Its motion is a function of the time since it was made, redrawn about 30 times
// a second; with reduced motion it stands still.
class CueView final : public OverlayPanel {
public:
    CueView(const RoviroSound& sound, HeldSoundCueStyle style, bool reduceMotion, std::function<double()> uptime)
        : OverlayPanel(Profile::movingCue),
          title_(QString::fromStdString(sound.title())), style_(style), paths_(pathsOf(style)), moving_(!reduceMotion),
          uptime_(uptime ? std::move(uptime) : [] { return Clock::system().uptime(); }), start_(uptime_()) {
        setFixedSize(HeldSoundOverlay::side, HeldSoundOverlay::side);
        setObjectName("heldSoundCue");
        setAccessibleName(title_);
        if (moving_ && style != HeldSoundCueStyle::off) {
            // The drawing moves: without a compositor the shape moves with it.
            QObject::connect(&frames_, &QTimer::timeout, this, [this] {
                update();
                reshape();
            });
            frames_.start(frameMilliseconds);
        }
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const double t = moving_ ? uptime_() - start_ : 0;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(Qt::NoBrush);
        painter.save();
        // Shapes are laid out from the centre with y up.
        painter.translate(centre, centre);
        painter.scale(1, -1);
        if (moving_) {
            switch (style_) {
                case HeldSoundCueStyle::halo: {
                    const double scale = 0.94 + 0.12 * easedSwing(t, 1.1);
                    painter.scale(scale, scale);
                    break;
                }
                case HeldSoundCueStyle::waves: painter.translate(0, -3 + 6 * easedSwing(t, 1.1)); break;
                case HeldSoundCueStyle::orbit: painter.rotate(360 * std::fmod(t, 2.4) / 2.4); break;
                case HeldSoundCueStyle::risingZs:
                case HeldSoundCueStyle::off: break;
            }
        }
        const std::array colours{teal, mint, teal};
        for (std::size_t index = 0; index < paths_.size(); ++index) strokeTwice(painter, paths_[index], colours[index % 3]);
        if (style_ == HeldSoundCueStyle::risingZs) drawZs(painter, t);
        painter.restore();

        // The title along the bottom edge, mint on a dark halo.
        QFont font = QApplication::font();
        font.setPixelSize(11);
        font.setWeight(QFont::Medium);
        painter.setFont(font);
        const QRectF titleRect(0, HeldSoundOverlay::side - 14, HeldSoundOverlay::side, 14);
        painter.setPen(QColor(0, 0, 0));
        for (const QPointF offset : {QPointF(-1, 0), QPointF(1, 0), QPointF(0, -1), QPointF(0, 1)}) {
            painter.drawText(titleRect.translated(offset), Qt::AlignCenter, title_);
        }
        painter.setPen(mint);
        painter.drawText(titleRect, Qt::AlignCenter, title_);
    }

private:
    // Three Z letters rising to the upper right one after another, each 1.5 s, half a second apart.
    void drawZs(QPainter& painter, double t) const {
        QPainterPath letter(QPointF(2, 10));
        letter.lineTo(10, 10);
        letter.lineTo(2, 2);
        letter.lineTo(10, 2);
        letter.translate(-6, -6);  // about the letter's middle
        for (int i = 0; i < 3; ++i) {
            QPointF position = QPointF(14, 12) + QPointF(18, 19) * (i / 2.0);
            double scale = 0.7 + 0.25 * i;
            double opacity = 1;
            if (moving_) {
                const double f = std::fmod(t + 1.5 * i / 3, 1.5) / 1.5;
                position = QPointF(14, 12) + QPointF(18, 19) * f;
                scale = 0.6 + 0.65 * f;
                opacity = f < 0.2 ? f / 0.2 : f <= 0.7 ? 1 : (1 - f) / 0.3;
            }
            painter.save();
            painter.setOpacity(opacity);
            painter.translate(position);
            painter.scale(scale, scale);
            strokeTwice(painter, letter, i == 1 ? lavender : violet);
            painter.restore();
        }
    }

    QString title_;
    HeldSoundCueStyle style_;
    std::vector<QPainterPath> paths_;
    bool moving_;
    std::function<double()> uptime_;
    double start_;
    QTimer frames_;
};

}  // namespace

HeldSoundOverlay::HeldSoundOverlay() {
    pointer = [] { return QCursor::pos(); };
    reduceMotion = desktopReducesMotion;
    uptime = [] { return Clock::system().uptime(); };
}

HeldSoundOverlay::~HeldSoundOverlay() { *self_ = nullptr; }

std::unique_ptr<OverlayPanel> HeldSoundOverlay::makeView(const RoviroSound& sound, HeldSoundCueStyle style, bool reduceMotion,
                                                        std::function<double()> uptime) {
    return std::make_unique<CueView>(sound, style, reduceMotion, std::move(uptime));
}

QWidget* HeldSoundOverlay::window() const { return panel_.get(); }

bool HeldSoundOverlay::isShown() const { return panel_ && panel_->isShown(); }

void HeldSoundOverlay::update(const std::optional<RoviroSound>& sound, HeldSoundCueStyle style, double lifetime,
                              const std::optional<QPoint>& at) {
    if (!sound) return hide(std::nullopt);
    if (style == HeldSoundCueStyle::off) return hide(sound);
    const std::int64_t generation = ++generation_;

    // The same sound and style keep their view (and its motion); anything else gets a new one.
    if (!panel_ || sound_ != sound || style_ != style) {
        if (panel_) panel_->hide();
        auto panel = makeView(*sound, style, reduceMotion && reduceMotion(), uptime);
        panel->setWindowTitle(QString::fromStdString(sound->title()));
        panel_ = std::move(panel);
        sound_ = sound;
        style_ = style;
    }
    moveTo(at ? *at : pointer());
    if (!panel_->isShown()) panel_->show();

    if (!at && !positionTimer_) {
        positionTimer_ = std::make_unique<Timer>(MainActor::executor(), followInterval, followInterval, [self = self_] {
            if (HeldSoundOverlay* overlay = *self) overlay->moveTo(overlay->pointer());
        });
    }
    MainActor::asyncAfter(lifetime, [self = self_, generation, sound] {
        HeldSoundOverlay* overlay = *self;
        if (overlay != nullptr && overlay->generation_ == generation) overlay->hide(sound);
    });
}

void HeldSoundOverlay::hide(const std::optional<RoviroSound>& sound) {
    if (sound && sound_ != sound) return;
    ++generation_;
    positionTimer_.reset();
    if (panel_) panel_->hide();
}

void HeldSoundOverlay::moveTo(const QPoint& point) {
    if (panel_) panel_->move(point - QPoint(side / 2, side / 2));
}

}  // namespace burlix
