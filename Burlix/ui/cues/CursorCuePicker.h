#pragma once
// CursorCuePicker: one row for choosing the cursor cue a target shows when it acts (a sound with
// its action, the pop click, the template hiss's scrolling) and previewing it: a menu of the
// styles the target offers, by label, showing the style in force, and a "Preview" button that
// shows the cue at the pointer after a short pause without acting, disabled while the style is
// off. Picking writes through the controller; the row re-reads the controller whenever its cue
// choices or sound settings change and never writes back while it does.
//
// Main thread only.
#include <memory>
#include <optional>
#include <string>

#include <QWidget>

#include "Burlix/controller/CursorCueTarget.h"

class QComboBox;
class QLabel;
class QPushButton;

namespace burlix {

class BurlixController;
class PublishedAdapter;

class CursorCuePicker final : public QWidget {
public:
    static constexpr const char* previewHelp =
        "Starts after a short pause so you can move the pointer. No action is performed.";

    // `identifier` names the menu; the button is named `previewIdentifier`, or `identifier`
    // followed by "Preview" without one. `label` is the row's title (hosts may hide it).
    CursorCuePicker(const std::shared_ptr<BurlixController>& controller, CursorCueTarget target,
                    const std::string& identifier, const std::string& label,
                    const std::optional<std::string>& previewIdentifier = std::nullopt, QWidget* parent = nullptr);

    const CursorCueTarget& target() const { return target_; }
    // Follows a new target (a sound page whose action changed); the menu's offer and selection
    // follow at once.
    void setTarget(const CursorCueTarget& target);
    void setTitleHidden(bool hidden);
    // Re-reads the style in force; writes nothing.
    void refresh();

    QComboBox* menu() const { return menu_; }
    QPushButton* previewButton() const { return preview_; }

private:
    void fillMenu();

    std::weak_ptr<BurlixController> controller_;
    CursorCueTarget target_;
    QLabel* title_ = nullptr;
    QComboBox* menu_ = nullptr;
    QPushButton* preview_ = nullptr;
    PublishedAdapter* adapter_ = nullptr;
};

}  // namespace burlix
