#pragma once
// HeldSoundCuePicker: the row that chooses a held sound's cue (breathing halo, flowing waves,
// orbiting dots, rising Zs or none) and previews it: a menu titled "Held sound cue" showing the
// style in force, and a "Preview" button that shows the cue at the pointer for a while, disabled
// while the style is off (always so for a blocker-only sound). Picking writes through the
// controller, which hides the sound's cue first; the row re-reads the controller whenever the
// held cue styles change and never writes back while it does.
//
// Main thread only.
#include <memory>

#include <QWidget>

#include "BurlixCore/sound/RoviroSound.h"

class QComboBox;
class QLabel;
class QPushButton;

namespace burlix {

class BurlixController;
class PublishedAdapter;

class HeldSoundCuePicker final : public QWidget {
public:
    static constexpr const char* previewHelp = "Shows a held sound briefly at the cursor. No action is performed.";

    HeldSoundCuePicker(const std::shared_ptr<BurlixController>& controller, RoviroSound sound, QWidget* parent = nullptr);

    void setTitleHidden(bool hidden);
    // Re-reads the style in force; writes nothing.
    void refresh();

    QComboBox* menu() const { return menu_; }
    QPushButton* previewButton() const { return preview_; }

private:
    std::weak_ptr<BurlixController> controller_;
    RoviroSound sound_;
    QLabel* title_ = nullptr;
    QComboBox* menu_ = nullptr;
    QPushButton* preview_ = nullptr;
    PublishedAdapter* adapter_ = nullptr;
};

}  // namespace burlix
