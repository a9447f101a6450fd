#pragma once
// RoviroLiveStrip: the live monitor's lanes as drawn: for each lane the last six seconds of the
// sound's confidence as bars, its threshold as a dashed line and its detections as markers (see
// LiveStripGeometry, which decides every shape). It keeps no state of its own: the monitor hands
// it the state, the lanes and the moment to show at every redraw.
//
// Main thread only. The state is held weakly (it lives inside the controller).
#include <memory>
#include <vector>

#include <QString>
#include <QWidget>

#include "Burlix/views/LiveStripGeometry.h"

namespace burlix {

class RoviroLiveStrip final : public QWidget {
public:
    explicit RoviroLiveStrip(QWidget* parent = nullptr);

    // What the next paint shows; a state that is gone by then draws nothing. Schedules a repaint.
    // `captions` holds a lane's caption at its index (written in the lane, left, in the tertiary
    // text colour), empty for a lane without one.
    void setContent(std::weak_ptr<const RoviroLiveState> state, std::vector<RoviroLiveLane> lanes, double now,
                    double opacity, std::vector<QString> captions = {});

    // Draws the lanes onto `painter` over `size` (what a paint does; benches and tests call it).
    void render(QPainter& painter, QSizeF size) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::weak_ptr<const RoviroLiveState> state_;
    std::vector<RoviroLiveLane> lanes_;
    std::vector<QString> captions_;
    double now_ = 0;
    double opacity_ = 1;
};

}  // namespace burlix
