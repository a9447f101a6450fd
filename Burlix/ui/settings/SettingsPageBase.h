#pragma once
// SettingsPageBase: one page of the settings window: a two-column form (PrefRow's grid) whose
// rows the page adds once, and a `refresh` that re-reads everything the rows show without writing
// anything back. Also the content column of a row that other rows build (`RowContent`), and a
// slot that stands in, as one secondary line, for a view other work builds.
//
// Main thread only.
#include <string>

#include <QLabel>
#include <QWidget>

class QCheckBox;
class QGridLayout;
class QVBoxLayout;

namespace burlix {

class SettingsPageBase : public QWidget {
public:
    explicit SettingsPageBase(QWidget* parent = nullptr);

    // Re-reads every value the page shows; writes nothing.
    virtual void refresh() {}

    QGridLayout& grid() const { return *grid_; }

    // Appends a row titled `title` to `grid` whose content takes the column's whole width, so that
    // a note in it wraps at the column's edge (its controls stay at the leading edge).
    static QLabel* addRow(QGridLayout& grid, const std::string& title, QWidget* content);

protected:
    // A thin line across both columns.
    void addDivider();
    // A row titled `title` holding `content`.
    QLabel* addRow(const std::string& title, QWidget* content);
    // A check box labelled `label` (also its accessible name), found by `name`, with `help` (may be
    // null) as its tool tip.
    static QCheckBox* checkBox(const char* label, const char* name, const char* help);

private:
    QGridLayout* grid_ = nullptr;
};

// The right-hand column of a row: controls stacked 6 points apart, leading-aligned.
class RowContent : public QWidget {
public:
    explicit RowContent(QWidget* parent = nullptr);
    QVBoxLayout& stack() const { return *stack_; }

    // Appends `widget` at the leading edge (or across the width for wrapping text).
    void append(QWidget* widget);

private:
    QVBoxLayout* stack_ = nullptr;
};

// A place for a view that other work builds: one secondary line saying so.
class SettingsSlot : public QLabel {
public:
    SettingsSlot(const std::string& objectName, const std::string& waitingText, QWidget* parent = nullptr);
};

}  // namespace burlix
