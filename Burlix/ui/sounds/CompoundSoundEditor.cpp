#include "Burlix/ui/sounds/CompoundSoundEditor.h"

#include <array>

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/ui/BurlixRow.h"
#include "Burlix/ui/BurlixSlider.h"
#include "Burlix/ui/PublishedAdapter.h"
#include "Burlix/ui/Theme.h"
#include "Burlix/ui/QtText.h"
#include "BurlixCore/sound/RoviroModelChoice.h"

namespace burlix {
namespace {

namespace Controls = CompoundSettingsControls;

constexpr std::array<CompoundComponentAction, 3> modes{CompoundComponentAction::deferToCompound,
                                                       CompoundComponentAction::ownAction, CompoundComponentAction::none};
constexpr std::size_t maximumComponents = 32;

// The stored definition of `sound`, if any.
std::optional<ShadowCompositeDefinition> definitionOf(const BurlixController& controller, const RoviroSound& sound) {
    return controller.settingsFor(sound).composite;
}

}  // namespace

CompoundSoundEditor::CompoundSoundEditor(const std::shared_ptr<BurlixController>& controller, RoviroSound sound,
                                         QWidget* parent)
    : QWidget(parent), controller_(controller), sound_(std::move(sound)) {
    setObjectName("compoundSoundEditor");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    body_ = new QWidget;
    outer->addWidget(body_);
    auto* column = new QVBoxLayout(body_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    ordered_ = new QCheckBox;
    ordered_->setObjectName("roviroSoundCompoundOrdered");
    ordered_->setAccessibleName("Ordered");
    connect(ordered_, &QCheckBox::toggled, this, [this](bool on) { edit(Controls::setOrdered(on)); });
    auto* orderedRow =
        new BurlixRow("Ordered", "Components must arrive in the listed order. The window spans the first and last onset.", ordered_);
    orderedRow->addStretch();
    column->addWidget(orderedRow);

    auto* components = new QWidget;
    componentColumn_ = new QVBoxLayout(components);
    componentColumn_->setContentsMargins(0, 0, 0, 0);
    componentColumn_->setSpacing(8);
    column->addWidget(components);

    add_ = new QPushButton("Add component");
    add_->setObjectName("roviroSoundCompoundAdd");
    connect(add_, &QPushButton::clicked, this, [this] {
        const auto offered = choices();
        if (!offered.empty()) edit(Controls::add(offered.front().rawValue()));
    });
    column->addWidget(add_, 0, Qt::AlignLeading);

    const std::weak_ptr<BurlixController> weak = controller;
    const RoviroSound shown = sound_;
    const auto windowBinding = [this, weak, shown](int bound) {
        return DoubleBinding{[weak, shown, bound] {
                                 const auto owner = weak.lock();
                                 const auto d = owner ? definitionOf(*owner, shown) : std::nullopt;
                                 return d ? Controls::windowBound(*d, bound) : 0.0;
                             },
                             [this, bound](double milliseconds) { edit(Controls::setWindow(bound, milliseconds)); }};
    };
    const auto sliderOptions = [](const char* title, const char* help, double high, const char* identifier) {
        BurlixSlider::Options options;
        options.title = title;
        options.help = help;
        options.range = {0, high};
        options.step = 15;
        options.unit = "ms";
        options.identifier = identifier;
        return options;
    };
    minimum_ = new BurlixSlider(sliderOptions("Window minimum", "Inclusive minimum time from the first component onset to completion.",
                                              7000, "roviroSoundCompoundWindowMinimum"),
                                windowBinding(0));
    maximum_ = new BurlixSlider(sliderOptions("Window maximum", "Inclusive maximum time from the first component onset to completion.",
                                              7000, "roviroSoundCompoundWindowMaximum"),
                                windowBinding(1));
    auto cooldownOptions = sliderOptions(
        "Completion cooldown", "A completed sequence inside this cooldown consumes its components without firing again.", 2000,
        "roviroSoundCompoundCooldown");
    cooldownOptions.entryRange = ClosedRange{0, 60000};
    cooldown_ = new BurlixSlider(std::move(cooldownOptions),
                                 DoubleBinding{[weak, shown] {
                                                   const auto owner = weak.lock();
                                                   const auto d = owner ? definitionOf(*owner, shown) : std::nullopt;
                                                   return d ? d->completionCooldownMs : 350.0;
                                               },
                                               [this](double milliseconds) { edit(Controls::setCooldown(milliseconds)); }});
    column->addWidget(minimum_);
    column->addWidget(maximum_);
    column->addWidget(cooldown_);

    error_ = new QLabel;
    error_->setObjectName("roviroSoundCompoundError");
    error_->setTextFormat(Qt::PlainText);
    QPalette palette = error_->palette();
    palette.setColor(QPalette::WindowText, Theme::colour(Theme::Colour::red, palette));
    error_->setPalette(palette);
    column->addWidget(error_);

    adapter_ = new PublishedAdapter(this);
    adapter_->watch(controller, controller->roviroSoundSettings);
    adapter_->watch(controller, controller->roviroModel);
    adapter_->changed.subscribe([this] { refresh(); });
    refresh();
}

std::vector<RoviroSound> CompoundSoundEditor::choices() const {
    std::vector<RoviroSound> offered;
    const auto owner = controller_.lock();
    if (!owner) return offered;
    for (const RoviroSound& candidate : ModelChoice::sounds(*owner->roviroModel)) {
        if (candidate != sound_ && candidate.usesSoundActions()) offered.push_back(candidate);
    }
    return offered;
}

void CompoundSoundEditor::edit(const Controls::Edit& change) {
    const auto owner = controller_.lock();
    if (!owner) return;
    const auto stored = definitionOf(*owner, sound_);
    if (!stored) return;  // not a compound: nothing to edit, the message stays
    std::map<std::string, RoviroSoundSettings> settings;
    ShadowCompositeDefinition preview = *stored;
    change(preview);
    for (const std::string& label : preview.components) settings.emplace(label, owner->settingsFor(RoviroSound(label)));
    std::set<std::string> labels;
    for (const std::string& label : ModelChoice::labels(*owner->roviroModel)) labels.insert(label);
    const Controls::Outcome outcome = Controls::apply(*stored, change, labels, settings);
    errorMessage_ = outcome.error;
    if (!outcome.error) {
        RoviroSoundSettings changed = owner->settingsFor(sound_);
        changed.composite = outcome.definition;
        owner->setRoviroSoundSettings(changed, sound_, false);
    }
    refresh();  // a refused edit shows the stored values again
}

void CompoundSoundEditor::buildComponentRows(std::size_t count) {
    for (const ComponentRow& row : rows_) delete row.row;
    rows_.clear();
    for (std::size_t position = 0; position < count; ++position) {
        ComponentRow row;
        auto* content = new QWidget;
        auto* line = new QHBoxLayout(content);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(6);
        row.component = new QComboBox;
        row.component->setObjectName(qs("roviroSoundCompoundComponent" + std::to_string(position)));
        row.component->setAccessibleName("Component");
        connect(row.component, &QComboBox::activated, this, [this, position](int index) {
            if (index >= 0 && index < static_cast<int>(choicesShown_.size())) {
                edit(Controls::setComponent(position, choicesShown_[static_cast<std::size_t>(index)].rawValue()));
            }
        });
        line->addWidget(row.component);
        row.mode = new QComboBox;
        row.mode->setObjectName(qs("roviroSoundCompoundMode" + std::to_string(position)));
        row.mode->setAccessibleName("Component action");
        row.mode->addItems({"Defer to compound", "Own action", "None"});
        connect(row.mode, &QComboBox::activated, this, [this, position](int index) {
            const auto owner = controller_.lock();
            const auto d = owner ? definitionOf(*owner, sound_) : std::nullopt;
            if (!d || position >= d->components.size() || index < 0 || index > 2) return;
            edit(Controls::setMode(d->components[position], modes[static_cast<std::size_t>(index)]));
        });
        line->addWidget(row.mode);
        row.remove = new QToolButton;
        row.remove->setObjectName(qs("roviroSoundCompoundRemove" + std::to_string(position)));
        row.remove->setAccessibleName("Remove component");
        row.remove->setText("−");
        row.remove->setAutoRaise(true);
        connect(row.remove, &QToolButton::clicked, this, [this, position] { edit(Controls::remove(position)); });
        line->addWidget(row.remove);
        line->addStretch(1);
        row.row = new BurlixRow("Component " + std::to_string(position + 1), "", content);
        componentColumn_->addWidget(row.row);
        rows_.push_back(row);
    }
}

void CompoundSoundEditor::refresh() {
    const auto owner = controller_.lock();
    if (!owner) return;
    const auto d = definitionOf(*owner, sound_);
    body_->setVisible(d.has_value());
    if (!d) return;
    {
        const QSignalBlocker blocker(ordered_);
        ordered_->setChecked(d->ordered);
    }
    choicesShown_ = choices();
    if (rows_.size() != d->components.size()) buildComponentRows(d->components.size());
    for (std::size_t position = 0; position < rows_.size(); ++position) {
        const ComponentRow& row = rows_[position];
        const std::string& label = d->components[position];
        const QSignalBlocker componentBlocker(row.component);
        row.component->clear();
        int shownIndex = -1;
        for (std::size_t index = 0; index < choicesShown_.size(); ++index) {
            row.component->addItem(qs(choicesShown_[index].title()));
            if (choicesShown_[index].rawValue() == label) shownIndex = static_cast<int>(index);
        }
        row.component->setCurrentIndex(shownIndex);  // a label off the choices stays, unselected
        const QSignalBlocker modeBlocker(row.mode);
        const auto at = std::find(modes.begin(), modes.end(), Controls::mode(*d, label));
        row.mode->setCurrentIndex(static_cast<int>(at - modes.begin()));
        row.remove->setEnabled(d->components.size() >= 3);
    }
    add_->setVisible(!choicesShown_.empty());
    add_->setEnabled(d->components.size() < maximumComponents);
    minimum_->refresh();
    maximum_->refresh();
    cooldown_->refresh();
    error_->setVisible(errorMessage_.has_value());
    error_->setText(qs(errorMessage_.value_or("")));
}

QComboBox* CompoundSoundEditor::componentPicker(int position) const { return rows_.at(static_cast<std::size_t>(position)).component; }
QComboBox* CompoundSoundEditor::modePicker(int position) const { return rows_.at(static_cast<std::size_t>(position)).mode; }
QToolButton* CompoundSoundEditor::removeButton(int position) const { return rows_.at(static_cast<std::size_t>(position)).remove; }
BurlixSlider* CompoundSoundEditor::slider(int index) const { return index == 0 ? minimum_ : index == 1 ? maximum_ : cooldown_; }

}  // namespace burlix
