#pragma once
// WarnedMicsRow: "Warn when listening on": one checkbox per present microphone, then the other
// warned names, sorted; the stored list "warnedMicrophones" (always sorted) names the microphones
// that earn a yellow note beside the speech light.
// MicSiblingsRow: "Mic siblings": whether other microphones record beside each clip, and which.
//
// Main thread only. Each row reads the devices again on every refresh. The warned row re-reads
// the stored list before each write, so a change another writer made meanwhile (the control
// socket) is kept, not overwritten by the row's own copy.
#include <memory>

#include "Burlix/ui/settings/SettingsPageBase.h"

class QCheckBox;

namespace burlix {

class BurlixController;
class CheckList;
class PrefNote;
struct SettingsEnvironment;

class WarnedMicsRow : public RowContent {
public:
    static constexpr const char* title = "Warn when listening on";

    // `environment` must outlive the row.
    WarnedMicsRow(std::weak_ptr<BurlixController> controller, const SettingsEnvironment& environment,
                  QWidget* parent = nullptr);
    void refresh();
    CheckList* list() const { return list_; }

private:
    void toggle(const std::string& name, bool on);

    std::weak_ptr<BurlixController> controller_;
    const SettingsEnvironment& environment_;
    CheckList* list_ = nullptr;
};

class MicSiblingsRow : public RowContent {
public:
    static constexpr const char* title = "Mic siblings";

    MicSiblingsRow(std::weak_ptr<BurlixController> controller, const SettingsEnvironment& environment,
                   QWidget* parent = nullptr);
    void refresh();
    QCheckBox* enabledBox() const { return enabled_; }
    CheckList* list() const { return list_; }
    PrefNote* recordingNote() const { return note_; }

private:
    void choose(const std::string& uid, bool on);

    std::weak_ptr<BurlixController> controller_;
    const SettingsEnvironment& environment_;
    QCheckBox* enabled_ = nullptr;
    CheckList* list_ = nullptr;
    PrefNote* note_ = nullptr;
};

}  // namespace burlix
