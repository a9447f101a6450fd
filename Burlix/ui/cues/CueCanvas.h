#pragma once
// CueCanvas: a cue scene in a moving-cue overlay window. It paints the scene at the time since it
// was shown, repainting at display rate only while the scene still moves; the first frame is
// painted before the window appears. Without a compositor the window's shape follows its pixels.
//
// Main thread only.
#include <optional>

#include <QElapsedTimer>
#include <QTimer>

#include "Burlix/ui/OverlayPanel.h"
#include "Burlix/views/CueScene.h"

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
    void frame();

    CueScene scene_;
    QElapsedTimer clock_;
    QTimer frames_;
    std::optional<double> frozen_;
};

}  // namespace burlix
