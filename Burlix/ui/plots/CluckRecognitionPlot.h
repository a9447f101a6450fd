#pragma once
// CluckRecognitionPlot: the scatter chart on which the user tunes a sound's two minimums against
// what the sound really produced: model confidence across, power up, one marker per recent
// sample (its shape and colour tell the outcome or why it was rejected), the two minimums as
// dashed orange lines. Two lines above the chart detail the hovered, else the clicked, else the
// newest sample; a click on a marker or on any place of the plot area sets both minimums at once
// through `onSetThresholds`; a legend with counts sits under the chart. The program's own clicks
// (a pop clicks at the pointer whatever page is open) are left alone: the minimums change only by
// the user's hand.
//
// The arithmetic lives in RecognitionPlotModel; this draws it. The plot changes nothing outside
// itself except through the callback, and the new minimums only appear once the embedding view
// passes them back in (`setInputs`).
//
// Main thread only.
#include <functional>
#include <vector>

#include <QWidget>

#include "Burlix/views/RecognitionPlotModel.h"

class QLabel;

namespace burlix {

// The chart itself: axes, grid, minimum lines, markers and the empty-plot message, and the
// pointer's hover and click. A press the program posted itself (`takeOwnButtonPress`) picks
// nothing.
class RecognitionChart final : public QWidget {
public:
    RecognitionChart(RecognitionPlotModel& model, std::function<void()> hovered,
                     std::function<void(RecognitionPlotModel::Thresholds)> clicked, QWidget* parent = nullptr);

    // The plot area inside the chart, where the scales map the data.
    QRectF plotArea() const;
    // Where a sample's marker is drawn, in the chart's coordinates; none for a sample without one.
    std::optional<QPointF> markerCentre(const CluckRecognition& sample) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    RecognitionPlotModel& model_;
    std::function<void()> hovered_;
    std::function<void(RecognitionPlotModel::Thresholds)> clicked_;
};

class CluckRecognitionPlot final : public QWidget {
public:
    using SetThresholds = std::function<void(float confidence, float power)>;

    CluckRecognitionPlot(RoviroSound sound, SetThresholds onSetThresholds, QWidget* parent = nullptr);

    // The inputs of the next drawing: the sound's history (oldest first) and the minimums to
    // draw (not finite: no line), and whether the sound is recognised now.
    void setInputs(std::vector<CluckRecognition> recognitions, float confidenceThreshold, float powerThreshold,
                   bool isEnabled);

    const RecognitionPlotModel& model() const { return model_; }
    RecognitionChart* chart() const { return chart_; }
    QLabel* detailLabel() const { return detail_; }
    QLabel* reasonLabel() const { return reason_; }
    QWidget* legend() const { return legend_; }
    QLabel* offNoteLabel() const { return offNote_; }

private:
    void refresh();

    RecognitionPlotModel model_;
    SetThresholds onSetThresholds_;
    QLabel* detail_ = nullptr;
    QLabel* reason_ = nullptr;
    RecognitionChart* chart_ = nullptr;
    QWidget* legend_ = nullptr;
    QLabel* accepted_ = nullptr;
    QLabel* ongoing_ = nullptr;
    QWidget* ongoingEntry_ = nullptr;
    QLabel* rejected_ = nullptr;
    QLabel* offNote_ = nullptr;
};

}  // namespace burlix
