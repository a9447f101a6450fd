#pragma once
// ClipHarvestControls: the controls under one harvest kind's switch on the Clips page: how many
// samples it saved recently ("Recorded"), at most how often ("At most"), how short a dropout still
// keeps one sample ("Joins gaps up to"), and the confidence and loudness a window must reach.
// While the kind is off it shows nothing and counts nothing.
//
// Main thread only. Each change stores its key and has the recogniser take the harvest settings
// again (once per change). While shown and on, the samples are counted every `harvestInterval`
// seconds off the main thread, one count at a time; a count comes back through a QPointer.
#include <optional>

#include <QWidget>

#include "Burlix/clips/HarvestCount.h"
#include "BurlixCore/recognizer/ClipHarvest.h"

class QComboBox;
class QLabel;
class QTimer;

namespace burlix {

class DoubleSlider;
struct SettingsEnvironment;

class ClipHarvestControls : public QWidget {
public:
    static constexpr int indent = 20;        // points
    static constexpr int sliderWidth = 200;  // points

    // `environment` must outlive the controls.
    ClipHarvestControls(ClipHarvest harvest, bool enabled, const SettingsEnvironment& environment,
                        QWidget* parent = nullptr);

    // The kind's switch, as the page shows it.
    void setKindEnabled(bool enabled);
    void refresh();
    // Starts a count off the main thread (none while one runs).
    void countInBackground();

    const HarvestCount& count() const { return count_; }
    QLabel* recordedLabel() const { return recorded_; }
    QComboBox* spacingPicker() const { return spacing_; }
    QComboBox* gapPicker() const { return gap_; }
    DoubleSlider* confidenceSlider() const { return confidence_; }
    QLabel* confidenceText() const { return confidenceText_; }
    DoubleSlider* loudnessSlider() const { return loudness_; }
    QLabel* loudnessText() const { return loudnessText_; }
    QTimer* timer() const { return timer_; }

protected:
    // Keeps the counts' label as tall as its lines at its width.
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void store(std::string_view key, double value);
    void followTimer();

    const ClipHarvest harvest_;
    bool enabled_;
    const SettingsEnvironment& environment_;
    HarvestCount count_;
    bool counting_ = false;
    QWidget* content_ = nullptr;
    QWidget* recordedTitle_ = nullptr;
    QLabel* recorded_ = nullptr;
    QComboBox* spacing_ = nullptr;
    QComboBox* gap_ = nullptr;
    DoubleSlider* confidence_ = nullptr;
    QLabel* confidenceText_ = nullptr;
    DoubleSlider* loudness_ = nullptr;
    QLabel* loudnessText_ = nullptr;
    QTimer* timer_ = nullptr;
};

}  // namespace burlix
