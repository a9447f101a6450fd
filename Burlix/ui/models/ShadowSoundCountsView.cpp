#include "Burlix/ui/models/ShadowSoundCountsView.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "Burlix/ui/QtText.h"
#include "Burlix/ui/Theme.h"

namespace burlix {

ShadowSoundCountsView::ShadowSoundCountsView(QWidget* parent) : QWidget(parent) {
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(4);
}

void ShadowSoundCountsView::showLines(const std::vector<ShadowSectionModel::CountLine>& lines) {
    const bool sameSounds = std::equal(lines.begin(), lines.end(), shown_.begin(), shown_.end(),
                                       [](const auto& a, const auto& b) { return a.identifier == b.identifier; });
    if (sameSounds) {
        for (const auto& line : lines) {
            if (auto* count = findChild<QLabel*>(qs(line.identifier + ".count"))) count->setText(QString::number(line.count));
        }
        shown_ = lines;
        return;
    }
    while (QLayoutItem* item = column_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const auto& line : lines) {
        auto* row = new QWidget(this);
        row->setObjectName(qs(line.identifier));
        row->setAccessibleName(qs(line.name));
        row->setToolTip(qs(line.tooltip).toHtmlEscaped().prepend("<qt>").append("</qt>"));
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(8);
        auto* name = new QLabel(qs(line.name), row);
        name->setTextFormat(Qt::PlainText);  // a library model's own labels
        auto* count = new QLabel(QString::number(line.count), row);
        count->setObjectName(qs(line.identifier + ".count"));
        count->setFont(Theme::monospacedDigits(count->font()));
        layout->addWidget(name);
        layout->addWidget(count);
        layout->addStretch(1);
        column_->addWidget(row);
    }
    shown_ = lines;
}

}  // namespace burlix
