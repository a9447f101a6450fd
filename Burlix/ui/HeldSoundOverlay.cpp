#include "Burlix/ui/HeldSoundOverlay.h"

#include <array>
#include <cmath>
#include <numbers>
#include <optional>
#include <utility>
#include <vector>

#include <QApplication>
#include <QColor>
#include <QCursor>
#include <QImage>
#include <QFont>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPoint>
#include <QRegion>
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
// The frames of a motion lie on a grid of this many a second, which each motion's round fills
// with a whole number of frames.
constexpr double framesPerSecond = 30;
// How long the halo's breath and the waves' sway take one way, the dots one turn, and each Z its rise.
constexpr double swingSeconds = 1.1;
constexpr double orbitSeconds = 2.4;
constexpr double riseSeconds = 1.5;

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

// How long a style's motion takes to come round, in seconds.
double roundOf(HeldSoundCueStyle style) {
    switch (style) {
        case HeldSoundCueStyle::halo:
        case HeldSoundCueStyle::waves: return 2 * swingSeconds;  // up and back
        case HeldSoundCueStyle::orbit: return orbitSeconds;
        case HeldSoundCueStyle::risingZs: return riseSeconds;
        case HeldSoundCueStyle::off: return 0;
    }
    return 0;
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

// One drawn cue. Its motion is a function of the time since it was made, shown about 30 times a
// second on a grid of frames that comes round with the motion; with reduced motion it stands
// still. Each frame is drawn once into an image at its own moment and shown as it is, so that the
// window's shape and its pixels are always of the same moment: a frame painted later than the
// moment its shape was made for would show a moving edge cut to that shape. The shape of each
// frame of the round is made from its pixels the first time the frame is shown and kept, so that
// after one round a frame costs one drawing and the shape request, and nothing while the window
// is hidden.
class CueView final : public OverlayPanel {
public:
    CueView(const RoviroSound& sound, HeldSoundCueStyle style, bool reduceMotion, std::function<double()> uptime)
        : OverlayPanel(Profile::movingCue),
          title_(QString::fromStdString(sound.title())), style_(style), paths_(pathsOf(style)), moving_(!reduceMotion),
          uptime_(uptime ? std::move(uptime) : [] { return Clock::system().uptime(); }), start_(uptime_()),
          frameCount_(moving_ ? std::size_t(std::lround(roundOf(style) * framesPerSecond)) : 0) {
        setFixedSize(HeldSoundOverlay::side, HeldSoundOverlay::side);
        setObjectName("heldSoundCue");
        setAccessibleName(title_);
        frames_.setInterval(frameMilliseconds);
        QObject::connect(&frames_, &QTimer::timeout, this, [this] { showFrame(); });
    }

protected:
    void showEvent(QShowEvent* event) override {
        // The frame the window maps with, and the one its first shape is made from, is this moment's.
        if (frameCount_ > 0) (void)take(frameNow());
        OverlayPanel::showEvent(event);
        if (frameCount_ > 0) frames_.start();
    }

    void hideEvent(QHideEvent* event) override {
        frames_.stop();
        OverlayPanel::hideEvent(event);
    }

    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // Whatever asks for the paint (a new frame, an exposure, a grab for the shape), a moving
        // cue shows the frame its shape was made for.
        if (!shown_.isNull() && shown_.devicePixelRatio() == devicePixelRatioF()) {
            painter.setCompositionMode(QPainter::CompositionMode_Source);
            painter.drawImage(QPointF(0, 0), shown_);
            return;
        }
        draw(painter, shownIndex_ ? double(*shownIndex_) / framesPerSecond : 0);
    }

private:
    std::size_t frameNow() const {
        const double t = std::max(0.0, uptime_() - start_);
        return std::size_t(std::floor(t * framesPerSecond)) % frameCount_;
    }

    // Makes frame `index` the one shown, drawn at its moment; whether it differs from the one shown.
    bool take(std::size_t index) {
        const double ratio = devicePixelRatioF();
        if (shownIndex_ == index && shown_.devicePixelRatio() == ratio) return false;
        QImage pixels(QSize(int(std::ceil(width() * ratio)), int(std::ceil(height() * ratio))), QImage::Format_ARGB32_Premultiplied);
        pixels.setDevicePixelRatio(ratio);
        pixels.fill(Qt::transparent);
        QPainter painter(&pixels);
        draw(painter, double(index) / framesPerSecond);
        painter.end();
        shown_ = std::move(pixels);
        shownIndex_ = index;
        return true;
    }

    // The motion's frame of this moment: its shape first, then its pixels, both of that frame.
    void showFrame() {
        // Until the server has exposed the window no paint of ours reaches it, and a shape grown
        // meanwhile would uncover pixels never drawn: the window keeps the frame it was mapped with.
        if (!testAttribute(Qt::WA_Mapped)) return;
        const std::size_t index = frameNow();
        if (!take(index)) return;
        if (takesShape()) reshapeTo(shapeOf(index));
        repaint();
    }

    // The shape of frame `index`, the one shown, by the panel's rule for the screen as it is now.
    const QRegion& shapeOf(std::size_t index) {
        const bool opaque = needsShape();
        const double ratio = shown_.devicePixelRatio();
        if (opaque != shapesOpaque_ || ratio != shapesRatio_) {
            shapes_.assign(frameCount_, std::nullopt);
            shapesOpaque_ = opaque;
            shapesRatio_ = ratio;
        }
        std::optional<QRegion>& shape = shapes_[index];
        if (!shape) {
            QImage pixels = shown_;
            shape = opaque ? shapePixels(pixels) : shapeDrawn(pixels);
        }
        return *shape;
    }

    void draw(QPainter& painter, double t) const {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(Qt::NoBrush);
        painter.save();
        // Shapes are laid out from the centre with y up.
        painter.translate(centre, centre);
        painter.scale(1, -1);
        if (moving_) {
            switch (style_) {
                case HeldSoundCueStyle::halo: {
                    const double scale = 0.94 + 0.12 * easedSwing(t, swingSeconds);
                    painter.scale(scale, scale);
                    break;
                }
                case HeldSoundCueStyle::waves: painter.translate(0, -3 + 6 * easedSwing(t, swingSeconds)); break;
                case HeldSoundCueStyle::orbit: painter.rotate(360 * std::fmod(t, orbitSeconds) / orbitSeconds); break;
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
                const double f = std::fmod(t + riseSeconds * i / 3, riseSeconds) / riseSeconds;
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
    // Frames in the motion's round; none when the cue stands still.
    std::size_t frameCount_;
    QTimer frames_;
    // The frame shown and its pixels.
    std::optional<std::size_t> shownIndex_;
    QImage shown_;
    // Each frame's shape once made, for the screen (opaque pixels or not) and pixel ratio they
    // were made for.
    std::vector<std::optional<QRegion>> shapes_;
    bool shapesOpaque_ = false;
    double shapesRatio_ = 0;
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
