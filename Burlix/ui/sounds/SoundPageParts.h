#pragma once
// SoundPageParts: the small widgets the sound, speech and background pages share: a two-choice
// segmented picker ("Start" / "Continue"), an adaptive grid of blocker cells, and secondary
// caption labels.
//
// Main thread only. Widgets keep nothing but their state on screen; their owner refreshes them.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QWidget>
#include "Burlix/ui/QtText.h"

class QButtonGroup;
class QGridLayout;
class QLabel;
class QPushButton;

namespace burlix {
class BurlixController;
class RoviroSound;
}  // namespace burlix

namespace burlix::SoundPageParts {

// A click on a sound's plot: the pair being tuned set from (confidence, power) and stored, when
// the click is one the plot takes and the controller is still there.
void setThresholdsFromPlot(const std::weak_ptr<BurlixController>& controller, const RoviroSound& sound,
                           bool tuningContinuation, float confidence, float power);
// A plain-text label in the secondary text tier, in the caption (or callout) font.
// `styled`: a label of the caller's own kind to style instead of a new plain one.
QLabel* secondaryLabel(const std::string& objectName, bool callout = false, QLabel* styled = nullptr);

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

// Cells in columns at least `minimumColumnWidth` points wide (wider when a cell needs it), as
// many as fit whole, leading-aligned; laid out again when the width or a cell's size changes.
class AdaptiveGrid final : public QWidget {
public:
    explicit AdaptiveGrid(int minimumColumnWidth, QWidget* parent = nullptr);
    void addCell(QWidget* cell);
    // Deletes every cell, for a grid filled anew.
    void clear();
    int columns() const { return columns_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

private:
    void layOut();
    // The width of one column: the minimum, or the widest cell when that is wider.
    int columnWidth() const;
    int minimumColumnWidth_;
    int columns_ = 0;
    QGridLayout* grid_ = nullptr;
    std::vector<QWidget*> cells_;
};

// A stepper over whole numbers: its label (what the caller makes of the value) and a pair of
// buttons, each disabled at its bound. `stepped` hears the user's new value only.
class Stepper final : public QWidget {
public:
    Stepper(const std::string& objectName, long long minimum, long long maximum, long long step,
            std::function<void(long long value)> stepped, QWidget* parent = nullptr);
    // Shows `value` with `label`; a value off the range stays shown as it is.
    void show(long long value, const std::string& label);
    QLabel* label() const { return label_; }
    QPushButton* down() const { return down_; }
    QPushButton* up() const { return up_; }

private:
    long long minimum_, maximum_, step_;
    long long value_ = 0;
    std::function<void(long long)> stepped_;
    QLabel* label_ = nullptr;
    QPushButton* down_ = nullptr;
    QPushButton* up_ = nullptr;
};

}  // namespace burlix::SoundPageParts
