#pragma once
// TriggerLogSettingsRow: the Uploads page's one row, "Trigger log": the "Upload events" switch,
// the interval picker with Send now and Resend verdicts, the device name with Register or Rename
// and the node label, then the registered name and the last status (each only when there is one).
// What it shows and does is TriggerLogRowModel's; this only draws it.
//
// Main thread only. Results of the work it starts come back through the model, which drops them
// once the row is gone.
#include <memory>

#include <QObject>

#include "Burlix/settings/TriggerLogRowModel.h"

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace burlix {

class PrefNote;

class TriggerLogSettingsRow : public QObject {
public:
    static constexpr int pickerWidth = 150;  // points
    static constexpr int nameWidth = 200;    // points

    // `defaults` must outlive the row.
    TriggerLogSettingsRow(QGridLayout& grid, UserDefaults& defaults, TriggerLogRowModel::Actions actions,
                          std::function<void(std::function<void()>)> runInBackground, QObject* parent = nullptr);
    ~TriggerLogSettingsRow() override;

    // Re-reads every value shown; writes nothing.
    void refresh();
    // The row came on screen: asks the service for the registered name.
    void appeared();
    // The row left the screen: its status and edited name start again, as for a row made anew.
    void disappeared();

    TriggerLogRowModel& model() { return *model_; }
    QCheckBox* enabledBox() const { return enabled_; }
    QComboBox* intervalPicker() const { return interval_; }
    QPushButton* sendNowButton() const { return sendNow_; }
    QPushButton* resendButton() const { return resend_; }
    QLineEdit* nameField() const { return name_; }
    QPushButton* registerButton() const { return register_; }
    QLabel* nodeLabel() const { return node_; }
    PrefNote* registeredNote() const { return registered_; }
    PrefNote* statusNote() const { return status_; }

private:
    std::unique_ptr<TriggerLogRowModel> model_;
    QCheckBox* enabled_ = nullptr;
    QComboBox* interval_ = nullptr;
    QPushButton* sendNow_ = nullptr;
    QPushButton* resend_ = nullptr;
    QLineEdit* name_ = nullptr;
    QPushButton* register_ = nullptr;
    QLabel* node_ = nullptr;
    PrefNote* registered_ = nullptr;
    PrefNote* status_ = nullptr;
};

}  // namespace burlix
