#pragma once
// UpdateRows: the Updates page's rows over the application's updater: "Version" (the running
// version, when it last checked or that updates are off in this build, the last error) and
// "Updates" ("Check Now", "Install and Relaunch" while an update is ready, the check status, and
// the automatic-check and install-when-idle switches).
//
// Main thread only. The updater must outlive the rows; the rows follow its publications.
#include <memory>

#include <QObject>
#include <QString>

class QCheckBox;
class QGridLayout;
class QLabel;
class QPushButton;

namespace burlix {

class AppUpdater;
class PrefNote;
class PublishedAdapter;

class UpdateRows : public QObject {
public:
    UpdateRows(QGridLayout& grid, AppUpdater& updater, QObject* parent = nullptr);
    void refresh();

    QLabel* versionLabel() const { return version_; }
    PrefNote* checkedNote() const { return checked_; }
    PrefNote* errorNote() const { return error_; }
    QPushButton* checkNowButton() const { return checkNow_; }
    QPushButton* installButton() const { return install_; }
    PrefNote* statusNote() const { return status_; }
    QCheckBox* checksAutomaticallyBox() const { return automatic_; }
    QCheckBox* installsWhenIdleBox() const { return idle_; }

private:
    AppUpdater& updater_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // the watches' owner
    PublishedAdapter* adapter_ = nullptr;
    QLabel* version_ = nullptr;
    PrefNote* checked_ = nullptr;
    PrefNote* error_ = nullptr;
    QPushButton* checkNow_ = nullptr;
    QPushButton* install_ = nullptr;
    PrefNote* status_ = nullptr;
    QCheckBox* automatic_ = nullptr;
    QCheckBox* idle_ = nullptr;
    // Their tool tips while updates are on; off, both say why they cannot act.
    QString automaticHelp_;
    QString idleHelp_;
    PrefNote* idleNote_ = nullptr;  // shown while updates are off
};

}  // namespace burlix
