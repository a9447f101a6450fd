#include "Burlix/ui/RoviroPopControls.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/printf.h>

#include <QVBoxLayout>

#include "Burlix/ui/BurlixSlider.h"
#include "Burlix/ui/CluckValueField.h"
#include "Burlix/ui/RoviroCatchRateControl.h"

namespace burlix {

namespace {

constexpr const char* cutoffHelp = "Lowest model confidence that counts as a pop.";
constexpr const char* cutoffFollowingHelp =
    "Lowest model confidence that counts as a pop; set by the catch rate. Choose Fixed cutoff to set it by hand.";

std::string cutoffText(float cutoff) { return fmt::sprintf("%.5g", static_cast<double>(cutoff)); }

}  // namespace

RoviroPopControls::RoviroPopControls(std::shared_ptr<CatchRatePort> port, QWidget* parent)
    : QWidget(parent), port_(std::move(port)) {
    auto* rows = new QVBoxLayout(this);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(8);

    catchRate_ = new RoviroCatchRateControl(port_, RoviroSound::pop);
    rows->addWidget(catchRate_);

    BurlixSlider::Options cutoff;
    cutoff.title = "Cutoff";
    cutoff.help = cutoffHelp;
    cutoff.range = {1, 5};
    cutoff.identifier = "roviroPopConfidence";
    cutoff.display = cutoffText(port_->nativeRoviroSettings().popProbabilityThreshold);
    cutoff_ = new BurlixSlider(cutoff, {[this] { return nines(port_->nativeRoviroSettings().popProbabilityThreshold); },
                                        [this](double value) {
                                            // A cutoff set by hand is a fixed cutoff.
                                            change([value](RoviroRecognizerSettings& settings) {
                                                settings.popProbabilityThreshold = RoviroPopControls::cutoff(value);
                                                settings.popTargetRecall.reset();
                                            });
                                        }});
    rows->addWidget(cutoff_);

    BurlixSlider::Options power;
    power.title = "Power";
    power.help = "Quieter windows never count as a pop.";
    power.range = {0, 1000};
    power.step = 10;
    power.identifier = "roviroPopPower";
    power_ = new BurlixSlider(power, {[this] { return static_cast<double>(port_->nativeRoviroSettings().popPowerThreshold); },
                                      [this](double value) {
                                          change([value](RoviroRecognizerSettings& settings) {
                                              settings.popPowerThreshold = static_cast<float>(value);
                                          });
                                      }});
    rows->addWidget(power_);

    BurlixSlider::Options cooldown;
    cooldown.title = "Cooldown";
    cooldown.help = "Shortest time between two pops (a pop also has to end before the next).";
    cooldown.unit = "ms";
    cooldown.range = {50, 500};
    cooldown.step = 5;
    cooldown.identifier = "roviroPopCooldown";
    cooldown_ = new BurlixSlider(cooldown, {[this] { return port_->nativeRoviroSettings().popCooldownSeconds * 1000; },
                                            [this](double value) {
                                                change([value](RoviroRecognizerSettings& settings) {
                                                    settings.popCooldownSeconds = cooldownSeconds(value);
                                                });
                                            }});
    rows->addWidget(cooldown_);

    subscription_ = port_->observe([this] { refresh(); });
    refresh();
}

RoviroPopControls::~RoviroPopControls() {
    for (BurlixSlider* slider : {cutoff_, power_, cooldown_}) {
        if (slider->field() != nullptr) slider->field()->commit();
    }
    subscription_.reset();
    // The sliders go while the page is whole: their fields' focus changes must not reach it later.
    delete cutoff_;
    delete power_;
    delete cooldown_;
}

void RoviroPopControls::refresh() {
    const RoviroRecognizerSettings settings = port_->nativeRoviroSettings();
    const bool following = port_->followsCatchRate(RoviroSound::pop);
    cutoff_->setDisplay(cutoffText(settings.popProbabilityThreshold));
    cutoff_->setHelp(following ? cutoffFollowingHelp : cutoffHelp);
    cutoff_->setEnabled(!following);
    for (BurlixSlider* slider : {cutoff_, power_, cooldown_}) slider->refresh();
}

void RoviroPopControls::change(const std::function<void(RoviroRecognizerSettings&)>& edit) {
    RoviroRecognizerSettings settings = port_->nativeRoviroSettings();
    edit(settings);
    port_->setNativeRoviroSettings(settings);
}

float RoviroPopControls::cutoff(double nines) {
    const double places = std::max(std::ceil(nines) + 1, 2.0);
    const double scale = std::pow(10.0, places);
    return static_cast<float>(std::round((1.0 - std::pow(10.0, -nines)) * scale) / scale);  // halves away from zero
}

double RoviroPopControls::nines(float cutoff) {
    return std::clamp(-std::log10(std::max(1.0 - static_cast<double>(cutoff), 1e-5)), 1.0, 5.0);
}

double RoviroPopControls::cooldownSeconds(double milliseconds) { return std::round(milliseconds / 5) * 5 / 1000; }

}  // namespace burlix
