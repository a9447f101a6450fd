#include "Burlix/ui/cues/CueCanvas.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <numbers>
#include <utility>

#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QSemaphore>
#include <QThreadPool>

namespace burlix {

namespace {

constexpr int frameMilliseconds = 16;
// The glow radius (points, at a layer's largest scale) from which a layer is drawn from a picture.
constexpr double wideGlowRadius = 6;

QColor colourOf(const CueColour& colour, double opacity) {
    return QColor::fromRgbF(float(colour.red), float(colour.green), float(colour.blue),
                            float(std::clamp(colour.alpha * opacity, 0.0, 1.0)));
}

QPointF drawnAt(CuePoint point, double side) { return {point.x, side - point.y}; }

// The runs of an outline up to `fraction` of their whole length, in order (the rest not drawn).
QPainterPath runsOf(const std::vector<CuePolyline>& runs, double side, double fraction) {
    double total = 0;
    for (const CuePolyline& run : runs) {
        const std::size_t count = run.points.size();
        for (std::size_t i = 1; i < count + (run.closed ? 1 : 0); ++i) {
            const CuePoint a = run.points[i - 1], b = run.points[i % count];
            total += std::hypot(b.x - a.x, b.y - a.y);
        }
    }
    double left = fraction >= 1 ? std::numeric_limits<double>::infinity() : std::max(fraction, 0.0) * total;
    QPainterPath drawn;
    for (const CuePolyline& run : runs) {
        const std::size_t count = run.points.size();
        if (count == 0 || left <= 0) break;
        drawn.moveTo(drawnAt(run.points.front(), side));
        const std::size_t pieces = count - 1 + (run.closed ? 1 : 0);
        bool whole = true;
        for (std::size_t i = 1; i <= pieces; ++i) {
            const CuePoint a = run.points[i - 1], b = run.points[i % count];
            const double length = std::hypot(b.x - a.x, b.y - a.y);
            if (length > left) {
                const double part = left / length;
                drawn.lineTo(drawnAt({a.x + (b.x - a.x) * part, a.y + (b.y - a.y) * part}, side));
                left = 0;
                whole = false;
                break;
            }
            left -= length;
            if (!(run.closed && i == pieces)) drawn.lineTo(drawnAt(b, side));
        }
        if (run.closed && whole) drawn.closeSubpath();
    }
    return drawn;
}

// The scene's points have y up; the widget's go down.
QPainterPath outline(const CuePath& path, double side, double strokeEnd) {
    if (!path.polylines.empty()) return runsOf(path.polylines, side, strokeEnd);
    QPainterPath drawn;
    if (path.vertices.empty()) {
        drawn.addEllipse(QPointF(path.centre.x, side - path.centre.y), path.radius, path.radius);
        return drawn;
    }
    drawn.moveTo(path.vertices.front().x, side - path.vertices.front().y);
    for (std::size_t i = 1; i < path.vertices.size(); ++i) drawn.lineTo(path.vertices[i].x, side - path.vertices[i].y);
    drawn.closeSubpath();
    return drawn;
}


// One of a layer's strokes, bottom first: its dark edge, the glow (a few wider, fainter copies
// under the shape) and its line or disc.
struct Stroke {
    const CueColour* colour;
    double alpha;  // times the colour's own alpha and the layer's opacity
    double width;  // of the pen; none at 0
    bool fill;
    Qt::PenJoinStyle join;
};

std::vector<Stroke> strokesOf(const CueLayer& layer) {
    std::vector<Stroke> strokes;
    if (layer.edgeWidth > 0) strokes.push_back({&layer.edgeColour, 1, layer.edgeWidth, false, Qt::RoundJoin});
    if (layer.shadowOpacity > 0) {
        for (const double spread : {1.0, 0.6, 0.3}) {
            const double width = (layer.filled ? 0 : layer.lineWidth) + 2 * spread * layer.shadowRadius;
            strokes.push_back({&layer.shadowColour, layer.shadowOpacity * 0.3, width, layer.filled, Qt::RoundJoin});
        }
    }
    if (layer.filled) {
        strokes.push_back({&layer.colour, 1, 0, true, Qt::RoundJoin});
    } else {
        strokes.push_back({&layer.colour, 1, layer.lineWidth, false, layer.miterJoins ? Qt::MiterJoin : Qt::RoundJoin});
    }
    return strokes;
}

// Draws `stroke` along `path` in `colour`, in the painter's coordinates.
void paintStroke(QPainter& painter, const Stroke& stroke, const QPainterPath& path, const QColor& colour) {
    if (stroke.width > 0) {
        QPen pen(colour, stroke.width, Qt::SolidLine, Qt::RoundCap, stroke.join);
        pen.setMiterLimit(2.5);
        painter.setPen(pen);
    } else {
        painter.setPen(Qt::NoPen);
    }
    painter.setBrush(stroke.fill ? QBrush(colour) : QBrush(Qt::NoBrush));
    painter.drawPath(path);
}

}  // namespace

const CueFrameStore::Frame* CueFrameStore::Frames::find(std::size_t index) const {
    return index < byIndex.size() && byIndex[index] ? &*byIndex[index] : nullptr;
}

CueFrameStore::CueFrameStore(std::size_t byteLimit, std::size_t sceneLimit)
    : byteLimit_(byteLimit), sceneLimit_(std::max<std::size_t>(sceneLimit, 1)) {}

CueFrameStore& CueFrameStore::shared() {
    // The standard ripple's 60 or so frames at its size take about 2.6 MB; a slow cue at the
    // largest size and a high ratio would take far more, and keeps what fits.
    static CueFrameStore store(24u << 20);
    return store;
}

std::shared_ptr<CueFrameStore::Frames> CueFrameStore::framesFor(const CueScene& scene, double ratio, bool shaped) {
    for (auto at = scenes_.begin(); at != scenes_.end();) {
        const auto next = std::next(at);
        if ((*at)->ratio != ratio || (*at)->shaped != shaped) drop(at);
        at = next;
    }
    for (auto at = scenes_.begin(); at != scenes_.end(); ++at) {
        if ((*at)->scene == scene) {
            scenes_.splice(scenes_.begin(), scenes_, at);
            return scenes_.front();
        }
    }
    auto frames = std::make_shared<Frames>(Frames{scene, ratio, shaped, {}, 0});
    scenes_.push_front(frames);
    while (scenes_.size() > sceneLimit_) drop(std::prev(scenes_.end()));
    return frames;
}

void CueFrameStore::keep(Frames& frames, std::size_t index, Frame frame) {
    const auto held = std::find_if(scenes_.begin(), scenes_.end(), [&](const auto& kept) { return kept.get() == &frames; });
    if (held == scenes_.end()) return;
    if (frames.byIndex.size() <= index) frames.byIndex.resize(index + 1);
    if (frames.byIndex[index]) return;
    // A frame where nothing moved since the one before shares its image, and the window can
    // tell that there is nothing to show by the image alone.
    const Frame* before = index > 0 ? frames.find(index - 1) : nullptr;
    if (before != nullptr && before->pixels == frame.pixels && before->shape == frame.shape) {
        frames.byIndex[index] = *before;
        return;
    }
    const std::size_t size = std::size_t(frame.pixels.sizeInBytes());
    if (size > byteLimit_) return;
    for (auto oldest = std::prev(scenes_.end()); bytes_ + size > byteLimit_ && oldest != held;) {
        const auto newer = std::prev(oldest);
        drop(oldest);
        oldest = newer;
    }
    if (bytes_ + size > byteLimit_) return;
    frames.byIndex[index] = std::move(frame);
    frames.bytes += size;
    bytes_ += size;
}

void CueFrameStore::drop(std::list<std::shared_ptr<Frames>>::iterator at) {
    bytes_ -= (*at)->bytes;
    scenes_.erase(at);
}

CueCanvas::CueCanvas(CueScene scene) : OverlayPanel(Profile::movingCue), scene_(std::move(scene)) {
    const int side = int(std::ceil(scene_.side()));
    setFixedSize(side, side);
    frames_.setInterval(frameMilliseconds);
    frames_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&frames_, &QTimer::timeout, this, [this] { frame(); });
}

