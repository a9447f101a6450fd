#include "Burlix/ui/PrefRow.h"

#include <QGridLayout>
#include <QVBoxLayout>
#include <QWidget>

#include "Burlix/ui/Theme.h"

namespace burlix {

QGridLayout* PrefRow::makeGrid(QWidget* parent) {
    auto* grid = new QGridLayout(parent);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(columnSpacing);
    grid->setVerticalSpacing(rowSpacing);
    grid->setColumnStretch(1, 1);
    return grid;
}

QLabel* PrefRow::add(QGridLayout& grid, const std::string& title, std::initializer_list<QWidget*> content) {
    const int row = grid.rowCount() == 1 && grid.count() == 0 ? 0 : grid.rowCount();
    auto* label = new QLabel(QString::fromStdString(title));
    label->setTextFormat(Qt::PlainText);
    // A long title ("Extend lone horse clips (s)") wraps onto a second line where the window is
    // narrow, rather than widening the form past the window.
    label->setWordWrap(true);
    label->setMinimumWidth(minimumTitleWidth);
    label->setAlignment(Qt::AlignRight | Qt::AlignTop);
    grid.addWidget(label, row, 0, Qt::AlignRight | Qt::AlignTop);

    auto* stack = new QVBoxLayout;
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(contentSpacing);
    // A control keeps its own width at the left; text that wraps (a note) takes the column's
    // width, so that its height follows from that width: aligned, it would be given its one-line
    // height and its second line cut off.
    for (QWidget* widget : content) {
        stack->addWidget(widget, 0, widget->hasHeightForWidth() ? Qt::Alignment() : Qt::AlignLeft);
    }
    // Unaligned, so that the row is as tall as the wrapped text needs; the stretch keeps the
    // content at the top of a taller row.
    stack->addStretch(1);
    grid.addLayout(stack, row, 1);
    return label;
}

PrefNote::PrefNote(const std::string& text, QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setText(QString::fromStdString(text));
    setWordWrap(true);
    setFont(Theme::font(Theme::FontStyle::caption));
    QPalette shades = palette();
    shades.setColor(QPalette::WindowText, Theme::text(Theme::TextTier::secondary, shades));
    setPalette(shades);
}

}  // namespace burlix
