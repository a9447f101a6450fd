#include "Burlix/ui/settings/ClipsSettingsPage.h"

#include <nlohmann/json.hpp>

#include <QCheckBox>
#include <QSignalBlocker>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/settings/ControlPrefs.h"
#include "Burlix/settings/SettingsPreferences.h"
#include "Burlix/ui/settings/ClipHarvestControls.h"
#include "Burlix/ui/settings/SettingsEnvironment.h"

namespace burlix {

ClipsSettingsPage::ClipsSettingsPage(std::weak_ptr<BurlixController> controller, const SettingsEnvironment& environment,
                                     QWidget* parent)
    : SettingsPageBase(parent), controller_(std::move(controller)), environment_(environment) {
    setObjectName("clipsPage");
    const auto toggle = [this](const char* label, const char* name, const char* pref, const char* help) {
        auto* box = new QCheckBox(label);
        box->setObjectName(name);
        box->setAccessibleName(label);
        box->setToolTip(help);
        connect(box, &QCheckBox::toggled, this, [this, pref](bool on) {
            const auto c = controller_.lock();
            if (c) (void)ControlPrefs::find(pref)->set(*c, on);
            refresh();
        });
        return box;
    };
    auto* row = new RowContent;
    background_ = toggle("Record loud sounds", "recordBackgroundSounds", "recordBackground",
                         "Loud windows go to ~/Documents/Roviro Warehouse/<day>/Background, outside the clip folder. "
                         "Confidence is the closest command sound's score, so raising it keeps near misses.");
    row->append(background_);
    backgroundControls_ = new ClipHarvestControls(ClipHarvest::background, false, environment_);
    row->append(backgroundControls_);
    speech_ = toggle("Record speech", "recordSpeechSamples", "recordSpeech",
                     "Loud windows the model calls speech go to ~/Documents/Roviro Warehouse/<day>/Speech Samples.");
    row->append(speech_);
    speechControls_ = new ClipHarvestControls(ClipHarvest::speech, false, environment_);
    row->append(speechControls_);
    addRow("Background", row);

    auto* rest = new RowContent;
    rest->append(new SettingsSlot("clipsPageSlot", "The rest of the Clips page is not built yet"));
    addRow("Clips", rest);
    refresh();
}

void ClipsSettingsPage::refresh() {
    const UserDefaults& defaults = *environment_.defaults;
    const bool background = SettingsPreferences::boolean(defaults, "recordBackgroundSounds");
    const bool speech = SettingsPreferences::boolean(defaults, "recordSpeechSamples");
    {
        const QSignalBlocker quietBackground(background_), quietSpeech(speech_);
        background_->setChecked(background);
        speech_->setChecked(speech);
    }
    backgroundControls_->setKindEnabled(background);
    speechControls_->setKindEnabled(speech);
    backgroundControls_->refresh();
    speechControls_->refresh();
}

}  // namespace burlix
