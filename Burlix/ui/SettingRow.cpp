#include "Burlix/ui/SettingRow.h"

#include <algorithm>

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "Burlix/ui/BurlixSlider.h"
#include "Burlix/ui/SettingsRenderers.h"

namespace burlix {

using Kind = SettingDescriptor::Renderer::Kind;

SettingRow::SettingRow(SettingContext context, QWidget* parent) : QWidget(parent), context_(std::move(context)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    const SettingPresentation presentation = context_.presentation();
    const std::string identifier = context_.identifier();
    const QString label = QString::fromStdString(presentation.label);
    switch (context_.descriptor->renderer.kind) {
        case Kind::slider: {
            BurlixSlider::Options options;
            options.title = presentation.label;
            options.help = context_.help();
            options.range = presentation.range;
            options.step = presentation.step;
            options.unit = presentation.unit;
            options.identifier = identifier;
            options.entryRange = presentation.entryRange;
            options.typical = presentation.typical;
            options.ticks = presentation.ticks;
            const SettingContext* bound = &context_;
            slider_ = new BurlixSlider(options, DoubleBinding{[bound] { return bound->number(); },
                                                             [bound](double value) { bound->setNumber(value); }});
            row_ = slider_;
            break;
        }
        case Kind::toggle:
            checkBox_ = new QCheckBox;
            checkBox_->setObjectName(QString::fromStdString(identifier));
            checkBox_->setAccessibleName(label);
            connect(checkBox_, &QCheckBox::toggled, this, [this](bool on) {
                context_.setBoolean(on);
                refresh();
            });
            row_ = new BurlixRow(presentation.label, context_.help(), checkBox_);
            row_->addStretch();
            break;
        case Kind::segmented:
        case Kind::picker:
            row_ = new BurlixRow(presentation.label, context_.help(), nullptr);
            buildChoices(presentation, context_.descriptor->renderer.kind == Kind::segmented);
            row_->addStretch();
            break;
        case Kind::custom: custom_ = SettingsRenderers::make(context_.descriptor->renderer.name, context_); break;
    }
    if (row_ != nullptr) layout->addWidget(row_);
    if (custom_ != nullptr) layout->addWidget(custom_);
    refresh();
}

void SettingRow::buildChoices(const SettingPresentation& presentation, bool segmented) {
    const QString identifier = QString::fromStdString(context_.identifier());
    for (const auto& choice : presentation.choices) choiceValues_.push_back(choice.value);
    if (segmented) {
        auto* strip = new QWidget;
        strip->setObjectName(identifier);
        strip->setAccessibleName(QString::fromStdString(presentation.label));
        auto* layout = new QHBoxLayout(strip);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        segments_ = new QButtonGroup(strip);
        for (std::size_t index = 0; index < presentation.choices.size(); ++index) {
            auto* button = new QPushButton(QString::fromStdString(presentation.choices[index].title));
            button->setCheckable(true);
            segments_->addButton(button, int(index));
            layout->addWidget(button);
        }
        connect(segments_, &QButtonGroup::idClicked, this, [this](int index) { choose(index); });
        row_->addContent(strip);
    } else {
        picker_ = new QComboBox;
        picker_->setObjectName(identifier);
        picker_->setAccessibleName(QString::fromStdString(presentation.label));
        for (const auto& choice : presentation.choices) picker_->addItem(QString::fromStdString(choice.title));
        picker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        connect(picker_, &QComboBox::activated, this, [this](int index) { choose(index); });
        row_->addContent(picker_);
    }
}

void SettingRow::choose(int index) {
    if (index < 0 || std::size_t(index) >= choiceValues_.size()) return;
    context_.setString(choiceValues_[std::size_t(index)]);
    refresh();
}

void SettingRow::refresh() {
    if (slider_ != nullptr) {
        slider_->setHelp(context_.help());  // keeps the typical-range sentence after it
        slider_->setEnabled(!context_.followsCatchRate());
        slider_->refresh();
    }
    if (row_ != nullptr && slider_ == nullptr) row_->setHelp(context_.help());
    if (checkBox_ != nullptr) {
        const QSignalBlocker quiet(checkBox_);
        checkBox_->setChecked(context_.boolean());
    }
    if (picker_ != nullptr || segments_ != nullptr) {
        const auto stored = context_.string();
        const auto found = std::find(choiceValues_.begin(), choiceValues_.end(), stored);
        const int index = found == choiceValues_.end() ? -1 : int(found - choiceValues_.begin());
        if (picker_ != nullptr) {
            const QSignalBlocker quiet(picker_);
            picker_->setCurrentIndex(index);
        }
        if (segments_ != nullptr) {
            const QSignalBlocker quiet(segments_);
            // A stored value among no choices selects nothing.
            segments_->setExclusive(false);
            for (QAbstractButton* button : segments_->buttons()) button->setChecked(segments_->id(button) == index);
            segments_->setExclusive(true);
        }
    }
}

}  // namespace burlix