void CueCanvas::freezeAt(double seconds) {
    frozen_ = seconds;
    frames_.stop();
    update();
}

double CueCanvas::elapsed() const {
    if (frozen_) return *frozen_;
    return clock_.isValid() ? double(clock_.nsecsElapsed()) / 1e9 : 0.0;
}

void CueCanvas::showEvent(QShowEvent* event) {
    if (!clock_.isValid()) clock_.start();
    // A shaped window's first frame is taken before the panel shapes the window by its pixels and
    // lays them down as its background, before the window maps: the frame on the screen from
    // the map on, and the one the first exposure paints, is the one the shape was made for.
    if (!frozen_ && takesShape()) (void)take(0);
    OverlayPanel::showEvent(event);
    // The frames run even where the motion's time has passed meanwhile (a busy machine can take
    // longer to show the window than a short cue lasts): the first tick then shows its last frame
    // and stops, where the window would otherwise keep its first frame for good.
    if (!frozen_) frames_.start();
}

void CueCanvas::hideEvent(QHideEvent* event) {
    frames_.stop();
    OverlayPanel::hideEvent(event);
}

double CueCanvas::momentOf(std::size_t index) const {
    return std::min(double(index) * frameMilliseconds / 1000, scene_.animationEnd());
}

void CueCanvas::frame() {
    // Until the server has exposed the window no paint of ours reaches it, and a shape grown
    // meanwhile would uncover pixels never drawn: the window keeps the frame it was mapped with.
    if (!testAttribute(Qt::WA_Mapped)) return;
    const double now = elapsed();
    const double end = scene_.animationEnd();
    const auto last = std::size_t(std::ceil(end * 1000 / frameMilliseconds));
    if (now >= end) frames_.stop();
    const std::size_t index = now >= end ? last : std::min(std::size_t(std::lround(now * 1000 / frameMilliseconds)), last);
    if (!take(index)) return;
    // The shape first: a window's paint reaches only what its shape holds, so a frame painted
    // before its shape grew would leave the ring it gained showing older pixels.
    if (!shown_.shape.isEmpty()) reshapeTo(shown_.shape);
    showsKeptFrame_ = true;
    repaint();
    showsKeptFrame_ = false;  // a later paint of an unshaped window (an exposure) draws its own moment
}

