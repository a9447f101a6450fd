#pragma once
// SoundPageParts: the small widgets the sound, speech and background pages share: a two-choice
// segmented picker ("Start" / "Continue"), an adaptive grid of blocker cells, and secondary
// caption labels.
//
// Main thread only. Widgets keep nothing but their state on screen; their owner refreshes them.
#include <functional>
#include <string>
#include <vector>

#include <QWidget>

class QButtonGroup;
class QGridLayout;
class QLabel;
class QPushButton;

namespace burlix::SoundPageParts {

QString qs(const std::string& text);
// A plain-text label in the secondary text tier, in the caption (or callout) font.
QLabel* secondaryLabel(const std::string& objectName, bool callout = false);

// Two or more exclusive choices side by side; `chosen` hears the user's choice only.
class Segmented final : public QWidget {
public:
    Segmented(const std::string& objectName, const std::string& accessibleName, const std::vector<std::string>& titles,
              std::function<void(int index)> chosen, QWidget* parent = nullptr);
    // Shows `index` (-1: none) without telling `chosen`.
    void show(int index);
    int shown() const;
    QPushButton* button(int index) const;

private:
    QButtonGroup* group_ = nullptr;
    std::vector<QPushButton*> buttons_;
};

// Cells in columns at least `minimumColumnWidth` points wide, as many as fit, leading-aligned;
// laid out again when the width changes.
class AdaptiveGrid final : public QWidget {
public:
    explicit AdaptiveGrid(int minimumColumnWidth, QWidget* parent = nullptr);
    void addCell(QWidget* cell);
    int columns() const { return columns_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void layOut();
    int minimumColumnWidth_;
    int columns_ = 0;
    QGridLayout* grid_ = nullptr;
    std::vector<QWidget*> cells_;
};

}  // namespace burlix::SoundPageParts
