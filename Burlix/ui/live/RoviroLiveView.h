#pragma once
// RoviroLiveView: the "Live sounds" page. Above, the warehouse quick toggles; then a headline of
// what the live model hears now beside the input power meter; then one lane per sound (its name
// with an activity dot, the last six seconds drawn by RoviroLiveStrip, and a readout of the
// current confidence or the time since the last match); below, a legend. Everything comes from
// the controller's live state (see LiveViewModel); the page has no controls of its own beyond
// the two harvest switches.
//
// The page does its live work only while the window shell says it is seen (`setShown`): then
// the quick toggles count, and the page redraws every 33 ms while the live state holds a frame,
// standing still otherwise. Hidden, nothing ticks. The controller's live-work flags
// (`isLiveSoundsVisible` and the calls that follow it) belong to the window, not to this page.
//
// Main thread only. Holds the controller weakly.
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QWidget>

#include "Burlix/ui/live/WarehouseQuickToggles.h"
#include "Burlix/views/LiveViewModel.h"

class QLabel;
class QScrollArea;
class QTimer;

namespace burlix {

class BurlixController;
class PublishedAdapter;
class RoviroLiveStrip;
class RoviroPowerMeter;

class RoviroLiveView final : public QWidget {
public:
    struct Options {
        // The moment each redraw shows, in uptime seconds; empty: the controller's uptime.
        std::function<double()> now;
        WarehouseQuickToggles::Options toggles;
    };

    static constexpr int redrawMilliseconds = 33;  // at most 30 redraws a second

    explicit RoviroLiveView(const std::shared_ptr<BurlixController>& controller, QWidget* parent = nullptr);
    RoviroLiveView(const std::shared_ptr<BurlixController>& controller, Options options, QWidget* parent = nullptr);
    ~RoviroLiveView() override;

    // Told by the window whenever the page becomes seen (its tab in front of a shown window) or
    // stops being seen. The page starts unseen.
    void setShown(bool shown);
    bool isShown() const { return shown_; }

    // The live model's sounds in the window's order (its labels, then its compound sounds).
    // Until set, or after std::nullopt: the live model's sounds followed by its compound sounds.
    void setSounds(std::optional<std::vector<RoviroSound>> sounds);

    // Recomputes everything from the live state now (what every tick and publication does).
    void refresh();

    const LiveViewModel& model() const { return model_; }
    bool isTicking() const;
    WarehouseQuickToggles* quickToggles() const { return toggles_; }
    RoviroLiveStrip* strip() const { return strip_; }
    RoviroPowerMeter* powerMeter() const { return meter_; }
    QScrollArea* laneArea() const { return laneScroll_; }
    // The lane height of the last layout, in points.
    int laneHeight() const { return laneHeight_; }

private:
    class LaneLabel;
    class LaneScroll;

    const std::vector<RoviroSound>& currentSounds(const BurlixController& controller);
    void rebuildLanes(const std::vector<RoviroLiveLane>& lanes);
    void layoutLanes();
    void updateTimer();

    std::weak_ptr<BurlixController> controller_;
    Options options_;
    std::optional<std::vector<RoviroSound>> sounds_;
    std::optional<std::vector<RoviroSound>> modelSounds_;  // the live model's, looked up once
    LiveViewModel model_;
    std::vector<RoviroLiveLane> lanes_;
    bool shown_ = false;
    bool built_ = false;
    bool wasRecent_ = false;

    PublishedAdapter* adapter_ = nullptr;
    QTimer* timer_ = nullptr;
    WarehouseQuickToggles* toggles_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QLabel* headline_ = nullptr;
    RoviroPowerMeter* meter_ = nullptr;
    QScrollArea* laneScroll_ = nullptr;
    QWidget* laneContent_ = nullptr;
    QWidget* labelColumn_ = nullptr;
    QWidget* readoutColumn_ = nullptr;
    RoviroLiveStrip* strip_ = nullptr;
    QLabel* windowLabel_ = nullptr;
    std::vector<LaneLabel*> labels_;
    std::vector<QLabel*> readouts_;
    int laneHeight_ = 22;
};

}  // namespace burlix