bool CueCanvas::take(std::size_t index) {
    const double ratio = devicePixelRatioF();
    const bool shaped = needsShape();
    if (!kept_ || kept_->ratio != ratio || kept_->shaped != shaped) {
        kept_ = CueFrameStore::shared().framesFor(scene_, ratio, shaped);
        shownIndex_.reset();
    }
    if (shownIndex_ == index) return false;
    CueFrameStore::Frame next;
    if (const CueFrameStore::Frame* found = kept_->find(index)) {
        next = *found;
    } else {
        next = drawFrame(index, ratio, shaped);
        CueFrameStore::shared().keep(*kept_, index, next);
    }
    // A frame where nothing moved shares the image of the one before: nothing to show.
    const bool unchanged = shownIndex_ && next.pixels.cacheKey() == shown_.pixels.cacheKey();
    shownIndex_ = index;
    if (unchanged) return false;
    shown_ = std::move(next);
    return true;
}

CueFrameStore::Frame CueCanvas::drawFrame(std::size_t index, double ratio, bool shaped) {
    const Moment moment{rect(), ratio, momentOf(index)};
    QImage pixels(QSize(int(std::ceil(width() * ratio)), int(std::ceil(height() * ratio))), QImage::Format_ARGB32_Premultiplied);
    pixels.setDevicePixelRatio(ratio);
    const auto draw = [this, moment, &pixels] {
        QPainter painter(&pixels);
        paintScene(painter, moment);
    };
    // Qt's raster engine hands every tall blend to its pool's thread and waits for it, a dozen
    // times a frame here; on that thread it blends in place. So the frame, an image of its own
    // that nothing else touches meanwhile, is drawn there whole: one hand-off a frame. Where the
    // pool's thread is busy it is drawn here.
    QSemaphore drawn;
    if (QThreadPool::globalInstance()->tryStart([&draw, &drawn] {
            draw();
            drawn.release();
        })) {
        drawn.acquire();
    } else {
        draw();
    }
    CueFrameStore::Frame frame{std::move(pixels), {}};
    if (shaped) {
        frame.shape = shapePixels(frame.pixels);
    } else if (takesShape()) {
        frame.shape = shapeDrawn(frame.pixels);
    }
    return frame;
}

void CueCanvas::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // A shaped window always shows the frame its shape was made for, whatever asks for the paint
    // (a new frame, an exposure, a grab for the shape): a moment of its own, laid inside another
    // moment's shape, would show black where that moment is clear.
    const bool shapedFrame = !frozen_ && !shown_.shape.isEmpty() && shown_.pixels.devicePixelRatio() == devicePixelRatioF();
    setPaintsShapedPixels(shapedFrame);
    if (std::exchange(showsKeptFrame_, false) || shapedFrame) {
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.drawImage(QPointF(0, 0), shown_.pixels);
        return;
    }
    paintScene(painter, {rect(), devicePixelRatioF(), elapsed()});
}

