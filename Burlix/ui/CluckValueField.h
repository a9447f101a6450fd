#pragma once
// CluckValueField: a text field that edits a number in the user's locale. The text is a draft:
// Return or leaving the field commits it, clamped into the field's range; text that is not a
// finite number changes nothing and reverts to the value's text. An untouched field never
// rewrites the value with its rounded text.
//
// The field is 64 points wide, wider while its text needs more: a value set by a click on a plot
// ("36,044.797") showed cut.
//
// Main thread only. Keeps only the draft: `refresh` shows a changed value as the new draft.
#include <string>

#include <QLineEdit>

#include "Burlix/settings/SettingDescriptor.h"
#include "Burlix/ui/DoubleBinding.h"

namespace burlix {

class CluckValueField : public QLineEdit {
public:
    CluckValueField(const std::string& title, DoubleBinding value, ClosedRange range, QWidget* parent = nullptr);

    // Re-reads the value; a value that changed since the last look replaces the draft.
    void refresh();
    // Takes the draft as the value (see above).
    void commit();

    // The number as the field shows it: the default locale's decimal notation with group
    // separators and at most three fraction digits (2.34567 gives 2.346, 5000 gives 5,000).
    static QString format(double value);

    static constexpr int leastWidth = 64;  // points
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

private:
    // Shows `text` as the draft and asks for the width it needs.
    void setDraft(const QString& text);

    DoubleBinding value_;
    ClosedRange range_;
    double shown_ = 0;
};

}  // namespace burlix
