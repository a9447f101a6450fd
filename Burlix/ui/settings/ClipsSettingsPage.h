#pragma once
// ClipsSettingsPage: the settings window's Clips page: what the program records besides ordinary
// detection clips and how the clip library is kept up: missed calls, the background and speech
// harvests with the quiet hits, the lone horse clips' extension, the speech-overlapped singles,
// the blocked-capture grid, speech dropouts, FLAC metadata sync, transcription and the
// maintenance jobs (a line each: button or Stop, spinner, status), the two previewed jobs with
// their window-modal confirmations. Parts other work builds (the transcriber's model list and
// key) stand as one secondary line until they land.
//
// The live power meter shows while either harvest is on; while it is on screen (page shown,
// a harvest on) the controller keeps the live frames and the shared meter running for it.
//
// Main thread only. Preferences with a control-socket row are written through it; the others
// (quiet hits, the speech classifier's slider) go to the store with their cache's reload. The
// controller is held weakly; counts and model lists arrive through QPointer and are dropped
// once the page is gone.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Burlix/clips/ClipBackfill.h"
#include "Burlix/settings/ClipsPageModel.h"
#include "Burlix/clips/TranscriptionChoices.h"
#include "Burlix/ui/settings/SettingsPageBase.h"
#include "Platform/Json.h"
#include "Platform/UserDefaults.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QMessageBox;
class QPushButton;

namespace burlix {

class BackfillButton;
class BlockedCaptureGrid;
class BurlixController;
class ClipHarvestControls;
class CluckValueField;
class DoubleSlider;
class PrefNote;
class SpeechPowerMeter;
struct SettingsEnvironment;

class ClipsSettingsPage : public SettingsPageBase {
public:
    ClipsSettingsPage(std::weak_ptr<BurlixController> controller, const SettingsEnvironment& environment,
                      QWidget* parent = nullptr);
    ~ClipsSettingsPage() override;
    void refresh() override;

    QCheckBox* recordBackgroundBox() const { return background_; }
    QCheckBox* recordSpeechBox() const { return speech_; }
    ClipHarvestControls* backgroundControls() const { return backgroundControls_; }
    ClipHarvestControls* speechControls() const { return speechControls_; }
    BlockedCaptureGrid* blockedGrid() const { return grid_; }
    BackfillButton* jobLine(ClipBackfill::Job job) const;
    // The confirmation of a preview while it shows; null otherwise.
    QMessageBox* confirmation() const { return confirmation_; }
    // The harvest power meter; null without a controller.
    SpeechPowerMeter* harvestMeter() const { return meter_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    ClipBackfill& runner() const;
    void setPref(const char* name, json::Value value);
    BackfillButton* addJob(class RowContent& row, ClipBackfill::Job job, std::function<bool()> disabled = {});
    void preview(ClipBackfill::Job job);
    void confirm(ClipBackfill::Job job, const ClipBackfill::Report& report);
    void loadDropoutCount();
    void loadModels();
    void buildTranscriptionRows();
    // Shows the meter while a harvest is on, with the harvests' powers marked.
    void refreshMeter();
    // Tells the controller on a change of whether the meter is on screen.
    void showMeter(bool shown);

    std::weak_ptr<BurlixController> controller_;
    const SettingsEnvironment& environment_;
    QCheckBox* background_ = nullptr;
    QCheckBox* speech_ = nullptr;
    ClipHarvestControls* backgroundControls_ = nullptr;
    ClipHarvestControls* speechControls_ = nullptr;
    QButtonGroup* missedSeconds_ = nullptr;
    QWidget* appleLine_ = nullptr;
    DoubleSlider* appleSlider_ = nullptr;
    QLabel* appleValue_ = nullptr;
    SpeechPowerMeter* meter_ = nullptr;
    bool meterOnScreen_ = false;
    std::vector<UserDefaults::ObserverToken> observers_;
    QCheckBox* quiet_ = nullptr;
    QWidget* quietLine_ = nullptr;
    DoubleSlider* quietSlider_ = nullptr;
    QLabel* quietValue_ = nullptr;
    DoubleSlider* extensionSlider_ = nullptr;
    CluckValueField* extensionField_ = nullptr;
    BlockedCaptureGrid* grid_ = nullptr;
    QCheckBox* dropout_ = nullptr;
    QComboBox* dropoutSpacing_ = nullptr;
    QCheckBox* dropoutTranscribe_ = nullptr;
    QCheckBox* flac_ = nullptr;
    PrefNote* flacStop_ = nullptr;
    PrefNote* hotKeyNote_ = nullptr;  // why Super+E is not held while its switch is on
    PrefNote* watcherNote_ = nullptr;
    std::unique_ptr<ClipsPageModel::WatcherNotePoller> watcherPoller_;
    QCheckBox* transcribe_ = nullptr;
    PrefNote* transcriptionNote_ = nullptr;  // why transcription does nothing while it is on
    QComboBox* model_ = nullptr;
    QLineEdit* key_ = nullptr;
    QPushButton* keyButton_ = nullptr;
    QPushButton* tryAgain_ = nullptr;
    TranscriptionChoices::Transcriber transcriber_;  // as it was when the page was made
    bool hasKey_ = false;
    std::vector<TranscriptionChoices::Model> listedModels_;
    TranscriptionChoices::ModelListRequests modelRequests_;
    BlockedClipCounts::Count dropoutCount_;
    std::map<ClipBackfill::Job, BackfillButton*> jobs_;
    std::map<ClipBackfill::Job, ClipBackfill::Report> previews_;
    QMessageBox* confirmation_ = nullptr;
};

}  // namespace burlix
