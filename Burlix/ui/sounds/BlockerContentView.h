#pragma once
// BlockerContentView: the main window's page of a sound that only ever blocks others, speech or
// background: what it blocks now ("Blocks"), its thresholds and timing against its recognition
// history, which other sounds block it and for how long, and on the speech page only the
// blocking signal ("Blocks with"), the debug speech light, the model speech gate published to
// Quennivar and the speech veto of horse-call doubles.
//
// Per-sound values are read from the controller and written back as a whole changed copy; the
// global speech values are the controller's published properties, assigned so that their
// handlers store and apply them; the veto's four values are stored preferences bound here.
// The page's one state is which threshold pair the plot tunes (start at first).
//
// Main thread only. Built once; refreshed once per event-loop turn after any publication (or a
// change of the veto's preferences) under QSignalBlocker, never writing back. The controller is
// held weakly.
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include <QWidget>

#include "BurlixCore/sound/RoviroSound.h"
#include "Platform/UserDefaults.h"

class QCheckBox;
class QLabel;
class QVBoxLayout;

namespace burlix {

class BurlixController;
class BurlixRow;
class PreferenceAccess;
class BurlixSection;
class BurlixSlider;
class PublishedAdapter;
class SoundRecognitionHistoryView;
namespace SoundPageParts {
class AdaptiveGrid;
class Segmented;
class Stepper;
}

class BlockerContentView : public QWidget {
public:
    // The veto's stored preferences and their defaults.
    static constexpr const char* speechVetoKey = "horseDoubleSpeechVeto";
    static constexpr const char* vetoBeforeKey = "horseDoubleSpeechVetoBeforeMs";
    static constexpr const char* vetoAfterKey = "horseDoubleSpeechVetoAfterMs";
    static constexpr const char* vetoRunKey = "horseDoubleSpeechVetoRun";

    // `defaults` holds the veto's preferences and must outlive the page.
    BlockerContentView(const std::shared_ptr<BurlixController>& controller, RoviroSound sound, UserDefaults& defaults,
                       QWidget* parent = nullptr);
    ~BlockerContentView() override;

    void refresh();

    bool tuningContinuation() const { return tuningContinuation_; }
    void setTuningContinuation(bool continuation);
    void setThresholdsFromPlot(float confidence, float power);

    const RoviroSound& sound() const { return sound_; }
    SoundRecognitionHistoryView* history() const { return history_; }
    QLabel* blocksLabel() const { return blocks_; }
    SoundPageParts::Segmented* plotPairPicker() const { return plotPair_; }
    // The gate's three sliders (open, close, power); null on the background page.
    BurlixSlider* gateSlider(int index) const { return gateSliders_.at(static_cast<std::size_t>(index)); }
    BurlixSection* vetoSection() const { return vetoSection_; }
    int refreshes() const { return refreshes_; }

private:
    QWidget* buildSoundSection();
    QWidget* buildThresholds(const std::shared_ptr<BurlixController>& controller);
    QWidget* buildBlockedBy(BurlixController& controller);
    void fillBlockedByGrid(BurlixController& controller);
    QWidget* buildQuennivarGate(const std::shared_ptr<BurlixController>& controller);
    QWidget* buildHorseDoubleVeto();
    // The gate's sliders take their range from whether the gate follows the speech label: a
    // change of it makes them anew.
    void buildGateSliders(bool following);

    struct Cell {
        RoviroSound candidate;
        QCheckBox* box = nullptr;
    };

    std::weak_ptr<BurlixController> controller_;
    // The global rows' preferences ("Follow speech label"); outlives the rows it binds.
    std::unique_ptr<PreferenceAccess> preferences_;
    RoviroSound sound_;
    UserDefaults& defaults_;
    bool speechPage_ = false;
    bool tuningContinuation_ = false;
    PublishedAdapter* adapter_ = nullptr;
    std::vector<UserDefaults::ObserverToken> observers_;
    int refreshes_ = 0;

    SoundPageParts::Segmented* gatePicker_ = nullptr;
    QLabel* blocks_ = nullptr;
    QCheckBox* speechLight_ = nullptr;
    SoundPageParts::Segmented* plotPair_ = nullptr;
    SoundRecognitionHistoryView* history_ = nullptr;
    SoundPageParts::AdaptiveGrid* blockedByGrid_ = nullptr;
    std::optional<std::vector<RoviroSound>> gridCandidates_;  // the sounds the grid's cells offer
    std::vector<Cell> cells_;
    BurlixSlider* blockDuration_ = nullptr;
    QLabel* subscribed_ = nullptr;
    QCheckBox* publish_ = nullptr;
    QVBoxLayout* gateColumn_ = nullptr;
    std::array<BurlixSlider*, 3> gateSliders_{};
    std::array<QWidget*, 3> gateSliderSlots_{};
    bool gateFollowing_ = false;
    SoundPageParts::Stepper* openFrames_ = nullptr;
    SoundPageParts::Stepper* closeFrames_ = nullptr;
    BurlixSection* vetoSection_ = nullptr;
    QLabel* vetoState_ = nullptr;
    std::array<BurlixSlider*, 2> vetoSliders_{};
    SoundPageParts::Stepper* vetoRun_ = nullptr;
};

}  // namespace burlix
