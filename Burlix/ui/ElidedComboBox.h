#pragma once
// ElidedComboBox: a pop-up list whose shown choice is never cut mid-letter: where the box is
// narrower than the choice, the choice ends in "…" and the box's tool tip gives it whole (the tip
// follows what was last painted). The box asks for room for `minimumContentsLength()` letters at
// least; with `fitsLongest` it asks for its longest choice where there is room, so that in a
// window wide enough every choice reads whole. With `tipsWhole` the tip gives the choice whole
// even where it reads whole, and is set as soon as the choice changes, painted or not (a device
// name that the list may cut).
//
// Main thread only. Not editable: an editable box shows its own line edit.
#include <QComboBox>

namespace burlix {

class ElidedComboBox final : public QComboBox {
public:
    // `leastLetters`: the room the box keeps however narrow its row, in letters.
    ElidedComboBox(int leastLetters, bool fitsLongest, bool tipsWhole = false, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    // What the box shows of its current choice at its width now.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // The room the style leaves for the shown choice.
    QRect textRoom() const;

    const bool fitsLongest_;
    const bool tipsWhole_;
};

}  // namespace burlix
