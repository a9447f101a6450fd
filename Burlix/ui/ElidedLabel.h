#pragma once
// ElidedLabel: a one-line label that gives up width where its line is narrow: the text it cannot
// show ends in "…" (its `text()` stays whole, for accessibility), and then its tool tip shows the
// whole text. Its height is one line's whatever the text, so a live value that grows never moves
// the rows below it.
//
// Main thread only. Plain text: set `Qt::PlainText` as with any label showing outside text.
#include <QLabel>

namespace burlix {

class ElidedLabel final : public QLabel {
public:
    static constexpr int leastLetters = 8;  // the width it keeps at least, in average letters

    explicit ElidedLabel(QWidget* parent = nullptr);

    QSize minimumSizeHint() const override;
    // What the label shows at its width now: the text, or its start ending in "…".
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace burlix
