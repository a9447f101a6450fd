#pragma once
// SettingsSnapshotPanels: the file panels and alerts through which the session's settings
// commands talk to the user. The program's are Qt dialogs (QtSettingsSnapshotPanels); tests
// answer them directly.
//
// Main actor. A panel's answer arrives once, on the main actor, possibly after the call returned.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace burlix {

class SettingsSnapshotPanels {
public:
    // A save panel for one JSON file.
    struct SavePanel {
        std::string title;
        std::string proposedName;
    };
    // An open panel for one JSON file; folders cannot be chosen.
    struct OpenPanel {
        std::string title;
        std::string message;
    };
    struct Alert {
        enum class Style { informational, warning };
        Style style = Style::informational;
        std::string message;
        std::string informativeText;
        // Empty: the panel's single default button.
        std::vector<std::string> buttons;
        friend bool operator==(const Alert&, const Alert&) = default;
    };
    // The chosen file; none when the user cancelled.
    using Chosen = std::function<void(std::optional<std::filesystem::path>)>;

    virtual ~SettingsSnapshotPanels() = default;
    virtual void chooseFileToSave(const SavePanel& panel, Chosen chosen) = 0;
    virtual void chooseFileToOpen(const OpenPanel& panel, Chosen chosen) = 0;
    virtual void showAlert(const Alert& alert) = 0;
};

}  // namespace burlix
