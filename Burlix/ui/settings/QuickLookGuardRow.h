#pragma once
// QuickLookGuardRow: "Speaker echoes": whether microphone detections that are only the
// computer's own playback are ignored, which outputs count as speakers, and the three numbers a
// detection is matched with (reference confidence, echo window, maximum wait). Every change is
// stored and the playback guard is told at once.
//
// Main thread only. The outputs are read again on every refresh.
#include <string>

#include "Burlix/ui/settings/SettingsPageBase.h"

class QCheckBox;
class QLabel;

namespace burlix {

class CheckList;
class DoubleSlider;
struct SettingsEnvironment;

class QuickLookGuardRow : public RowContent {
public:
    static constexpr const char* title = "Speaker echoes";
    static constexpr int sliderWidth = 140;  // points

    explicit QuickLookGuardRow(const SettingsEnvironment& environment, QWidget* parent = nullptr);
    void refresh();

    QCheckBox* enabledBox() const { return enabled_; }
    CheckList* outputs() const { return outputs_; }
    DoubleSlider* confidenceSlider() const { return confidence_; }
    DoubleSlider* windowSlider() const { return window_; }
    DoubleSlider* maximumHoldSlider() const { return maximumHold_; }
    QLabel* confidenceText() const { return confidenceText_; }
    QLabel* windowText() const { return windowText_; }
    QLabel* maximumHoldText() const { return maximumHoldText_; }

private:
    DoubleSlider* addSlider(const std::string& label, const std::string& name, const std::string& help, double lower,
                            double upper, double step, std::string_view key, QLabel*& valueText);

    const SettingsEnvironment& environment_;
    QCheckBox* enabled_ = nullptr;
    CheckList* outputs_ = nullptr;
    QWidget* sliders_ = nullptr;
    DoubleSlider* confidence_ = nullptr;
    DoubleSlider* window_ = nullptr;
    DoubleSlider* maximumHold_ = nullptr;
    QLabel* confidenceText_ = nullptr;
    QLabel* windowText_ = nullptr;
    QLabel* maximumHoldText_ = nullptr;
};

}  // namespace burlix