void CueCanvas::paintScene(QPainter& painter, const Moment& moment) {
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(moment.area, Qt::transparent);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    const double side = scene_.side();
    const QPointF centre(scene_.centre().x, side - scene_.centre().y);
    const std::vector<CueLayerSample> samples = scene_.sample(moment.seconds);
    if (pictures_.size() != samples.size()) pictures_.assign(samples.size(), {});
    for (std::size_t index = 0; index < samples.size(); ++index) {
        const CueLayer& layer = scene_.layers()[index];
        const CueLayerSample& now = samples[index];
        if (now.opacity <= 0) continue;
        painter.save();
        // Each layer moves, turns and scales about its pivot (the view's centre unless it has
        // one), its line and glow with it; turns are counterclockwise on screen.
        const QPointF pivot = layer.pivot ? drawnAt(*layer.pivot, side) : centre;
        painter.translate(pivot + QPointF(now.translationX, -now.translationY));
        painter.rotate(-now.rotation * 180 / std::numbers::pi);
        const Picture* picture = now.strokeEnd >= 1 ? pictureOf(index, now.scale, moment.ratio) : nullptr;
        const std::vector<Stroke> strokes = strokesOf(layer);
        if (picture) {
            // Each stroke as drawn once at a scale at most twice this one, shrunk to this one and
            // laid down at its own opacity, as if drawn afresh.
            painter.scale(now.scale / picture->scale, now.scale / picture->scale);
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            for (std::size_t at = 0; at < strokes.size(); ++at) {
                painter.setOpacity(std::clamp(strokes[at].colour->alpha * strokes[at].alpha * now.opacity, 0.0, 1.0));
                painter.drawImage(picture->corner, picture->strokes[at]);
            }
        } else {
            painter.scale(now.scale, now.scale);
            painter.translate(-pivot);
            const QPainterPath path = outline(layer.path, side, now.strokeEnd);
            for (const Stroke& stroke : strokes) paintStroke(painter, stroke, path, colourOf(*stroke.colour, stroke.alpha * now.opacity));
        }
        painter.restore();
    }
}

const CueCanvas::Picture* CueCanvas::pictureOf(std::size_t index, double scale, double ratio) {
    const CueLayer& layer = scene_.layers()[index];
    double largest = 0;
    bool drawnWhole = true;
    for (const CueAnimation& animation : layer.animations) {
        for (const double value : animation.scale.values) largest = std::max(largest, std::abs(value));
        for (const double value : animation.strokeEnd.values) drawnWhole = drawnWhole && value >= 1;
    }
    if (largest == 0) largest = 1;
    // Wide glows cost most of a frame; a layer with a narrow glow or none is drawn afresh each
    // frame, as cheap as shrinking a picture and exact. So is one drawn in part.
    const bool wideGlow = layer.shadowOpacity > 0 && layer.shadowRadius * largest >= wideGlowRadius;
    if (!wideGlow || !drawnWhole || scale <= 0 || scale > largest) return nullptr;
    // Pictures at the largest scale and at its halves: shrinking one by at most half keeps its
    // lines as crisp as drawing them afresh.
    const int octave = std::min(int(std::floor(std::log2(largest / scale))), 6);
    const double drawnScale = largest / std::exp2(octave);
    std::vector<Picture>& pictures = pictures_[index];
    if (pictures.size() <= std::size_t(octave)) pictures.resize(std::size_t(octave) + 1);
    Picture& picture = pictures[std::size_t(octave)];
    if (!picture.strokes.empty() && picture.ratio == ratio) return &picture;

    // The layer about its pivot at `drawnScale`, in whole device pixels with room for its widest
    // stroke; each stroke opaque on its own image, so that it keeps its own opacity when laid down.
    const double side = scene_.side();
    const QPointF pivot = layer.pivot ? drawnAt(*layer.pivot, side) : QPointF(scene_.centre().x, side - scene_.centre().y);
    const QPainterPath path = outline(layer.path, side, 1).translated(-pivot);
    const std::vector<Stroke> strokes = strokesOf(layer);
    double widest = 0;
    for (const Stroke& stroke : strokes) widest = std::max(widest, stroke.width);
    const QRectF reach = QTransform::fromScale(drawnScale, drawnScale)
                             .mapRect(path.boundingRect().adjusted(-widest, -widest, widest, widest))
                             .adjusted(-2, -2, 2, 2);
    const QRect pixels(QPoint(int(std::floor(reach.left() * ratio)), int(std::floor(reach.top() * ratio))),
                       QPoint(int(std::ceil(reach.right() * ratio)) - 1, int(std::ceil(reach.bottom() * ratio)) - 1));
    picture = Picture{drawnScale, ratio, QPointF(pixels.left() / ratio, pixels.top() / ratio), {}};
    for (const Stroke& stroke : strokes) {
        QImage image(pixels.size(), QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.translate(-picture.corner);
        painter.scale(drawnScale, drawnScale);
        paintStroke(painter, stroke, path, colourOf(CueColour{stroke.colour->red, stroke.colour->green, stroke.colour->blue, 1}, 1));
        painter.end();
        picture.strokes.push_back(std::move(image));
    }
    return &picture;
}

}  // namespace burlix
