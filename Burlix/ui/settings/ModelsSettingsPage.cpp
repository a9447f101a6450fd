#include "Burlix/ui/settings/ModelsSettingsPage.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/models/ShadowVerdictMonitor.h"
#include "Burlix/ui/models/ModelBrowser.h"
#include "Burlix/ui/models/ShadowModelSettingsSection.h"
#include "Burlix/ui/settings/AutoLatestRows.h"
#include "Burlix/ui/settings/SettingsEnvironment.h"

namespace burlix {

// --- Models ---

ModelsSettingsPage::ModelsSettingsPage(std::weak_ptr<BurlixController> controller, const SettingsEnvironment& environment,
                                       QWidget* parent)
    : SettingsPageBase(parent), controller_(std::move(controller)) {
    setObjectName("modelsPage");
    latest_ = new AutoLatestRows(grid(), environment.follower, this);

    reapply_ = new QPushButton("Re-apply model settings");
    reapply_->setObjectName("reapplyModelSettings");
    reapply_->setAccessibleName(reapply_->text());
    reapply_->setToolTip("Apply the active card’s recommendations again, replacing user overrides for its fields.");
    connect(reapply_, &QPushButton::clicked, this, [this] {
        // What it applied is not shown: the pages that show the fields follow the controller.
        if (const auto c = controller_.lock()) (void)c->applyActiveModelSettings(true);
    });
    auto* content = new RowContent;
    content->append(reapply_);
    addRow("Model settings", content);

    addDivider();
    const auto live = controller_.lock();
    if (live && environment.modelLibrary) {
        // The verdict counts are read on the window's background threads, waited for at exit.
        auto monitor = ShadowVerdictMonitor::make(ShadowVerdictMonitor::Notifications::verdictLog(),
                                                  ShadowVerdictMonitor::defaultReader(environment.runInBackground));
        shadow_ = new ShadowModelSettingsSection(grid(), live, environment.modelLibrary, std::move(monitor),
                                                 environment.modelChosenByHand, this);
    } else {
        auto* shadow = new RowContent;
        shadow->append(new SettingsSlot("shadowModelSlot", "The shadow model cannot be chosen here"));
        addRow("Shadow model", shadow);
    }
    addDivider();
    auto* browser = new RowContent;
    if (live && environment.modelLibrary) {
        browser_ = new ModelBrowser(live, environment.modelLibrary, environment.modelUsage, environment.modelChosenByHand);
        // Under its title, across the whole page: beside the titles' column the 250-point list
        // left the detail pane too narrow to read in the default window.
        browserHeading_ = addRow("Models", browser);
        grid().addWidget(browser_, grid().rowCount(), 0, 1, grid().columnCount());
    } else {
        browser->append(new SettingsSlot("modelBrowserSlot", "The model list is not available"));
        browserHeading_ = addRow("Models", browser);
    }
    refresh();
}

void ModelsSettingsPage::refresh() {
    latest_->refresh();
    const auto c = controller_.lock();
    if (!c) return;
    reapply_->setEnabled(*c->roviroModel == RoviroModelChoice::trained);
}

// --- Detection ---

DetectionSettingsPage::DetectionSettingsPage(std::weak_ptr<BurlixController> controller, QWidget* parent)
    : SettingsPageBase(parent), controller_(std::move(controller)) {
    setObjectName("detectionPage");
    partnerLookback_ = checkBox("Use partner lookback", "partnerLookbackLive",
                                "On: partner lookback acts and the baseline rule is the shadow. Off: the baseline acts and "
                                "partner lookback is the shadow.");
    connect(partnerLookback_, &QCheckBox::toggled, this, [this](bool on) {
        if (const auto c = controller_.lock()) c->partnerLookbackLive.set(on);
    });
    auto* doubles = new RowContent;
    doubles->append(partnerLookback_);
    addRow("Horse doubles", doubles);
    addDivider();
    soundBlockers_ = checkBox("Sound blockers", "soundBlockersEnabled",
                              "Other sounds (hum, background, …) briefly block the sounds set to be blocked by them. Off: "
                              "none do; each sound's choices come back when on. Speech blocking is on the Speech page.");
    connect(soundBlockers_, &QCheckBox::toggled, this, [this](bool on) {
        if (const auto c = controller_.lock()) c->soundBlockersEnabled.set(on);
    });
    auto* blocking = new RowContent;
    blocking->append(soundBlockers_);
    addRow("Blocking", blocking);
    refresh();
}

void DetectionSettingsPage::refresh() {
    const auto c = controller_.lock();
    if (!c) return;
    const QSignalBlocker quietLookback(partnerLookback_), quietBlockers(soundBlockers_);
    partnerLookback_->setChecked(*c->partnerLookbackLive);
    soundBlockers_->setChecked(*c->soundBlockersEnabled);
}

}  // namespace burlix
