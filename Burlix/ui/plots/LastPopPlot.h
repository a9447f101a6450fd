#pragma once
// LastPopPlot: the Korvath recogniser's latest pops as a small scatter plot with a fading trail,
// placed by template match distance (across) and power (up), with the newest pop's power and
// distance written out above. Shown at the end of the Korvath group of the pop page so that the
// user sees where real pops fall while tuning the recogniser's sensitivity and silence floor.
//
// The arithmetic lives in LastPopPlotModel; this draws it. Main thread only.
#include <memory>
#include <vector>

#include <QWidget>

#include "Burlix/views/LastPopPlotModel.h"

class QLabel;

namespace burlix {

class BurlixController;

// The plot area with its tick labels and axis titles ("korvathPopPlot").
class LastPopCanvas final : public QWidget {
public:
    explicit LastPopCanvas(QWidget* parent = nullptr);
    void setModel(LastPopPlotModel model);
    // The canvas the dots are drawn on, inside the rounded plot area.
    QRectF canvas() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    LastPopPlotModel model_{{}};
};

class LastPopPlot final : public QWidget {
public:
    explicit LastPopPlot(QWidget* parent = nullptr);

    // The plot fed with the controller's recent Korvath pops, following them while both live.
    static LastPopPlot* forController(const std::shared_ptr<BurlixController>& controller, QWidget* parent = nullptr);

    // The pops, oldest first.
    void setSignals(std::vector<PopVisualizationSignal> pops);

    QLabel* powerLabel() const { return power_; }
    QLabel* matchLabel() const { return match_; }
    LastPopCanvas* canvas() const { return canvas_; }

private:
    QLabel* power_ = nullptr;
    QLabel* match_ = nullptr;
    LastPopCanvas* canvas_ = nullptr;
};

}  // namespace burlix
