#include "Burlix/ui/settings/CheckList.h"

#include <QCheckBox>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "Burlix/ui/PrefRow.h"

namespace burlix {

CheckList::CheckList(std::string namePrefix, std::function<void(const std::string&, bool)> onToggle, QWidget* parent)
    : QWidget(parent), namePrefix_(std::move(namePrefix)), onToggle_(std::move(onToggle)) {
    stack_ = new QVBoxLayout(this);
    stack_->setContentsMargins(0, 0, 0, 0);
    stack_->setSpacing(PrefRow::contentSpacing);
}

void CheckList::setEntries(const std::vector<Entry>& entries) {
    std::vector<Entry> shape = entries;
    for (Entry& entry : shape) entry.checked = false;
    if (shape != shape_) {
        // Later, not now: the click that changed the entries may still be running in a box.
        for (QCheckBox* box : boxes_) {
            stack_->removeWidget(box);
            box->hide();
            box->deleteLater();
        }
        boxes_.clear();
        for (const Entry& entry : entries) {
            auto* box = new QCheckBox(QString::fromStdString(entry.label), this);
            box->setObjectName(QString::fromStdString(namePrefix_ + entry.id));
            box->setAccessibleName(box->text());
            if (!entry.help.empty()) box->setToolTip(QString::fromStdString(entry.help));
            const std::string id = entry.id;
            connect(box, &QCheckBox::toggled, this, [this, id](bool on) { onToggle_(id, on); });
            stack_->addWidget(box, 0, Qt::AlignLeft);
            boxes_.push_back(box);
        }
        shape_ = std::move(shape);
    }
    for (std::size_t index = 0; index < entries.size(); ++index) {
        const QSignalBlocker quiet(boxes_[index]);
        boxes_[index]->setChecked(entries[index].checked);
    }
}

}  // namespace burlix
