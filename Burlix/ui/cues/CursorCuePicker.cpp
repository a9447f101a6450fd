#include "Burlix/ui/cues/CursorCuePicker.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/ui/PublishedAdapter.h"
#include "Burlix/ui/QtText.h"

namespace burlix {

namespace {


}  // namespace

CursorCuePicker::CursorCuePicker(const std::shared_ptr<BurlixController>& controller, CursorCueTarget target,
                                 const std::string& identifier, const std::string& label,
                                 const std::optional<std::string>& previewIdentifier, QWidget* parent)
    : QWidget(parent), controller_(controller), target_(std::move(target)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    title_ = new QLabel(qs(label));
    title_->setTextFormat(Qt::PlainText);
    row->addWidget(title_, 0, Qt::AlignVCenter);

    menu_ = new QComboBox;
    menu_->setObjectName(qs(identifier));
    menu_->setAccessibleName(qs(label));
    menu_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    title_->setBuddy(menu_);
    connect(menu_, &QComboBox::activated, this, [this](int index) {
        const auto styles = target_.styles();
        if (index < 0 || index >= int(styles.size())) return;
        if (const auto owner = controller_.lock()) owner->setCursorCue(styles[std::size_t(index)], target_);
        refresh();
    });
    row->addWidget(menu_, 0, Qt::AlignVCenter);

    preview_ = new QPushButton("Preview");
    preview_->setObjectName(qs(previewIdentifier.value_or(identifier + "Preview")));
    preview_->setAccessibleName("Preview");
    preview_->setToolTip(previewHelp);
    connect(preview_, &QPushButton::clicked, this, [this] {
        if (const auto owner = controller_.lock()) owner->previewCursorCue(target_);
    });
    row->addWidget(preview_, 0, Qt::AlignVCenter);

    adapter_ = new PublishedAdapter(this);
    adapter_->watch(controller, controller->cursorCueStyles);
    adapter_->watch(controller, controller->roviroSoundSettings);
    adapter_->changed.subscribe([this] { refresh(); });
    fillMenu();
    refresh();
}

void CursorCuePicker::setTarget(const CursorCueTarget& target) {
    if (target == target_) return;
    target_ = target;
    fillMenu();
    refresh();
}

void CursorCuePicker::setTitleHidden(bool hidden) { title_->setHidden(hidden); }

void CursorCuePicker::fillMenu() {
    const QSignalBlocker blocker(menu_);
    menu_->clear();
    for (const CursorCueStyle style : target_.styles()) menu_->addItem(qs(label(style)));
}

void CursorCuePicker::refresh() {
    const auto owner = controller_.lock();
    if (!owner) return;
    const CursorCueStyle current = owner->cursorCue(target_);
    const auto styles = target_.styles();
    int index = -1;
    for (std::size_t at = 0; at < styles.size(); ++at) {
        if (styles[at] == current) index = int(at);
    }
    {
        const QSignalBlocker blocker(menu_);
        menu_->setCurrentIndex(index);
    }
    preview_->setEnabled(current != CursorCueStyle::off);
}

}  // namespace burlix
