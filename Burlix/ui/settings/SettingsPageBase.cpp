#include "Burlix/ui/settings/SettingsPageBase.h"

#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "Burlix/ui/PrefRow.h"
#include "Burlix/ui/Theme.h"

namespace burlix {

SettingsPageBase::SettingsPageBase(QWidget* parent) : QWidget(parent) {
    // The rows keep their own heights at the top; the space below them stays empty.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    grid_ = PrefRow::makeGrid();
    column->addLayout(grid_);
    column->addStretch(1);
}

void SettingsPageBase::addDivider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    const int row = grid_->rowCount() == 1 && grid_->count() == 0 ? 0 : grid_->rowCount();
    grid_->addWidget(line, row, 0, 1, 2);
}

QLabel* SettingsPageBase::addRow(const std::string& title, QWidget* content) { return addRow(*grid_, title, content); }

QCheckBox* SettingsPageBase::checkBox(const char* label, const char* name, const char* help) {
    auto* box = new QCheckBox(label);
    box->setObjectName(name);
    box->setAccessibleName(label);
    if (help != nullptr) box->setToolTip(help);
    return box;
}

QLabel* SettingsPageBase::addRow(QGridLayout& grid, const std::string& title, QWidget* content) {
    QLabel* label = PrefRow::add(grid, title, {content});
    // The row's column stack holds the content; unaligned, it spans the column.
    if (QLayoutItem* cell = grid.itemAtPosition(grid.rowCount() - 1, 1); cell != nullptr && cell->layout() != nullptr) {
        cell->layout()->setAlignment(content, Qt::Alignment());
    }
    return label;
}

RowContent::RowContent(QWidget* parent) : QWidget(parent) {
    stack_ = new QVBoxLayout(this);
    stack_->setContentsMargins(0, 0, 0, 0);
    stack_->setSpacing(PrefRow::contentSpacing);
}

void RowContent::append(QWidget* widget) {
    // A wrapping label (a note, empty until its first refresh) takes the whole width, so that it
    // wraps at the column's edge; controls keep their own width at the leading edge.
    const auto* label = qobject_cast<const QLabel*>(widget);
    const bool wraps = widget->hasHeightForWidth() || (label != nullptr && label->wordWrap());
    stack_->addWidget(widget, 0, wraps ? Qt::Alignment() : Qt::AlignLeft);
}

SettingsSlot::SettingsSlot(const std::string& objectName, const std::string& waitingText, QWidget* parent)
    : QLabel(parent) {
    setObjectName(QString::fromStdString(objectName));
    setTextFormat(Qt::PlainText);
    setText(QString::fromStdString(waitingText));
    setAccessibleName(text());
    QPalette shades = palette();
    shades.setColor(QPalette::WindowText, Theme::text(Theme::TextTier::secondary, shades));
    setPalette(shades);
}

}  // namespace burlix
