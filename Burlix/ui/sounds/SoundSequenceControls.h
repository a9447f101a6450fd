#pragma once
// SoundSequenceControls: a counted sound's calls to trigger (1, 2 or 3), the window the calls must
// fall within while two or more are set, the room-relative dip switch for generically matched
// short sounds, the horse call's speech-veto switch, and for the horse call set to exactly two
// calls the partner-lookback controls beneath.
//
// The two per-sound values go through the controller (catch rates are not applied again); the
// two switches are stored preferences the controller picks up from its defaults observer.
//
// PartnerLookbackControls: the live switch ("Shadow" / "Acts"), the partner's score and power (as
// a fraction of the horse power gate or a fixed power, with the gate's readout) and the
// separation and side, each assigned to the controller as a whole record that it limits.
//
// Main thread only. Built once; refreshed once per event-loop turn after a publication or a
// preference change, under QSignalBlocker. A stored value off a control's range is shown at the
// nearer end and stays stored. The controller is held weakly.
#include <memory>
#include <vector>

#include <QWidget>

#include "BurlixCore/sound/RoviroSound.h"
#include "Platform/UserDefaults.h"

class QCheckBox;
class QComboBox;
class QLabel;

namespace burlix {

class BurlixController;
class CluckValueField;
class DoubleSlider;
class PublishedAdapter;
namespace SoundPageParts {
class Segmented;
}

class PartnerLookbackControls final : public QWidget {
public:
    explicit PartnerLookbackControls(const std::shared_ptr<BurlixController>& controller, QWidget* parent = nullptr);
    void refresh();

    SoundPageParts::Segmented* liveSwitch() const { return live_; }
    QComboBox* powerModePicker() const { return mode_; }
    CluckValueField* field(int index) const;  // score, power, from, to
    QLabel* readoutLabel() const { return readout_; }

private:
    std::weak_ptr<BurlixController> controller_;
    PublishedAdapter* adapter_ = nullptr;
    SoundPageParts::Segmented* live_ = nullptr;
    CluckValueField* score_ = nullptr;
    CluckValueField* power_ = nullptr;
    QComboBox* mode_ = nullptr;
    QLabel* readout_ = nullptr;
    CluckValueField* from_ = nullptr;
    CluckValueField* to_ = nullptr;
    SoundPageParts::Segmented* side_ = nullptr;
};

class SoundSequenceControls final : public QWidget {
public:
    // `defaults` holds the two switches and must outlive the controls. `inLabelledRow`: the
    // picker's own label is hidden (its row's title names it).
    SoundSequenceControls(const std::shared_ptr<BurlixController>& controller, RoviroSound sound, UserDefaults& defaults,
                          bool inLabelledRow, QWidget* parent = nullptr);
    ~SoundSequenceControls() override;
    void refresh();

    SoundPageParts::Segmented* callsPicker() const { return calls_; }
    QWidget* windowRow() const { return windowRow_; }
    DoubleSlider* windowSlider() const { return slider_; }
    CluckValueField* windowField() const { return field_; }
    QCheckBox* roomRelativeDipBox() const { return dip_; }
    QCheckBox* speechVetoBox() const { return veto_; }
    PartnerLookbackControls* partnerLookback() const { return lookback_; }

private:
    std::weak_ptr<BurlixController> controller_;
    RoviroSound sound_;
    UserDefaults& defaults_;
    PublishedAdapter* adapter_ = nullptr;
    std::vector<UserDefaults::ObserverToken> observers_;
    SoundPageParts::Segmented* calls_ = nullptr;
    QWidget* windowRow_ = nullptr;
    DoubleSlider* slider_ = nullptr;
    CluckValueField* field_ = nullptr;
    QCheckBox* dip_ = nullptr;
    QCheckBox* veto_ = nullptr;
    PartnerLookbackControls* lookback_ = nullptr;
};

}  // namespace burlix
