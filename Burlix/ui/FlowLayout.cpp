#include "Burlix/ui/FlowLayout.h"

#include <algorithm>

#include <QWidget>

namespace burlix {

FlowLayout::FlowLayout(QWidget* parent, int horizontalSpacing, int verticalSpacing)
    : QLayout(parent), horizontalSpacing_(horizontalSpacing), verticalSpacing_(verticalSpacing) {
    setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::setLeastColumnWidth(int width) {
    leastColumnWidth_ = std::max(width, 0);
    invalidate();
}

void FlowLayout::addItem(QLayoutItem* item) { items_.append(item); }
int FlowLayout::count() const { return static_cast<int>(items_.size()); }
QLayoutItem* FlowLayout::itemAt(int index) const { return index >= 0 && index < count() ? items_.at(index) : nullptr; }
QLayoutItem* FlowLayout::takeAt(int index) { return index >= 0 && index < count() ? items_.takeAt(index) : nullptr; }
Qt::Orientations FlowLayout::expandingDirections() const { return {}; }
bool FlowLayout::hasHeightForWidth() const { return true; }
int FlowLayout::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

QSize FlowLayout::minimumSize() const {
    QSize size;
    for (const QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
    const QMargins margins = contentsMargins();
    return size + QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

QSize FlowLayout::sizeHint() const {
    // Everything on one line.
    int width = 0;
    int height = 0;
    for (const QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        if (width > 0) width += horizontalSpacing_;
        width += item->sizeHint().width();
        height = std::max(height, item->sizeHint().height());
    }
    const QMargins margins = contentsMargins();
    return {width + margins.left() + margins.right(), height + margins.top() + margins.bottom()};
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int FlowLayout::arrange(const QRect& rect, bool apply) const {
    const QRect area = rect.marginsRemoved(contentsMargins());
    const bool inColumns = leastColumnWidth_ > 0;
    int columns = 0;
    int columnWidth = 0;
    if (inColumns) {
        const int shown = int(std::ranges::count_if(items_, [](const QLayoutItem* item) { return !item->isEmpty(); }));
        const int held = area.width() / (leastColumnWidth_ + horizontalSpacing_);
        columns = std::max(1, std::min(held, shown));
        columnWidth = std::max(0, (area.width() - (columns - 1) * horizontalSpacing_) / columns);
    }
    int x = area.x();
    int y = area.y();
    int column = 0;
    int lineHeight = 0;
    for (QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        QSize size = item->sizeHint();
        if (inColumns) size.setWidth(std::min(size.width(), std::max(columnWidth, item->minimumSize().width())));
        // An item that does not fit goes to the next line, unless it is the line's first.
        const bool full = inColumns ? column == columns : x > area.x() && x + size.width() > area.x() + area.width();
        if (full) {
            x = area.x();
            y += lineHeight + verticalSpacing_;
            column = 0;
            lineHeight = 0;
        }
        if (apply) item->setGeometry(QRect(QPoint(x, y), size));
        x += (inColumns ? columnWidth : size.width()) + horizontalSpacing_;
        ++column;
        lineHeight = std::max(lineHeight, size.height());
    }
    const QMargins margins = contentsMargins();
    return y + lineHeight - rect.y() + margins.bottom();
}

}  // namespace burlix
