#pragma once
// PrefRow and PrefNote: the two-column form of the general settings. A PrefRow is one row of
// the caller's grid: the title right-aligned in a left column at least 110 points wide (the
// column grows to its widest title), and the row's controls and notes stacked 6 points apart,
// left-aligned, in the right column. A PrefNote is the small grey line under a control.
//
// Main thread only. Neither keeps state or acts on its own; callers attach their own tooltips.
#include <initializer_list>
#include <string>

#include <QLabel>

class QGridLayout;
class QWidget;

namespace burlix {

class PrefRow {
public:
    static constexpr int minimumTitleWidth = 110;  // points
    static constexpr int contentSpacing = 6;       // points between stacked controls and notes
    static constexpr int columnSpacing = 10;       // points between the two columns of the form
    static constexpr int rowSpacing = 12;          // points between rows
    static constexpr int choiceIndent = 20;        // points, for the choices under a switch

    // A form grid with the form's spacing, no margins, in `parent` (may be null).
    static QGridLayout* makeGrid(QWidget* parent = nullptr);
    // Appends a row to `grid`; the grid's widget takes the title and the content, which is stacked
    // top to bottom in the order given. Returns the title's label.
    static QLabel* add(QGridLayout& grid, const std::string& title, std::initializer_list<QWidget*> content);
};

class PrefNote : public QLabel {
public:
    explicit PrefNote(const std::string& text, QWidget* parent = nullptr);
};

}  // namespace burlix
