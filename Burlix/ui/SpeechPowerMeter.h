#pragma once
// SpeechPowerMeter: the live window power on a logarithmic bar, its held peak, the last minute's
// speech and other windows beneath it, and the thresholds that decide speech, with a readout
// line under the scale. It draws the controller's `SpeechPowerMeterState` and follows its
// published values; it reads no settings itself: its host passes the thresholds.
//
// SpeechPowerMeterRow: the speech sound's "Level" row, a meter marking the sound's Power minimum,
// its Continue power (never above the Power minimum) and, while the model speech gate is on, the
// gate's Power minimum; it reads them again whenever the controller publishes a change.
//
// Main thread only. Both hold the controller weakly; once it is gone they keep what they drew.
#include <memory>

#include <QWidget>

#include "Burlix/views/SpeechPowerMeterLayout.h"
#include "BurlixCore/sound/RoviroSound.h"

class QLabel;

namespace burlix {

class BurlixController;
class PublishedAdapter;

class SpeechPowerMeter final : public QWidget {
public:
    // `owner` keeps `state` alive (the controller that holds it).
    SpeechPowerMeter(std::shared_ptr<const void> owner, SpeechPowerMeterState& state,
                     SpeechPowerMeterLayout::Thresholds thresholds, double trailingInset, QWidget* parent = nullptr);

    void setThresholds(SpeechPowerMeterLayout::Thresholds thresholds);
    const SpeechPowerMeterLayout::Thresholds& thresholds() const { return thresholds_; }
    // The published values last read.
    const SpeechPowerMeterLayout::Reading& reading() const { return reading_; }
    QLabel* readout() const { return readout_; }

private:
    class Canvas;
    class TickRow;

    void refresh();

    std::weak_ptr<const void> owner_;
    SpeechPowerMeterState* state_;
    SpeechPowerMeterLayout::Thresholds thresholds_;
    SpeechPowerMeterLayout::Reading reading_;
    Canvas* canvas_ = nullptr;
    QLabel* readout_ = nullptr;
    PublishedAdapter* adapter_ = nullptr;
};

class SpeechPowerMeterRow final : public QWidget {
public:
    SpeechPowerMeterRow(const std::shared_ptr<BurlixController>& controller, RoviroSound sound, QWidget* parent = nullptr);

    // The thresholds of `sound` as the controller has them now.
    static SpeechPowerMeterLayout::Thresholds thresholdsOf(const BurlixController& controller, const RoviroSound& sound);
    SpeechPowerMeter* meter() const { return meter_; }

private:
    void refresh();

    std::weak_ptr<BurlixController> controller_;
    RoviroSound sound_;
    SpeechPowerMeter* meter_ = nullptr;
    PublishedAdapter* adapter_ = nullptr;
};

}  // namespace burlix
