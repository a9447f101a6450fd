#pragma once
// CompoundSoundEditor: the editor of a compound sound's definition: whether its components must
// arrive in order, one row per component (which sound, what it does on its own, remove), "Add
// component", the window's minimum and maximum, the completion cooldown, and a red line with the
// reason when an edit is refused. Every edit is checked before it is stored; a refused edit stores
// nothing and the controls show the stored values again.
//
// Main thread only. Reads the definition from the controller at every refresh (once per
// event-loop turn after a publication); the component rows are made anew when their number
// changes. Draws nothing for a sound without a definition. The controller is held weakly.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "Burlix/settings/CompoundSettingsControls.h"
#include "BurlixCore/sound/RoviroSound.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace burlix {

class BurlixController;
class BurlixSlider;
class PublishedAdapter;

class CompoundSoundEditor final : public QWidget {
public:
    CompoundSoundEditor(const std::shared_ptr<BurlixController>& controller, RoviroSound sound, QWidget* parent = nullptr);
    void refresh();
    // Applies one edit through the check; stores the definition only when admitted.
    void edit(const CompoundSettingsControls::Edit& change);

    QCheckBox* orderedBox() const { return ordered_; }
    QComboBox* componentPicker(int position) const;
    QComboBox* modePicker(int position) const;
    QToolButton* removeButton(int position) const;
    QPushButton* addButton() const { return add_; }
    BurlixSlider* slider(int index) const;  // window minimum, window maximum, cooldown
    QLabel* errorLabel() const { return error_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }

private:
    struct ComponentRow {
        QWidget* row = nullptr;
        QComboBox* component = nullptr;
        QComboBox* mode = nullptr;
        QToolButton* remove = nullptr;
    };
    // The sounds that may be components: the live model's, without this one and those without actions.
    std::vector<RoviroSound> choices() const;
    void buildComponentRows(std::size_t count);

    std::weak_ptr<BurlixController> controller_;
    RoviroSound sound_;
    std::optional<std::string> errorMessage_;
    PublishedAdapter* adapter_ = nullptr;
    QWidget* body_ = nullptr;
    QCheckBox* ordered_ = nullptr;
    QVBoxLayout* componentColumn_ = nullptr;
    std::vector<ComponentRow> rows_;
    std::vector<RoviroSound> choicesShown_;
    QPushButton* add_ = nullptr;
    BurlixSlider* minimum_ = nullptr;
    BurlixSlider* maximum_ = nullptr;
    BurlixSlider* cooldown_ = nullptr;
    QLabel* error_ = nullptr;
};

}  // namespace burlix
