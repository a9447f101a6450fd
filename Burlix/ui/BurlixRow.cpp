#include "Burlix/ui/BurlixRow.h"

#include <QHBoxLayout>
#include <QLabel>

namespace burlix {

BurlixRow::BurlixRow(const std::string& title, const std::string& help, QWidget* content, QWidget* parent)
    : QWidget(parent) {
    layout_ = new QHBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(spacing);
    title_ = new QLabel(QString::fromStdString(title));
    title_->setTextFormat(Qt::PlainText);
    title_->setFixedWidth(titleWidth);
    title_->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    title_->setWordWrap(false);
    layout_->addWidget(title_, 0, Qt::AlignVCenter);
    setHelp(help);
    if (content != nullptr) addContent(content);
}

void BurlixRow::addContent(QWidget* widget) { layout_->addWidget(widget, 0, Qt::AlignVCenter); }

void BurlixRow::addStretch() { layout_->addStretch(1); }

void BurlixRow::setHelp(const std::string& help) {
    // Plain text: a help that holds "<" must not turn into markup.
    title_->setToolTip(help.empty() ? QString() : Qt::convertFromPlainText(QString::fromStdString(help)));
    title_->setAccessibleDescription(QString::fromStdString(help));
}

std::string BurlixRow::help() const { return title_->accessibleDescription().toStdString(); }

}  // namespace burlix
