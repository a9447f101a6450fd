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
    label->setMinimumWidth(minimumTitleWidth);
    label->setAlignment(Qt::AlignRight | Qt::AlignTop);
    grid.addWidget(label, row, 0, Qt::AlignRight | Qt::AlignTop);

    auto* stack = new QVBoxLayout;
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(contentSpacing);
    for (QWidget* widget : content) stack->addWidget(widget, 0, Qt::AlignLeft);
    grid.addLayout(stack, row, 1, Qt::AlignLeft | Qt::AlignTop);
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
