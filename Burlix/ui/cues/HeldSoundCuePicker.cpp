#include "Burlix/ui/cues/HeldSoundCuePicker.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/controller/HeldSoundCueStyle.h"
#include "Burlix/ui/PublishedAdapter.h"
#include "Burlix/ui/QtText.h"

namespace burlix {

namespace {


}  // namespace

HeldSoundCuePicker::HeldSoundCuePicker(const std::shared_ptr<BurlixController>& controller, RoviroSound sound,
                                       QWidget* parent)
    : QWidget(parent), controller_(controller), sound_(std::move(sound)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    title_ = new QLabel("Held sound cue");
    row->addWidget(title_, 0, Qt::AlignVCenter);

    menu_ = new QComboBox;
    menu_->setObjectName("heldSoundCueStyle");
    menu_->setAccessibleName("Held sound cue");
    menu_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    for (const HeldSoundCueStyle style : allCases<HeldSoundCueStyle>()) menu_->addItem(qs(label(style)));
    title_->setBuddy(menu_);
    connect(menu_, &QComboBox::activated, this, [this](int index) {
        const auto styles = allCases<HeldSoundCueStyle>();
        if (index < 0 || index >= int(styles.size())) return;
        if (const auto owner = controller_.lock()) owner->setHeldSoundCue(styles[std::size_t(index)], sound_);
        refresh();
    });
    row->addWidget(menu_, 0, Qt::AlignVCenter);

    preview_ = new QPushButton("Preview");
    preview_->setObjectName("previewHeldSoundCue");
    preview_->setAccessibleName("Preview");
    preview_->setToolTip(previewHelp);
    connect(preview_, &QPushButton::clicked, this, [this] {
        if (const auto owner = controller_.lock()) owner->previewHeldSoundCue(sound_);
    });
    row->addWidget(preview_, 0, Qt::AlignVCenter);

    adapter_ = new PublishedAdapter(this);
    adapter_->watch(controller, controller->heldCueStyles);
    adapter_->changed.subscribe([this] { refresh(); });
    refresh();
}

void HeldSoundCuePicker::setTitleHidden(bool hidden) { title_->setHidden(hidden); }

void HeldSoundCuePicker::refresh() {
    const auto owner = controller_.lock();
    if (!owner) return;
    const HeldSoundCueStyle current = owner->heldSoundCue(sound_);
    const auto styles = allCases<HeldSoundCueStyle>();
    int index = -1;
    for (std::size_t at = 0; at < styles.size(); ++at) {
        if (styles[at] == current) index = int(at);
    }
    {
        const QSignalBlocker blocker(menu_);
        menu_->setCurrentIndex(index);
    }
    preview_->setEnabled(current != HeldSoundCueStyle::off);
}

}  // namespace burlix
