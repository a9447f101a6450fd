#pragma once
// RoviroCatchRateControl: how a sound's cutoff is set: by a catch rate (the cutoff follows the
// live model's calibration, derived again for each model) or as a fixed cutoff. Shows the mode
// picker, the catch-rate slider while the sound has a catch rate, and a caption with what the
// resulting cutoff catches and how often it fires falsely, measured or estimated. Without a
// calibration of at least two points for the sound it shows nothing. Under the caption, what the
// false triggers were counted on.
//
// Main thread only. Built once; it refreshes itself after every change the port reports and
// writes only through the port's `setCatchRate`.
#include <memory>
#include <optional>
#include <string>

#include <QColor>
#include <QWidget>

#include "Burlix/controller/CatchRatePort.h"
#include "BurlixCore/sound/RoviroSound.h"

class QAbstractButton;
class QLabel;

namespace burlix {

class BurlixRow;
class DoubleSlider;

class RoviroCatchRateControl : public QWidget {
public:
    RoviroCatchRateControl(std::shared_ptr<CatchRatePort> port, RoviroSound sound, QWidget* parent = nullptr);

    // Re-reads the calibration, the catch rate and the cutoff into every row.
    void refresh();
    // Whether the control has anything to show (a calibration of at least two points).
    bool isShown() const { return shown_; }

    // The widgets a test or an accessibility tool looks for.
    QWidget* picker() const { return picker_; }
    QAbstractButton* catchRateButton() const { return catchRateButton_; }
    QAbstractButton* fixedCutoffButton() const { return fixedCutoffButton_; }
    BurlixRow* catchRateRow() const { return catchRateRow_; }
    DoubleSlider* slider() const { return slider_; }
    QLabel* percentLabel() const { return percent_; }
    QWidget* caption() const { return caption_; }
    QLabel* pointLabel() const { return point_; }
    QLabel* falseRateLabel() const { return falseRate_; }
    QLabel* heardOnLabel() const { return heardOn_; }

    // A catch rate as it is stored: three decimals, halves away from zero.
    static float rounded(double recall);
    // The colour of a false-trigger rate: green under 1 per hour, yellow under 6, orange under
    // 30, red otherwise.
    static QColor falseRateColor(float perHour);
    // The help of a false-trigger rate: the rate per minute and the colour key.
    static std::string falseRateHelp(float perHour);
    // How long other sounds played in a calibration: "31 min" under two hours, else "2.5 h".
    static std::string durationText(double hours);
    // The line under the false-trigger rate: what it was counted on, in plain words by the kinds of
    // the calibration's sets ("on 31 min of speech, typing, … and room noise alone").
    static std::string heardOnText(const RoviroCalibration& calibration);
    // Its help: the same with the count of kinds, and that the rate is one of that mix.
    static std::string countedOnHelp(const RoviroCalibration& calibration);

private:
    void choose(bool catchRate);

    std::shared_ptr<CatchRatePort> port_;
    RoviroSound sound_;
    ControllerSubscription subscription_;
    bool shown_ = false;
    QWidget* picker_ = nullptr;
    QAbstractButton* catchRateButton_ = nullptr;
    QAbstractButton* fixedCutoffButton_ = nullptr;
    BurlixRow* catchRateRow_ = nullptr;
    DoubleSlider* slider_ = nullptr;
    QLabel* percent_ = nullptr;
    QWidget* caption_ = nullptr;
    QLabel* point_ = nullptr;
    QLabel* falseRate_ = nullptr;
    QLabel* heardOn_ = nullptr;
};

}  // namespace burlix
