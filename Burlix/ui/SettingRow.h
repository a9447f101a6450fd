#pragma once
// SettingRow: one generic settings row drawn from its table row: a slider, a checkbox, a
// segmented control or a picker in a labelled row, or the custom view its renderer names
// (nothing when there is none). The control reads and writes the setting through the row's
// SettingContext; the row's help and enabled state follow the catch-rate rule.
//
// Main thread only. Built once; `refresh` re-reads the value, the help and the enabled state
// without writing anything back, and a stored value outside the control's range or choices
// survives (the thumb waits at the nearer end, nothing is selected).
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "Burlix/settings/SettingContext.h"

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QComboBox;

namespace burlix {

class BurlixRow;
class BurlixSlider;

class SettingRow : public QWidget {
public:
    explicit SettingRow(SettingContext context, QWidget* parent = nullptr);

    void refresh();

    const SettingContext& context() const { return context_; }
    // The row's controls, as far as it has them (null otherwise).
    BurlixRow* row() const { return row_; }
    BurlixSlider* slider() const { return slider_; }
    QCheckBox* checkBox() const { return checkBox_; }
    QComboBox* picker() const { return picker_; }
    QButtonGroup* segments() const { return segments_; }
    // The custom view; null for plain rows and for a custom name without a renderer.
    QWidget* customView() const { return custom_; }

private:
    void buildChoices(const SettingPresentation& presentation, bool segmented);
    void choose(int index);

    SettingContext context_;
    BurlixRow* row_ = nullptr;
    BurlixSlider* slider_ = nullptr;
    QCheckBox* checkBox_ = nullptr;
    QComboBox* picker_ = nullptr;
    QButtonGroup* segments_ = nullptr;
    QWidget* custom_ = nullptr;
    std::vector<std::optional<std::string>> choiceValues_;
};

}  // namespace burlix
