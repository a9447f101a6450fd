#include "Burlix/ui/settings/UpdateRows.h"

#include <cmath>

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>

#include <fmt/printf.h>

#include "Burlix/app/AppUpdater.h"
#include "Burlix/settings/SettingsRowModels.h"
#include "Burlix/ui/PrefRow.h"
#include "Burlix/ui/PublishedAdapter.h"
#include "Burlix/ui/settings/SettingsPageBase.h"

namespace burlix {

UpdateRows::UpdateRows(QGridLayout& grid, AppUpdater& updater, QObject* parent) : QObject(parent), updater_(updater) {
    auto* version = new RowContent;
    version_ = new QLabel(QString::fromStdString(AppUpdater::currentVersion()));
    version_->setObjectName("currentVersion");
    version_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    version->append(version_);
    checked_ = new PrefNote("");
    checked_->setObjectName("lastChecked");
    version->append(checked_);
    error_ = new PrefNote("");
    error_->setObjectName("updateError");
    version->append(error_);
    SettingsPageBase::addRow(grid, "Version", version);

    auto* updates = new RowContent;
    auto* buttons = new QWidget;
    auto* line = new QHBoxLayout(buttons);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    checkNow_ = new QPushButton("Check Now");
    checkNow_->setObjectName("checkNow");
    connect(checkNow_, &QPushButton::clicked, this, [this] { updater_.checkInBackground(); });
    install_ = new QPushButton("Install and Relaunch");
    install_->setObjectName("installAndRelaunch");
    install_->setDefault(true);
    connect(install_, &QPushButton::clicked, this, [this] { updater_.restartToUpdate(); });
    line->addWidget(checkNow_);
    line->addWidget(install_);
    line->addStretch(1);
    updates->append(buttons);
    status_ = new PrefNote("");
    status_->setObjectName("checkStatus");
    updates->append(status_);
    automatic_ = new QCheckBox("Check for updates automatically");
    automatic_->setObjectName("checksAutomatically");
    automatic_->setToolTip("Checks the update feed hourly and downloads new versions in the background.");
    automaticHelp_ = automatic_->toolTip();
    connect(automatic_, &QCheckBox::toggled, this, [this](bool on) { updater_.checksAutomatically.set(on); });
    updates->append(automatic_);
    idle_ = new QCheckBox("Install automatically when idle");
    idle_->setObjectName("installsWhenIdle");
    idle_->setToolTip(QString::fromStdString(fmt::sprintf(
        "Once an update has downloaded, Burlix restarts into it after %d minutes with no typing, pointer movement or "
        "speech, unless you're in a call or the Roviro recorder is recording. Ready updates also install whenever "
        "Burlix quits.",
        static_cast<int>(std::lround(AppUpdater::idleInstallSeconds / 60)))));
    idleHelp_ = idle_->toolTip();
    connect(idle_, &QCheckBox::toggled, this, [this](bool on) { updater_.installsWhenIdle.set(on); });
    updates->append(idle_);
    // While updates are off neither switch can act: both are greyed out (their choices are kept
    // for a build with updates), and the note and their tool tips say why.
    idleNote_ = new PrefNote("Nothing downloads while updates are off, so nothing installs; the choice is kept.");
    idleNote_->setObjectName("installsWhenIdleNote");
    updates->append(idleNote_);
    SettingsPageBase::addRow(grid, "Updates", updates);

    adapter_ = new PublishedAdapter(this);
    for (Published<bool>* flag : {&updater_.isEnabled, &updater_.canCheck, &updater_.installsWhenIdle,
                                  &updater_.checksAutomatically}) {
        adapter_->watch(alive_, *flag);
    }
    adapter_->watch(alive_, updater_.readyVersion);
    adapter_->watch(alive_, updater_.lastChecked);
    adapter_->watch(alive_, updater_.lastError);
    adapter_->watch(alive_, updater_.checkStatus);
    adapter_->changed.subscribe([this] { refresh(); });
    refresh();
}

void UpdateRows::refresh() {
    const bool enabled = *updater_.isEnabled;
    const auto& ready = *updater_.readyVersion;
    if (!enabled) {
        // The update framework is not part of this build; saying "Debug" would not be true here.
        checked_->setText("Updates are off in this build");
    } else if (const auto& last = *updater_.lastChecked) {
        checked_->setText(QString::fromStdString("Checked " + relativeTime(*last, Clock::system().now())));
    } else {
        checked_->setText("Not checked yet");
    }
    error_->setVisible(updater_.lastError->has_value());
    error_->setText(QString::fromStdString(updater_.lastError->value_or("")));
    checkNow_->setEnabled(*updater_.canCheck && !ready);
    install_->setVisible(ready.has_value());
    install_->setToolTip(QString::fromStdString("Installs Burlix " + ready.value_or("") + " and relaunches it"));
    status_->setVisible(updater_.checkStatus->has_value());
    status_->setText(QString::fromStdString(updater_.checkStatus->value_or("")));
    const QSignalBlocker quietAutomatic(automatic_), quietIdle(idle_);
    automatic_->setChecked(*updater_.checksAutomatically);
    idle_->setChecked(*updater_.installsWhenIdle);
    static const QString offHelp = "Updates are off in this build: nothing is checked, downloaded or installed. The "
                                   "choice is kept.";
    for (auto [box, help] : {std::pair{automatic_, &automaticHelp_}, std::pair{idle_, &idleHelp_}}) {
        box->setEnabled(enabled);
        box->setToolTip(enabled ? *help : offHelp);
    }
    idleNote_->setVisible(!enabled);
}

}  // namespace burlix
