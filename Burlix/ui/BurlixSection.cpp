#include "Burlix/ui/BurlixSection.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "Burlix/ui/Theme.h"

namespace burlix {

BurlixSection::BurlixSection(const std::string& title, QWidget* trailing, QWidget* parent) : QWidget(parent) {
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(spacing);
    // Not aligned: a layout with an alignment keeps the height its content wants at its widest,
    // so toggles wrapped onto a second line in a narrow window were cut off.
    auto* heading = new QHBoxLayout;
    title_ = new QLabel(QString::fromStdString(title));
    title_->setTextFormat(Qt::PlainText);
    title_->setFont(Theme::font(Theme::FontStyle::headline));
    title_->setAccessibleName(title_->text());
    heading->addWidget(title_, 0, Qt::AlignVCenter);
    heading->addStretch(1);
    if (trailing != nullptr) heading->addWidget(trailing, 0, Qt::AlignVCenter);
    layout_->addLayout(heading);
}

void BurlixSection::addContent(QWidget* content) { layout_->addWidget(content); }

}  // namespace burlix
