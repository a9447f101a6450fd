#include "Burlix/ui/settings/BackfillButton.h"

#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>

#include "Burlix/settings/BackfillButtons.h"
#include "Burlix/ui/PrefRow.h"
#include "Burlix/ui/PublishedAdapter.h"

namespace burlix {

BackfillButton::BackfillButton(ClipBackfill& runner, ClipBackfill::Job job, std::function<bool()> disabled, QWidget* parent)
    : QWidget(parent), runner_(runner), job_(job), disabled_(std::move(disabled)) {
    const std::string name(rawValue(job));
    setObjectName(QString::fromStdString(name + "Line"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    button_ = new QPushButton;
    button_->setObjectName(QString::fromStdString(name + "Button"));
    spinner_ = new QProgressBar;
    spinner_->setObjectName(QString::fromStdString(name + "Spinner"));
    spinner_->setRange(0, 0);  // indeterminate
    spinner_->setTextVisible(false);
    spinner_->setFixedSize(16, 16);
    note_ = new PrefNote("");
    note_->setObjectName(QString::fromStdString(name + "Status"));
    note_->setFont([] {
        QFont font = QWidget().font();
        font.setStyleHint(QFont::Monospace);
        font.setFamily("monospace");
        return font;
    }());
    layout->addWidget(button_);
    layout->addWidget(spinner_);
    layout->addWidget(note_, 1);
    connect(button_, &QPushButton::clicked, this, [this] {
        if (runner_.running.value() == job_ && !BackfillButtons::isPreview(job_)) {
            runner_.stop();
        } else if (pressed) {
            pressed();
        } else {
            runner_.start(job_);
        }
    });
    adapter_ = new PublishedAdapter(this);
    const std::shared_ptr<const void> owner = runner_.shared_from_this();
    adapter_->watch(owner, runner_.running);
    adapter_->watch(owner, runner_.stopping);
    adapter_->watch(owner, runner_.status);
    adapter_->changed.subscribe([this] { refresh(); });
    refresh();
}

void BackfillButton::refresh() {
    const bool disabled = disabled_ && disabled_();
    const BackfillButtons::Shown shown = BackfillButtons::shown(job_, disabled, runner_.running.value(), runner_.stopping.value(),
                                                                runner_.status.value(), runner_.isBuilt(job_));
    button_->setText(QString::fromStdString(shown.button));
    button_->setToolTip(QString::fromStdString(shown.help));
    button_->setEnabled(shown.enabled);
    spinner_->setVisible(shown.spinner);
    note_->setVisible(shown.note.has_value());
    note_->setText(QString::fromStdString(shown.note.value_or("")));
}

}  // namespace burlix
