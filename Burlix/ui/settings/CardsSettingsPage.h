#pragma once
// CardsSettingsPage: the settings window's Cards page: verdict cards on or off, pops making double
// clicks, which pops and which sounds get a card, and where and how the catch-up stack sits (its
// corner, order, auto-collapse and snap distance). While verdict cards are off, every row but the
// first two is greyed and inert; their stored values stay.
//
// Main thread only. Controller values are written through the controller; the stack's stored
// settings go through the control socket's preference rows, which also move, re-sort or wake the
// stack, so each effect lives in one place. The offered sounds follow the live model at every
// refresh. The controller is held weakly.
#include <memory>
#include <vector>

#include "Burlix/ui/settings/SettingsPageBase.h"
#include "BurlixCore/sound/RoviroSound.h"

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QToolButton;

namespace burlix {

class BurlixController;
struct SettingsEnvironment;

class CardsSettingsPage : public SettingsPageBase {
public:
    static constexpr int soundColumnWidth = 130;  // points, at least, per sound-card column

    CardsSettingsPage(std::weak_ptr<BurlixController> controller, const SettingsEnvironment& environment,
                      QWidget* parent = nullptr);
    void refresh() override;

    QCheckBox* verdictCardsBox() const { return verdictCards_; }
    QCheckBox* popDoubleClicksBox() const { return popDoubleClicks_; }
    QComboBox* popCardsPicker() const { return popCards_; }
    QWidget* stillStepper() const { return stepper_; }
    QLabel* stillText() const { return stillText_; }
    QToolButton* stillDown() const { return down_; }
    QToolButton* stillUp() const { return up_; }
    const std::vector<QCheckBox*>& soundBoxes() const { return soundBoxes_; }
    QComboBox* cornerPicker() const { return corner_; }
    QCheckBox* newestOnTopBox() const { return newestOnTop_; }
    QComboBox* autoCollapsePicker() const { return autoCollapse_; }
    QComboBox* snapPicker() const { return snap_; }
    // The rows that follow the verdict-card switch, in page order.
    const std::vector<QWidget*>& gatedRows() const { return gated_; }

private:
    void stepStill(double by);
    void buildSounds(const std::vector<RoviroSound>& sounds);

    std::weak_ptr<BurlixController> controller_;
    const SettingsEnvironment& environment_;
    QCheckBox* verdictCards_ = nullptr;
    QCheckBox* popDoubleClicks_ = nullptr;
    QComboBox* popCards_ = nullptr;
    QWidget* stepper_ = nullptr;
    QLabel* stillText_ = nullptr;
    QToolButton* down_ = nullptr;
    QToolButton* up_ = nullptr;
    QWidget* soundGrid_ = nullptr;
    std::vector<RoviroSound> sounds_;
    std::vector<QCheckBox*> soundBoxes_;
    QComboBox* corner_ = nullptr;
    QCheckBox* newestOnTop_ = nullptr;
    QComboBox* autoCollapse_ = nullptr;
    QComboBox* snap_ = nullptr;
    std::vector<QWidget*> gated_;
};

}  // namespace burlix
