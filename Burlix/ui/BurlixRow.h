#pragma once
// BurlixRow: one settings row: the title in a 150-point column, carrying the help as its
// tooltip, then the row's controls. Where the row is narrower than the title's column and the
// controls' least width (or the title is longer than its column), the title stands on a line of
// its own above the controls, which then take the row's whole width. The settings pages, the
// per-sound controls and the sound pages build their rows from it so that every row lines up with
// the next.
//
// Main thread only. The row keeps nothing but its widgets: the caller owns the value behind the
// control and refreshes it.
#include <string>

#include <QWidget>

class QHBoxLayout;
class QLabel;

namespace burlix {

class BurlixRow : public QWidget {
public:
    static constexpr int titleWidth = 150;  // points
    static constexpr int spacing = 10;      // points between children

    // `content` (may be null) becomes a child of the row.
    BurlixRow(const std::string& title, const std::string& help, QWidget* content, QWidget* parent = nullptr);

    // Adds one more control after the content (the sliders' value field and unit, a spacer's
    // neighbour); the row takes it.
    void addContent(QWidget* widget);
    // A flexible spacer after the controls added so far.
    void addStretch();

    QLabel* titleLabel() const { return title_; }
    // The help shown when the pointer rests on the title.
    void setHelp(const std::string& help);
    std::string help() const;

private:
    QHBoxLayout* layout_ = nullptr;
    QLabel* title_ = nullptr;
};

}  // namespace burlix
