#pragma once
// HissHistoryChart: the "Live control trace": the last few seconds of hiss frames as three lines
// (match, brightness, proposed speed) over a light grid, a dashed threshold line and a tint behind
// every active frame, drawn in one QPainter pass per update; a header with the legend and a
// footer naming the span. It keeps nothing but the frames and threshold it was last given.
//
// Main thread only.
#include <vector>

#include <QWidget>

#include "Burlix/audio/KorvathHissDetector.h"

class QLabel;

namespace burlix {

// The plot area alone; the chart puts it between its header and footer.
class HissHistoryPlot final : public QWidget {
public:
    explicit HissHistoryPlot(QWidget* parent = nullptr);
    void setInputs(std::vector<HissDetectorFrame> frames, float threshold);
    // Draws the plot into `painter` over a canvas of `width` × `height` (the plot's inner area).
    static void draw(QPainter& painter, double width, double height, const std::vector<HissDetectorFrame>& frames,
                     float threshold);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<HissDetectorFrame> frames_;
    float threshold_ = 0;
};

class HissHistoryChart final : public QWidget {
public:
    explicit HissHistoryChart(QWidget* parent = nullptr);
    void setInputs(std::vector<HissDetectorFrame> frames, float threshold);
    HissHistoryPlot* plot() const { return plot_; }
    QLabel* emptyLabel() const { return empty_; }

private:
    HissHistoryPlot* plot_ = nullptr;
    QLabel* empty_ = nullptr;
};

}  // namespace burlix
