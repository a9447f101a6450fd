#pragma once
// HissContentView: the page of the Korvath hiss recogniser and of hiss scrolling: the switch with
// the state indicator, the four recognition parameters with "Reset Hiss", the live signal
// (HissTelemetryView), the hiss's calls to trigger, whether hissing gives Quennivar more time,
// and scrolling (switch, cursor cue, direction, loudness range and top speed).
//
// Every control writes straight through the controller's published state; the page keeps none.
// Main thread only. Built once; it refreshes (under QSignalBlocker, never writing back) once per
// event-loop turn after the controller's hiss values change. It does not watch the telemetry
// model: the indicator and the telemetry view do, so their frequent updates redraw only them.
#include <array>
#include <memory>

#include <QWidget>

#include "Platform/UserDefaults.h"

class QCheckBox;
class QLabel;

namespace burlix {

class BurlixController;
class DoubleSlider;
class HissStateIndicator;
class HissTelemetryView;
class PublishedAdapter;
class SoundSequenceControls;
namespace SoundPageParts {
class Segmented;
}

class HissContentView final : public QWidget {
public:
    // The seven parameter rows, in page order.
    enum Row { sensitivity, minimumHiss, releaseThreshold, speechGuard, controlStarts, fullSpeed, maximumSpeed };

    // `defaults` holds the sequence controls' switches and must outlive the page.
    HissContentView(const std::shared_ptr<BurlixController>& controller, UserDefaults& defaults, QWidget* parent = nullptr);
    void refresh();

    // "Reset Hiss": the recogniser's defaults, scrolling down at 900 px/s; switches and cue stay.
    void resetHiss();

    QCheckBox* enabledBox() const { return enabled_; }
    QCheckBox* extendBox() const { return extend_; }
    QCheckBox* scrollBox() const { return scroll_; }
    DoubleSlider* slider(Row row) const { return sliders_.at(row); }
    QLabel* valueLabel(Row row) const { return values_.at(row); }
    SoundPageParts::Segmented* directionPicker() const { return direction_; }
    HissStateIndicator* stateIndicator() const { return indicator_; }
    HissTelemetryView* telemetryView() const { return telemetry_; }

private:
    QWidget* parameterRow(Row row, const char* title, const char* subtitle, double low, double high, double step);

    std::weak_ptr<BurlixController> controller_;
    PublishedAdapter* adapter_ = nullptr;
    QCheckBox* enabled_ = nullptr;
    QCheckBox* extend_ = nullptr;
    QCheckBox* scroll_ = nullptr;
    HissStateIndicator* indicator_ = nullptr;
    HissTelemetryView* telemetry_ = nullptr;
    SoundPageParts::Segmented* direction_ = nullptr;
    std::array<DoubleSlider*, 7> sliders_{};
    std::array<QLabel*, 7> values_{};
};

}  // namespace burlix
