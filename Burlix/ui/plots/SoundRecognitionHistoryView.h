#pragma once
// SoundRecognitionHistoryView: the block a sound's page (and the pop page) shows about the
// sound's recent recognitions: a heading with the accepted (or started) total and a button that
// clears the plotted history, the recognition plot with the current minimums, a caption about
// audio gaps for held sounds, and optionally the sound's last action. It keeps no state of its
// own: it watches the sound's `CluckHistory` and hands the minimums and callbacks to the plot;
// the page that makes it decides what the callbacks do.
//
// Main thread only.
#include <functional>
#include <memory>

#include <QWidget>

#include "Burlix/controller/CluckHistory.h"
#include "Burlix/ui/cues/SoundActionStatusView.h"
#include "BurlixCore/sound/RoviroSound.h"
#include "Platform/Clock.h"

class QLabel;
class QPushButton;

namespace burlix {

class BurlixController;
class CluckRecognitionPlot;
class PublishedAdapter;

class SoundRecognitionHistoryView final : public QWidget {
public:
    struct Callbacks {
        std::function<void()> onClear;
        std::function<void(float confidence, float power)> onSetThresholds;
    };

    SoundRecognitionHistoryView(std::shared_ptr<CluckHistory> history, RoviroSound sound, bool showsActionStatus,
                                Callbacks callbacks, QWidget* parent = nullptr);
    ~SoundRecognitionHistoryView() override;

    // The pop's block on the pop page, wired to the controller: the pop's history (entered in the
    // controller's map when it has none), the pop's minimums from the recogniser settings, the
    // clear stamped with `clock`'s uptime at the moment of the click (the clock the controller
    // stamps detections with), and a plot click storing both minimums (the catch rate
    // kept only for an unchanged cutoff). Follows the controller's changes while both live.
    static SoundRecognitionHistoryView* forPop(const std::shared_ptr<BurlixController>& controller,
                                               QWidget* parent = nullptr);

    // The minimums drawn and whether the sound is recognised now; the caller passes them again
    // whenever they change.
    void setThresholds(float confidenceThreshold, float powerThreshold, bool isEnabled);

    CluckRecognitionPlot* plot() const { return plot_; }
    QLabel* countLabel() const { return count_; }
    QPushButton* clearButton() const { return clear_; }
    QLabel* gapLabel() const { return gaps_; }
    QLabel* statusLabel() const { return status_; }

private:
    void refresh();

    std::shared_ptr<CluckHistory> history_;
    RoviroSound sound_;
    bool showsActionStatus_ = false;
    Callbacks callbacks_;
    float confidenceThreshold_ = 0;
    float powerThreshold_ = 0;
    bool isEnabled_ = false;
    PublishedAdapter* adapter_ = nullptr;
    QLabel* count_ = nullptr;
    QPushButton* clear_ = nullptr;
    CluckRecognitionPlot* plot_ = nullptr;
    QLabel* gaps_ = nullptr;
    SoundActionStatusView* status_ = nullptr;
};

}  // namespace burlix
