#pragma once
// CueCanvas: a cue scene in a moving-cue overlay window. It paints the scene at the time since it
// was shown, repainting at display rate only while the scene still moves; the first frame is
// painted before the window appears. Without a compositor the window's shape follows its pixels:
// each animation frame is then drawn once, into an image that is both put on screen and shaped by.
//
// Main thread only.
#include <optional>
#include <vector>

#include <QElapsedTimer>
#include <QImage>
#include <QPointF>
#include <QRect>
#include <QTimer>

#include "Burlix/ui/OverlayPanel.h"
#include "Burlix/views/CueScene.h"

class QPainter;

namespace burlix {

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
    // The frame `frame` drew for the window and its shape, and whether the next paint shows it.
    QImage drawnFrame_;
    bool showsDrawnFrame_ = false;
    // Per layer, the pictures `pictureOf` drew, by how many halvings of the largest scale.
    std::vector<std::vector<Picture>> pictures_;
};

}  // namespace burlix
