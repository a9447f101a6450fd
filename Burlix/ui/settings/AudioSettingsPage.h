#pragma once
// AudioSettingsPage: the settings window's Audio page: the microphone (the system default or a
// present device) with the "In use" note, the warned microphones, the input buffer size, the
// sibling microphones and the speaker-echo guard.
//
// Main thread only. Every refresh reads the devices again, so a device plugged in shows up at the
// next refresh. The controller is held weakly.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Burlix/ui/settings/SettingsPageBase.h"

class QButtonGroup;
class QComboBox;

namespace burlix {

class BurlixController;
class MicSiblingsRow;
class PrefNote;
class QuickLookGuardRow;
class WarnedMicsRow;
struct SettingsEnvironment;

class AudioSettingsPage : public SettingsPageBase {
public:
    AudioSettingsPage(std::weak_ptr<BurlixController> controller, const SettingsEnvironment& environment,
                      QWidget* parent = nullptr);
    void refresh() override;

    QComboBox* microphonePicker() const { return microphone_; }
    PrefNote* inUseNote() const { return inUse_; }
    QButtonGroup* bufferSegments() const { return buffer_; }
    WarnedMicsRow* warnedMics() const { return warned_; }
    MicSiblingsRow* micSiblings() const { return siblings_; }
    QuickLookGuardRow* speakerEchoes() const { return echoes_; }

private:
    void chooseMicrophone(int index);

    std::weak_ptr<BurlixController> controller_;
    const SettingsEnvironment& environment_;
    QComboBox* microphone_ = nullptr;
    std::vector<std::optional<std::string>> microphoneUIDs_;  // what each option stands for
    PrefNote* inUse_ = nullptr;
    QButtonGroup* buffer_ = nullptr;
    WarnedMicsRow* warned_ = nullptr;
    MicSiblingsRow* siblings_ = nullptr;
    QuickLookGuardRow* echoes_ = nullptr;
};

}  // namespace burlix
