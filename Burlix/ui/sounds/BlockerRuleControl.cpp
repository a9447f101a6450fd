#include "Burlix/ui/sounds/BlockerRuleControl.h"

#include <cmath>

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/ui/Theme.h"
#include "Burlix/ui/sounds/SoundPageParts.h"
#include "Burlix/ui/QtText.h"
#include "Burlix/views/BlockerRuleText.h"

namespace burlix {
namespace {

using Field = BlockerRuleText::Field;
constexpr std::array<Field, 3> fieldOrder{Field::confidence, Field::power, Field::duration};

// The rule's field in the user's locale with zero or one decimal ("93,5" in de_DE).
QString entryText(std::optional<double> value) {
    if (!value || !std::isfinite(*value)) return {};
    const double tenths = std::round(*value * 10.0);
    const bool whole = std::fmod(tenths, 10.0) == 0.0;
    return QLocale().toString(*value, 'f', whole ? 0 : 1);
}

// The slider symbol shown without a rule: three short rails with a knob each.
QIcon rulesSymbol() {
    return Theme::symbol("configure", [](QPainter& painter, const QRectF& square) {
        const double step = square.height() / 4;
        for (int index = 1; index <= 3; ++index) {
            const double y = square.top() + step * index;
            painter.drawLine(QPointF(square.left() + 1, y), QPointF(square.right() - 1, y));
            const double knob = square.left() + square.width() * (index == 2 ? 0.65 : 0.3);
            painter.drawEllipse(QPointF(knob, y), 1.5, 1.5);
        }
    });
}

}  // namespace

// --- editor ---

BlockerRuleEditor::BlockerRuleEditor(const std::shared_ptr<BurlixController>& controller, RoviroSound sound,
                                     RoviroSound blocker, QWidget* parent)
    : QFrame(parent, Qt::Popup), controller_(controller), sound_(std::move(sound)), blocker_(std::move(blocker)) {
    setObjectName("roviroSoundBlockerRuleEditor");
    setFrameShape(QFrame::StyledPanel);
    setMinimumWidth(240);
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(12, 12, 12, 12);
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(8);

    auto* title = new QLabel(qs(BlockerRuleText::editorTitle(blocker_, sound_)));
    title->setTextFormat(Qt::PlainText);
    title->setFont(Theme::font(Theme::FontStyle::headline));
    grid->addWidget(title, 0, 0, 1, 2);

    const char* titles[] = {"Confidence", "Power", "Duration"};
    const char* units[] = {"%", "", "ms"};
    const std::string helps[] = {BlockerRuleText::confidenceHelp(blocker_), BlockerRuleText::powerHelp(blocker_),
                                 BlockerRuleText::durationHelp(blocker_)};
    const char* names[] = {"roviroSoundBlockerRuleConfidence", "roviroSoundBlockerRulePower",
                           "roviroSoundBlockerRuleDuration"};
    for (int index = 0; index < 3; ++index) {
        auto* label = new QLabel(titles[index]);
        label->setToolTip(qs(helps[index]));
        grid->addWidget(label, index + 1, 0);
        auto* entry = new QWidget;
        entry->setToolTip(qs(helps[index]));
        auto* line = new QHBoxLayout(entry);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(4);
        auto* field = new QLineEdit;
        field->setObjectName(names[index]);
        field->setAccessibleName(titles[index]);
        field->setFixedWidth(70);
        field->setAlignment(Qt::AlignRight);
        line->addWidget(field);
        auto* unit = SoundPageParts::secondaryLabel(std::string(names[index]) + "Unit");
        unit->setText(units[index]);
        line->addWidget(unit);
        line->addStretch(1);
        grid->addWidget(entry, index + 1, 1);
        fields_[static_cast<std::size_t>(index)] = field;
        connect(field, &QLineEdit::editingFinished, this, [this, index] { commit(index); });
    }

    hold_ = new QCheckBox(BlockerRuleText::holdTitle);
    hold_->setObjectName("roviroSoundBlockerRuleRecognitionHold");
    hold_->setToolTip(qs(BlockerRuleText::holdHelp(blocker_)));
    grid->addWidget(hold_, 4, 1);
    connect(hold_, &QCheckBox::toggled, this, [this](bool on) {
        if (const auto owner = controller_.lock()) {
            owner->setRoviroSoundSettings(BlockerRuleText::withHold(owner->settingsFor(sound_), blocker_, on), sound_, false);
        }
        refresh();
    });
    reset_ = new QPushButton(BlockerRuleText::resetTitle);
    reset_->setObjectName("roviroSoundBlockerRuleReset");
    grid->addWidget(reset_, 5, 1, Qt::AlignLeading);
    connect(reset_, &QPushButton::clicked, this, [this] {
        if (const auto owner = controller_.lock()) {
            owner->setRoviroSoundSettings(BlockerRuleText::withoutRule(owner->settingsFor(sound_), blocker_), sound_, false);
        }
        refresh();
    });
    // The empty first cells take no room of their own.
    grid->setColumnStretch(1, 1);
    refresh();
}

void BlockerRuleEditor::commit(int index) {
    const auto owner = controller_.lock();
    if (!owner) return;
    QLineEdit* field = fields_.at(static_cast<std::size_t>(index));
    field->setModified(false);  // what is stored shows again below
    const QString text = field->text().trimmed();
    std::optional<double> entered;
    if (!text.isEmpty()) {
        bool readable = false;
        const double value = QLocale().toDouble(text, &readable);
        if (!readable) {
            refresh();  // unreadable text keeps the stored value
            return;
        }
        entered = value;
    }
    const Field which = fieldOrder.at(static_cast<std::size_t>(index));
    const RoviroSoundSettings settings = owner->settingsFor(sound_);
    const RoviroSoundSettings changed = BlockerRuleText::withField(settings, blocker_, which, entered);
    if (!(changed == settings)) owner->setRoviroSoundSettings(changed, sound_, false);
    refresh();
}

void BlockerRuleEditor::refresh() {
    const auto owner = controller_.lock();
    if (!owner) return;
    const RoviroSoundSettings settings = owner->settingsFor(sound_);
    const std::optional<RoviroBlockerRule> rule = settings.blockerRule(blocker_);
    float defaultConfidence = 0;
    float defaultPower = 0;
    if (blocker_ == RoviroSound::pop) {
        defaultConfidence = owner->nativeRoviroSettings->popProbabilityThreshold;
        defaultPower = owner->nativeRoviroSettings->popPowerThreshold;
    } else {
        const RoviroSoundSettings blockerSettings = owner->settingsFor(blocker_);
        defaultConfidence = blockerSettings.confidence;
        defaultPower = blockerSettings.power;
    }
    const std::string prompts[] = {BlockerRuleText::confidencePrompt(defaultConfidence),
                                   BlockerRuleText::powerPrompt(defaultPower),
                                   BlockerRuleText::durationPrompt(settings.blockDurationSeconds)};
    for (std::size_t index = 0; index < fields_.size(); ++index) {
        QLineEdit* field = fields_[index];
        const QSignalBlocker blocker(field);
        field->setPlaceholderText(qs(prompts[index]));
        if (!field->hasFocus() || !field->isModified()) field->setText(entryText(BlockerRuleText::shown(rule, fieldOrder[index])));
        field->setModified(false);
    }
    {
        const QSignalBlocker blocker(hold_);
        hold_->setChecked(rule && rule->recognitionHold.value_or(false));
    }
    hold_->setEnabled(rule && rule->vetoes());
    reset_->setEnabled(rule.has_value());
}

// --- control ---

BlockerRuleControl::BlockerRuleControl(const std::shared_ptr<BurlixController>& controller, RoviroSound sound,
                                       RoviroSound blocker, QWidget* parent)
    : QToolButton(parent), controller_(controller), sound_(std::move(sound)), blocker_(std::move(blocker)) {
    setObjectName(qs("roviroSoundBlockerRule_" + blocker_.rawValue()));
    setAccessibleName(qs(blocker_.title() + " rule"));
    setAutoRaise(true);
    setToolButtonStyle(Qt::ToolButtonTextOnly);
    connect(this, &QToolButton::clicked, this, [this] { openEditor(); });
    refresh();
}

void BlockerRuleControl::openEditor() {
    const auto owner = controller_.lock();
    if (!owner) return;
    if (editor_ == nullptr) editor_ = new BlockerRuleEditor(owner, sound_, blocker_, this);
    editor_->refresh();
    editor_->adjustSize();
    editor_->move(mapToGlobal(QPoint(0, height())));
    editor_->show();
}

void BlockerRuleControl::refresh() {
    const auto owner = controller_.lock();
    if (!owner) return;
    const RoviroSoundSettings settings = owner->settingsFor(sound_);
    const std::optional<RoviroBlockerRule> rule = settings.blockerRule(blocker_);
    const BlockerRuleText::Look look = BlockerRuleText::look(rule);
    QPalette palette = this->palette();
    if (look == BlockerRuleText::Look::symbol) {
        setToolButtonStyle(Qt::ToolButtonIconOnly);
        setIcon(rulesSymbol());
        setText({});
        palette.setColor(QPalette::ButtonText, Theme::text(Theme::TextTier::tertiary, palette));
    } else {
        setToolButtonStyle(Qt::ToolButtonTextOnly);
        setIcon({});
        setText(qs(BlockerRuleText::summary(*rule)));
        setFont(Theme::monospacedDigits(Theme::font(Theme::FontStyle::caption)));
        palette.setColor(QPalette::ButtonText, look == BlockerRuleText::Look::veto
                                                   ? Theme::colour(Theme::Colour::orange, palette)
                                                   : Theme::text(Theme::TextTier::secondary, palette));
    }
    setPalette(palette);
    setToolTip(qs(BlockerRuleText::help(rule, blocker_, sound_, settings.blockDurationSeconds)));
    if (editor_ != nullptr && editor_->isVisible()) editor_->refresh();
}

}  // namespace burlix
