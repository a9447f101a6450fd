#pragma once
// FlowLayout: controls side by side on one line while the line is wide enough, wrapping onto
// further lines when it is not, so that a row of toggles is never cut off in a narrow window.
// Its minimum width is its widest item's, and its height follows the width it is given. With a
// least column width it lines its items up in equal columns instead (a legend's entries).
#include <QLayout>
#include <QList>

class QLayoutItem;

namespace burlix {

class FlowLayout final : public QLayout {
public:
    // `horizontalSpacing` between items on a line, `verticalSpacing` between lines, in pixels.
    // `parent` may be null for a layout nested in another.
    explicit FlowLayout(QWidget* parent, int horizontalSpacing, int verticalSpacing);
    ~FlowLayout() override;

    // Places the items in equal columns filling the width, as many as it holds at `width` pixels
    // and `horizontalSpacing` each (at least one, at most one an item), row by row, each item at
    // its column's left and no wider than it. 0 (the default) lets each line take as many items
    // as fit side by side.
    void setLeastColumnWidth(int width);

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;

private:
    // Places the items in `rect` (only measures when `apply` is false); returns the height used.
    int arrange(const QRect& rect, bool apply) const;

    QList<QLayoutItem*> items_;
    int horizontalSpacing_;
    int verticalSpacing_;
    int leastColumnWidth_ = 0;
};

}  // namespace burlix
