#pragma once
// PermissionRows: the Permissions page: one row per thing the program checks (the sound server's
// input, XTest, XInput 2, extended attributes on the clips folder) with its status ("Available",
// "Missing", "Not checked yet", "Unknown") and, while it is not available, what to do about it,
// "Check Again" (which reads the status again: nothing here can ask) and "Open Settings" (the
// desktop's settings program, disabled where it is missing; for file comments "Show Clips Folder",
// the clips folder in the file manager).
//
// Main thread only. The statuses are read once when the rows are made, then every
// `permissionInterval` seconds while they are shown, off the main thread; a reading comes back
// through a QPointer, and one equal to the statuses shown changes nothing.
#include <array>
#include <map>

#include "Burlix/settings/BurlixPermission.h"
#include "Burlix/ui/settings/SettingsPageBase.h"

class QLabel;
class QPushButton;
class QTimer;

namespace burlix {

struct SettingsEnvironment;

class PermissionRows : public SettingsPageBase {
public:
    explicit PermissionRows(const SettingsEnvironment& environment, QWidget* parent = nullptr);

    // Starts a reading off the main thread (none while one is running).
    void readInBackground();
    // Shows `statuses` unless they equal the ones shown; whether they were applied.
    bool apply(const Permissions::Statuses& statuses);

    const Permissions::Statuses& statuses() const { return statuses_; }
    int applied() const { return applied_; }
    QLabel* statusLabel(BurlixPermission permission) const;
    QPushButton* requestButton(BurlixPermission permission) const;
    QPushButton* openSettingsButton(BurlixPermission permission) const;
    QLabel* remedyLabel(BurlixPermission permission) const;
    QTimer* timer() const { return timer_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    struct Row {
        QLabel* status = nullptr;
        QPushButton* request = nullptr;
        QPushButton* openSettings = nullptr;
        QLabel* remedy = nullptr;
    };
    void show(BurlixPermission permission);

    const SettingsEnvironment& environment_;
    Permissions::Statuses statuses_;
    std::map<BurlixPermission, Row> rows_;
    QTimer* timer_ = nullptr;
    bool reading_ = false;
    int applied_ = 0;
};

}  // namespace burlix
