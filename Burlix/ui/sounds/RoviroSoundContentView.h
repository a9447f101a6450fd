#pragma once
// RoviroSoundContentView: the main window's page of one sound of the active model, top to
// bottom: the sound's section (Enabled, Action with its help, the insert-and-send and sequence
// rows of the settings registry, the cursor or held-sound cue), then either the compound's
// section or the thresholds (with, for held sounds, which pair the plot shows) and the sound's
// recognition history, the status line, the timing sections, and "Blocking": a checkbox per
// other sound of the model with its rule control while checked, the per-sound speech gate while
// speech is checked, and the block duration.
//
// The page keeps no settings: every control reads the sound's settings from the controller and
// writes a fresh copy with one field changed back through it, never applying catch rates again.
// Its one state is which threshold pair the plot tunes (start at first); each sound gets a page
// of its own, so the choice never carries over.
//
// Main thread only. Built once; after any publication of what it shows it refreshes once per
// event-loop turn under QSignalBlocker, so a refresh never writes back and a stored value outside
// a control's choices stays stored, unselected. The controller is held weakly.
#include <memory>
#include <optional>
#include <vector>

#include <QWidget>

#include "BurlixCore/sound/RoviroSound.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QVBoxLayout;

namespace burlix {

class BlockerRuleControl;
class BurlixController;
class BurlixRow;
class BurlixSection;
class BurlixSlider;
class CursorCuePicker;
class SoundActionStatusView;
class PublishedAdapter;
class SettingsSection;
class SoundRecognitionHistoryView;
namespace SoundPageParts {
class AdaptiveGrid;
class Segmented;
}

class RoviroSoundContentView : public QWidget {
public:
    static constexpr int blockSpacing = 22;  // points between the page's parts

    RoviroSoundContentView(const std::shared_ptr<BurlixController>& controller, RoviroSound sound,
                           QWidget* parent = nullptr);
    ~RoviroSoundContentView() override;

    // Re-reads every value the page shows; writes nothing.
    void refresh();

    // Which pair the plot shows and a click sets: false the start pair, true the continuation.
    bool tuningContinuation() const { return tuningContinuation_; }
    void setTuningContinuation(bool continuation);
    // A click on the plot at (confidence, power): ignored outside the accepted ranges.
    void setThresholdsFromPlot(float confidence, float power);

    const RoviroSound& sound() const { return sound_; }
    SoundRecognitionHistoryView* history() const { return history_; }
    BlockerRuleControl* ruleControl(const RoviroSound& blocker) const;
    BurlixSlider* blockDurationSlider() const { return blockDuration_; }
    // "Start" / "Continue"; null for a sound that is not held.
    SoundPageParts::Segmented* plotPairPicker() const { return plotPair_; }
    int refreshes() const { return refreshes_; }

private:
    QWidget* buildSoundSection(BurlixController& controller);
    QWidget* buildBlocking(BurlixController& controller);
    void fillBlockerGrid(BurlixController& controller);
    void buildBlockDuration(bool withBand);
    void setBlocker(const RoviroSound& candidate, bool checked);

    struct BlockerCell {
        RoviroSound candidate;
        QCheckBox* box = nullptr;
        BlockerRuleControl* rule = nullptr;
    };

    std::weak_ptr<BurlixController> controller_;
    RoviroSound sound_;
    bool tuningContinuation_ = false;
    PublishedAdapter* adapter_ = nullptr;
    int refreshes_ = 0;

    QCheckBox* enabled_ = nullptr;
    BurlixRow* actionRow_ = nullptr;
    QComboBox* action_ = nullptr;
    SettingsSection* compound_ = nullptr;
    SettingsSection* thresholds_ = nullptr;
    SoundPageParts::Segmented* plotPair_ = nullptr;
    SoundRecognitionHistoryView* history_ = nullptr;
    SoundActionStatusView* status_ = nullptr;
    CursorCuePicker* cuePicker_ = nullptr;  // none for a held sound
    SettingsSection* timing_ = nullptr;
    SettingsSection* componentTiming_ = nullptr;
    SoundPageParts::AdaptiveGrid* blockerGrid_ = nullptr;
    std::optional<std::vector<RoviroSound>> gridCandidates_;  // the sounds the grid's cells offer
    std::vector<BlockerCell> cells_;
    BurlixRow* gateRow_ = nullptr;
    QComboBox* gate_ = nullptr;
    QVBoxLayout* blockingColumn_ = nullptr;
    BurlixSlider* blockDuration_ = nullptr;
    bool blockDurationBand_ = false;
};

}  // namespace burlix
