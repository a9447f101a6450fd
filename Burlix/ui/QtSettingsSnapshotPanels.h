#pragma once
// QtSettingsSnapshotPanels: the settings commands' file panels and alerts as Qt dialogs. Each is
// window-modal on the first visible main window (else application-modal) and none nests an event
// loop: the answer comes from the dialog's `finished` signal.
#include "Burlix/controller/SettingsSnapshotPanels.h"

namespace burlix {

class QtSettingsSnapshotPanels final : public SettingsSnapshotPanels {
public:
    void chooseFileToSave(const SavePanel& panel, Chosen chosen) override;
    void chooseFileToOpen(const OpenPanel& panel, Chosen chosen) override;
    void showAlert(const Alert& alert) override;
};

}  // namespace burlix
