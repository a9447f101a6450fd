#pragma once
// CueCanvas: a cue scene in a moving-cue overlay window. It paints the scene at the time since it
// was shown, repainting at display rate only while the scene still moves; the first frame is
// drawn before the window appears (and, without a compositor, shapes it and is its background
// when it maps), and no later frame is shown before the window is exposed. Each animation frame shows the scene at the frame grid's
// tick nearest the time (ticks 16 ms apart from the showing, the last one at the animation's
// end), drawn once into an image and kept in the shared `CueFrameStore`: the next cue of the same
// scene shows the kept images instead of drawing them again. On X11 the window's shape follows
// its pixels; a kept frame carries both, its pixels already opaque inside its shape where no
// compositor blends the screen.
//
// Main thread only.
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <vector>

#include <QElapsedTimer>
#include <QImage>
#include <QPointF>
#include <QRect>
#include <QRegion>
#include <QTimer>

#include "Burlix/ui/OverlayPanel.h"
#include "Burlix/views/CueScene.h"

class QPainter;

namespace burlix {

// Finished cue frames kept between cues. Every pop of the same sound at the same size shows the
// same scene, so its frames are drawn by the first and shown as they are by the next ones. The
// frames of a few scenes are kept, the latest used first, within a limit of bytes; a scene that
// differs in any way (size, colour, outline, motion) has frames of its own, and a change of the
// device pixel ratio or of shaping drops every kept frame.
class CueFrameStore {
public:
    struct Frame {
        QImage pixels;   // the whole window, premultiplied; opaque inside `shape` when shaped
        QRegion shape;   // the window's shape for these pixels; empty off X11
    };
    // One scene's frames as drawn at one ratio, by frame number.
    struct Frames {
        CueScene scene;
        double ratio = 1;
        bool shaped = false;
        std::vector<std::optional<Frame>> byIndex;
        std::size_t bytes = 0;
        const Frame* find(std::size_t index) const;
    };

    explicit CueFrameStore(std::size_t byteLimit, std::size_t sceneLimit = 4);
    // The store the cue windows share.
    static CueFrameStore& shared();

    // The frames kept for `scene` drawn at `ratio` (device pixels per point), shaped or not: none
    // yet when it is new.
    std::shared_ptr<Frames> framesFor(const CueScene& scene, double ratio, bool shaped);
    // Keeps `frame` as frame `index` of `frames`, unless the store no longer holds them or it
    // would pass the limit with no other scene's frames left to drop. A frame whose pixels equal
    // the frame before it shares that frame's image.
    void keep(Frames& frames, std::size_t index, Frame frame);
    // The bytes of the images kept.
    std::size_t bytes() const { return bytes_; }

private:
    void drop(std::list<std::shared_ptr<Frames>>::iterator at);

    std::size_t byteLimit_;
    std::size_t sceneLimit_;
    std::size_t bytes_ = 0;
    std::list<std::shared_ptr<Frames>> scenes_;  // the latest used first
};

class CueCanvas : public OverlayPanel {
public:
    explicit CueCanvas(CueScene scene);

    const CueScene& scene() const { return scene_; }
    // Holds the drawing at one moment (seconds since shown) instead of the running clock; for
    // pictures of a cue mid-animation.
    void freezeAt(double seconds);
    // Seconds since the window was shown (0 before).
    double elapsed() const;
    bool isAnimating() const { return frames_.isActive(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    // A layer drawn whole about its pivot at `scale`: one opaque image per stroke (edge, glows,
    // line), each `corner` placed in the pivot's coordinates at that scale.
    struct Picture {
        double scale = 1;
        double ratio = 1;  // device pixels per point
        QPointF corner;
        std::vector<QImage> strokes;
    };

    // What a frame is drawn for, taken from the window beforehand: a frame may be drawn on
    // another thread while the main thread waits for it.
    struct Moment {
        QRect area;      // the window's, in points
        double ratio;    // device pixels per point
        double seconds;  // since shown
    };

    void frame();
    // Makes frame `index` the one shown (`shown_`), from the store or drawn; false when it shows
    // nothing new (the same frame, or one where nothing moved).
    bool take(std::size_t index);
    // Frame `index`'s image, drawn for `ratio` and made opaque inside its shape when `shaped` (no
    // compositor), with the shape of all it draws otherwise on X11.
    CueFrameStore::Frame drawFrame(std::size_t index, double ratio, bool shaped);
    // The moment frame `index` shows (seconds since shown).
    double momentOf(std::size_t index) const;
    // The scene at `moment`, over a clear ground. Touches only the painter, the scene and the
    // pictures: never the window.
    void paintScene(QPainter& painter, const Moment& moment);
    // The layer's picture at the largest scale its animations reach or at a half, quarter, … of
    // it: the one at most twice `scale`, drawn on first use at `ratio`. Null where the layer is
    // drawn afresh (a narrow glow or none, only part of its outline, or beyond its largest scale).
    const Picture* pictureOf(std::size_t index, double scale, double ratio);

    CueScene scene_;
    QElapsedTimer clock_;
    QTimer frames_;
    std::optional<double> frozen_;
    // The frames of this scene in the store, the frame shown last (and its number), and whether
    // the next paint shows it.
    std::shared_ptr<CueFrameStore::Frames> kept_;
    CueFrameStore::Frame shown_;
    std::optional<std::size_t> shownIndex_;
    bool showsKeptFrame_ = false;
    // Per layer, the pictures `pictureOf` drew, by how many halvings of the largest scale.
    std::vector<std::vector<Picture>> pictures_;
};

}  // namespace burlix
