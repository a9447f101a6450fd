#pragma once
// ClipsSettingsPage: the settings window's Clips page as far as it is built: the "Background"
// row (record loud sounds, record speech, each with its harvest controls), and a waiting line for
// the rest of the page (missed calls, transcription, metadata, maintenance).
//
// Main thread only. The two switches go through the control socket's preference rows, which also
// have the recogniser take the harvest settings again. The controller is held weakly.
#include <memory>

#include "Burlix/ui/settings/SettingsPageBase.h"

class QCheckBox;

namespace burlix {

class BurlixController;
class ClipHarvestControls;
struct SettingsEnvironment;

class ClipsSettingsPage : public SettingsPageBase {
public:
    ClipsSettingsPage(std::weak_ptr<BurlixController> controller, const SettingsEnvironment& environment,
                      QWidget* parent = nullptr);
    void refresh() override;

    QCheckBox* recordBackgroundBox() const { return background_; }
    QCheckBox* recordSpeechBox() const { return speech_; }
    ClipHarvestControls* backgroundControls() const { return backgroundControls_; }
    ClipHarvestControls* speechControls() const { return speechControls_; }

private:
    std::weak_ptr<BurlixController> controller_;
    const SettingsEnvironment& environment_;
    QCheckBox* background_ = nullptr;
    QCheckBox* speech_ = nullptr;
    ClipHarvestControls* backgroundControls_ = nullptr;
    ClipHarvestControls* speechControls_ = nullptr;
};

}  // namespace burlix
