#include "Burlix/ui/settings/SettingsPageBase.h"

#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "Burlix/ui/PrefRow.h"
#include "Burlix/ui/Theme.h"

namespace burlix {

SettingsPageBase::SettingsPageBase(QWidget* parent) : QWidget(parent) {
    grid_ = PrefRow::makeGrid(this);
}

void SettingsPageBase::addDivider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    const int row = grid_->rowCount() == 1 && grid_->count() == 0 ? 0 : grid_->rowCount();
    grid_->addWidget(line, row, 0, 1, 2);
}

QLabel* SettingsPageBase::addRow(const std::string& title, QWidget* content) {
    return PrefRow::add(*grid_, title, {content});
}

RowContent::RowContent(QWidget* parent) : QWidget(parent) {
    stack_ = new QVBoxLayout(this);
    stack_->setContentsMargins(0, 0, 0, 0);
    stack_->setSpacing(PrefRow::contentSpacing);
}

void RowContent::append(QWidget* widget) {
    stack_->addWidget(widget, 0, widget->hasHeightForWidth() ? Qt::Alignment() : Qt::AlignLeft);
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
