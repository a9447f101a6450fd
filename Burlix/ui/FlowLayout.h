#pragma once
// FlowLayout: controls side by side on one line while the line is wide enough, wrapping onto
// further lines when it is not, so that a row of toggles is never cut off in a narrow window.
// Its minimum width is its widest item's, and its height follows the width it is given.
#include <QLayout>
#include <QList>

class QLayoutItem;

namespace burlix {

class FlowLayout final : public QLayout {
public:
    // `horizontalSpacing` between items on a line, `verticalSpacing` between lines, in pixels.
    explicit FlowLayout(QWidget* parent, int horizontalSpacing, int verticalSpacing);
    ~FlowLayout() override;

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
};

}  // namespace burlix
