#pragma once
// RoviroPopControls: the pop's recogniser settings on the pop page: its catch-rate control, then
// the "Cutoff" slider (in nines, read-only while the pop follows a catch rate), "Power" and
// "Cooldown". Every change assigns the whole recogniser settings through the port.
//
// Main thread only. Built once; it refreshes itself after every change the port reports.
#include <functional>
#include <memory>

#include <QWidget>

#include "Burlix/controller/CatchRatePort.h"

namespace burlix {

class BurlixSlider;
class RoviroCatchRateControl;

class RoviroPopControls : public QWidget {
public:
    explicit RoviroPopControls(std::shared_ptr<CatchRatePort> port, QWidget* parent = nullptr);
    // Commits what was typed into a field, as leaving the field would, while the page can still
    // take it.
    ~RoviroPopControls() override;

    void refresh();

    RoviroCatchRateControl* catchRateControl() const { return catchRate_; }
    BurlixSlider* cutoffSlider() const { return cutoff_; }
    BurlixSlider* powerSlider() const { return power_; }
    BurlixSlider* cooldownSlider() const { return cooldown_; }

    // The cutoff with `nines` leading nines, rounded to max(⌈nines⌉ + 1, 2) decimal places
    // (halves away from zero): 1.5 gives 0.968, 2 gives 0.99, 3 gives 0.999.
    static float cutoff(double nines);
    // A cutoff in nines as the slider shows it: −log10(max(1 − cutoff, 1e-5)), within 1 to 5.
    static double nines(float cutoff);
    // A cooldown from the slider's milliseconds: a multiple of 5 ms (halves away from zero), in seconds.
    static double cooldownSeconds(double milliseconds);

private:
    void change(const std::function<void(RoviroRecognizerSettings&)>& edit);

    std::shared_ptr<CatchRatePort> port_;
    ControllerSubscription subscription_;
    RoviroCatchRateControl* catchRate_ = nullptr;
    BurlixSlider* cutoff_ = nullptr;
    BurlixSlider* power_ = nullptr;
    BurlixSlider* cooldown_ = nullptr;
};

}  // namespace burlix
