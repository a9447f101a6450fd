#pragma once
// BlockerRuleControl: in a sound's blocker cell, the compact button that summarises the rule
// under which the blocker B blocks the page's sound S (a slider symbol without a rule, the
// rule's summary in orange for a veto, in the secondary colour for a duration only) and opens
// the rule's editor, BlockerRuleEditor, in a popup beside it.
//
// Both read S's settings from the controller on every refresh and write a whole changed copy
// back through it (catch rates are not applied again); neither keeps a copy between a read and a
// later write. Main thread only. The controller is held weakly: once it is gone nothing is
// written.
#include <array>
#include <memory>
#include <optional>

#include <QFrame>
#include <QToolButton>

#include "BurlixCore/sound/RoviroSound.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace burlix {

class BurlixController;

class BlockerRuleEditor final : public QFrame {
public:
    BlockerRuleEditor(const std::shared_ptr<BurlixController>& controller, RoviroSound sound, RoviroSound blocker,
                      QWidget* parent = nullptr);

    // Re-reads the rule, the prompts and the switches' states; writes nothing.
    void refresh();

    // The entry fields in order: confidence (%), power, duration (ms).
    QLineEdit* field(int index) const { return fields_.at(static_cast<std::size_t>(index)); }
    QCheckBox* holdBox() const { return hold_; }
    QPushButton* resetButton() const { return reset_; }
    // Commits the field's text: empty unsets, a number in the user's locale stores (negative or
    // not finite unsets, above 100 % stores 100 %), unreadable text keeps the value.
    void commit(int index);

private:
    std::weak_ptr<BurlixController> controller_;
    RoviroSound sound_;
    RoviroSound blocker_;
    std::array<QLineEdit*, 3> fields_{};
    QCheckBox* hold_ = nullptr;
    QPushButton* reset_ = nullptr;
};

class BlockerRuleControl final : public QToolButton {
public:
    BlockerRuleControl(const std::shared_ptr<BurlixController>& controller, RoviroSound sound, RoviroSound blocker,
                       QWidget* parent = nullptr);

    // Re-reads the rule into the label, its colour and the help (and the editor, while open).
    void refresh();
    // Opens the editor as a popup below the control (what a press does).
    void openEditor();
    BlockerRuleEditor* editor() const { return editor_; }

private:
    std::weak_ptr<BurlixController> controller_;
    RoviroSound sound_;
    RoviroSound blocker_;
    BlockerRuleEditor* editor_ = nullptr;
};

}  // namespace burlix
