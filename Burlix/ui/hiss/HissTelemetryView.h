#pragma once
// The hiss page's live parts, over the controller's hiss state and its telemetry model:
// - HissStateIndicator: a coloured dot and the recogniser's state ("Hissing", "Too quiet", …);
// - HissMetricBar: one labelled meter (title, gauge with an optional threshold mark, value);
// - HissTelemetryView: "Live signal" with the "Visualize" switch, the four meters (or the paused
//   line), the history chart, and a footer with the count, the last duration and what scrolling
//   does.
//
// Main thread only. They keep no state: each redraws from the published values once per
// event-loop turn after the controller or the telemetry model publishes. The controller is held
// weakly (the telemetry model lives inside it).
#include <array>
#include <memory>

#include <QWidget>

class QCheckBox;
class QLabel;

namespace burlix {

class BurlixController;
class HissHistoryChart;
class PublishedAdapter;

class HissStateIndicator final : public QWidget {
public:
    explicit HissStateIndicator(const std::shared_ptr<BurlixController>& controller, QWidget* parent = nullptr);
    void refresh();
    QLabel* label() const { return label_; }
    QColor dotColour() const { return dotColour_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::weak_ptr<BurlixController> controller_;
    PublishedAdapter* adapter_ = nullptr;
    QLabel* label_ = nullptr;
    QColor dotColour_;
};

class HissMetricBar final : public QWidget {
public:
    explicit HissMetricBar(QColor colour, QWidget* parent = nullptr);
    // A level that is not a number draws an empty gauge.
    void show(const std::string& title, const std::string& valueText, double level, std::optional<double> thresholdLevel);
    QLabel* titleLabel() const { return title_; }
    QLabel* valueLabel() const { return value_; }
    double level() const { return level_; }
    std::optional<double> thresholdLevel() const { return threshold_; }

private:
    class Gauge;
    QColor colour_;
    QLabel* title_ = nullptr;
    Gauge* gauge_ = nullptr;
    QLabel* value_ = nullptr;
    double level_ = 0;
    std::optional<double> threshold_;
};

class HissTelemetryView final : public QWidget {
public:
    explicit HissTelemetryView(const std::shared_ptr<BurlixController>& controller, QWidget* parent = nullptr);
    void refresh();

    QCheckBox* visualizeBox() const { return visualize_; }
    QLabel* stateLabel() const { return secondary_; }
    HissMetricBar* meter(int index) const { return meters_.at(static_cast<std::size_t>(index)); }
    QLabel* pausedLabel() const { return paused_; }
    HissHistoryChart* chart() const { return chart_; }
    QLabel* detectedLabel() const { return detected_; }
    QLabel* lastDurationLabel() const { return lastDuration_; }
    QLabel* scrollLabel() const { return scroll_; }

private:
    std::weak_ptr<BurlixController> controller_;
    PublishedAdapter* adapter_ = nullptr;
    QCheckBox* visualize_ = nullptr;
    QLabel* secondary_ = nullptr;
    std::array<HissMetricBar*, 4> meters_{};
    QWidget* meterBlock_ = nullptr;
    QLabel* paused_ = nullptr;
    QWidget* divider_ = nullptr;
    HissHistoryChart* chart_ = nullptr;
    QLabel* detected_ = nullptr;
    QLabel* lastDuration_ = nullptr;
    QLabel* scroll_ = nullptr;
};

}  // namespace burlix
