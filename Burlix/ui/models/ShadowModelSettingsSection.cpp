#include "Burlix/ui/models/ShadowModelSettingsSection.h"

#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>

#include "Burlix/app/SessionControlledController.h"
#include "Burlix/controller/BurlixController.h"
#include "Burlix/views/ShadowModelChoices.h"
#include "Burlix/models/ShadowVerdictMonitor.h"
#include "Burlix/ui/PrefRow.h"
#include "Burlix/ui/PublishedAdapter.h"
#include "Burlix/ui/QtText.h"
#include "Burlix/ui/Theme.h"
#include "Burlix/ui/models/ShadowSoundCountsView.h"
#include "Burlix/ui/settings/SettingsPageBase.h"
#include "BurlixCore/library/ModelLibrary.h"

namespace burlix {

namespace {

// Rows of the section, after "Shadow model".
constexpr int sectionScoreboardRow = 1;
constexpr int sectionShadowSoundsRow = 2;
constexpr int sectionComponentsRow = 3;

QLabel* scoreCell(const QString& text, Qt::Alignment alignment) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(alignment | Qt::AlignVCenter);
    return label;
}

QLabel* scoreHeaderCell(const char* text, const char* tooltip) {
    QLabel* label = scoreCell(QString::fromUtf8(text), Qt::AlignRight);
    label->setFont(Theme::font(Theme::FontStyle::caption));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Theme::text(Theme::TextTier::secondary));
    label->setPalette(palette);
    if (tooltip != nullptr) label->setToolTip(QString::fromUtf8(tooltip));
    return label;
}

QLabel* scoreCountCell(std::int64_t count, bool ahead) {
    QLabel* label = scoreCell(QString::number(count), Qt::AlignRight);
    label->setFont(Theme::monospacedDigits(label->font()));
    if (ahead) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, Theme::colour(Theme::Colour::green));
        label->setPalette(palette);
    }
    return label;
}

}  // namespace

ShadowModelSettingsSection::ShadowModelSettingsSection(QGridLayout& grid, std::shared_ptr<BurlixController> controller,
                                                       std::shared_ptr<ModelLibrary> library,
                                                       std::shared_ptr<ShadowVerdictMonitor> monitor,
                                                       std::function<void()> chosenByHand, QObject* parent)
    : QObject(parent),
      controller_(std::move(controller)),
      library_(std::move(library)),
      monitor_(std::move(monitor)),
      chosenByHand_(std::move(chosenByHand)),
      controlled_(std::make_shared<SessionControlledController>(controller_)),
      grid_(grid) {
    // As PrefRow counts rows: an empty grid still reports one.
    firstRow_ = grid.rowCount() == 1 && grid.count() == 0 ? 0 : grid.rowCount();

    picker_ = new QComboBox;
    picker_->setObjectName("shadowModelPicker");
    picker_->setAccessibleName("Shadow");
    picker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    connect(picker_, &QComboBox::activated, this, [this](int index) {
        const QVariant key = picker_->itemData(index);
        const std::optional<ShadowModelRef> ref =
            key.isNull() ? std::nullopt : ShadowModelRef::fromKey(key.toString().toStdString());
        ShadowModelChoices::choose(ref, [controlled = controlled_]() -> ControlledController* { return controlled.get(); },
                                   *library_);
        refresh();
    });
    swap_ = new QPushButton("Swap with Live");
    swap_->setObjectName("swapShadowWithLive");
    swap_->setAccessibleName(swap_->text());
    connect(swap_, &QPushButton::clicked, this, [this] {
        QPointer<ShadowModelSettingsSection> self(this);
        ShadowModelChoices::swap([controlled = controlled_]() -> ControlledController* { return controlled.get(); },
                                 *library_, chosenByHand_, [self] {
                                     if (self) self->refresh();
                                 });
    });
    auto* choice = new QWidget;
    auto* choiceRow = new QHBoxLayout(choice);
    choiceRow->setContentsMargins(0, 0, 0, 0);
    choiceRow->setSpacing(8);
    choiceRow->addWidget(picker_);
    choiceRow->addWidget(swap_);
    choiceRow->addStretch(1);
    silent_ = new PrefNote("");
    silent_->setObjectName("silentShadowsNote");
    silent_->setTextFormat(Qt::PlainText);
    pickerRow_ = new RowContent;
    pickerRow_->append(choice);
    pickerRow_->append(silent_);
    pickerRow_->installEventFilter(this);
    SettingsPageBase::addRow(grid, "Shadow model", pickerRow_);

    scoreboard_ = new QWidget;
    scoreboard_->setObjectName("shadowScoreboard");
    scoreboard_->setAccessibleName("Scoreboard");
    auto* scoreGrid = new QGridLayout(scoreboard_);
    scoreGrid->setContentsMargins(0, 0, 0, 0);
    scoreGrid->setHorizontalSpacing(14);
    scoreGrid->setVerticalSpacing(4);
    auto* board = new RowContent;
    board->append(scoreboard_);
    SettingsPageBase::addRow(grid, "Scoreboard", board);

    shadowSounds_ = new ShadowSoundCountsView;
    shadowSounds_->setObjectName("shadowSoundsToday");
    auto* sounds = new RowContent;
    sounds->append(shadowSounds_);
    SettingsPageBase::addRow(grid, "Shadow sounds today", sounds);

    components_ = new ShadowSoundCountsView;
    components_->setObjectName("componentsToday");
    auto* parts = new RowContent;
    parts->append(components_);
    SettingsPageBase::addRow(grid, "Components today", parts);

    // The day's counts follow the clock past midnight.
    today_ = new QTimer(this);
    today_->setInterval(todayIntervalMs);
    connect(today_, &QTimer::timeout, this, [this] { refresh(); });
    today_->start();

    adapter_ = new PublishedAdapter(this);
    adapter_->watch(controller_, controller_->shadowModelKey);
    adapter_->watch(controller_, controller_->silentShadowKeys);
    adapter_->watch(controller_, controller_->shadowScoreboard);
    adapter_->watch(controller_, controller_->roviroModel);
    adapter_->watch(library_, library_->installed);
    adapter_->watch(library_, library_->catalog);
    adapter_->watch(library_, library_->changed);
    adapter_->watch(monitor_, monitor_->verdicts);
    adapter_->changed.subscribe([this] { refresh(); });
    refresh();
}

ShadowModelSettingsSection::~ShadowModelSettingsSection() {
    if (monitor_) monitor_->stop();
}

bool ShadowModelSettingsSection::eventFilter(QObject* watched, QEvent* event) {
    // The verdicts are read only while the section is on screen.
    if (watched == pickerRow_ && (event->type() == QEvent::Show || event->type() == QEvent::Hide)) {
        onScreen_ = event->type() == QEvent::Show;
        followVerdicts();
    }
    return QObject::eventFilter(watched, event);
}

void ShadowModelSettingsSection::setRowShown(int row, bool shown) {
    for (int column = 0; column < grid_.columnCount(); ++column) {
        QLayoutItem* item = grid_.itemAtPosition(firstRow_ + row, column);
        if (item == nullptr) continue;
        if (QWidget* widget = item->widget()) widget->setVisible(shown);
        if (QLayout* stack = item->layout()) {
            for (int index = 0; index < stack->count(); ++index) {
                if (QWidget* widget = stack->itemAt(index)->widget()) widget->setVisible(shown);
            }
        }
    }
}

void ShadowModelSettingsSection::followVerdicts() {
    if (!onScreen_) {
        monitor_->stop();
        watched_.reset();
        return;
    }
    // Another pair or a new disagreement starts the watch again; tallies alone do not.
    auto key = std::make_pair(controller_->shadowPairKey(), controller_->shadowScoreboard->disagreements);
    if (watched_ && *watched_ == key) return;
    watched_ = std::move(key);
    monitor_->watch(*controller_->shadowScoreboard, verdictInterval);
}

void ShadowModelSettingsSection::refresh() {
    const ShadowSectionModel::Section shown =
        ShadowSectionModel::section(*controlled_, *library_, *monitor_->verdicts, Clock::system().now());
    {
        const QSignalBlocker quiet(picker_);
        picker_->clear();
        for (const auto& choice : shown.choices) {
            picker_->addItem(qs(choice.title), choice.key ? QVariant(qs(*choice.key)) : QVariant());
        }
        // A stored key that is no offered choice selects nothing.
        picker_->setCurrentIndex(shown.selected ? int(*shown.selected) : -1);
    }
    swap_->setVisible(shown.showsSwap);
    swap_->setEnabled(shown.swapEnabled);
    silent_->setVisible(shown.silentNote.has_value());
    silent_->setText(qs(shown.silentNote.value_or("")));
    silent_->setToolTip(qs(shown.silentTooltip));

    setRowShown(sectionScoreboardRow, shown.hasShadow);
    setRowShown(sectionShadowSoundsRow, shown.shadowSoundsToday.has_value());
    setRowShown(sectionComponentsRow, shown.componentsToday.has_value());
    showScoreboard(shown.scoreboard);
    if (shown.shadowSoundsToday) shadowSounds_->showLines(*shown.shadowSoundsToday);
    if (shown.componentsToday) components_->showLines(*shown.componentsToday);
    followVerdicts();
}

void ShadowModelSettingsSection::showScoreboard(const std::vector<ShadowSectionModel::ScoreRow>& rows) {
    auto* grid = static_cast<QGridLayout*>(scoreboard_->layout());
    while (QLayoutItem* item = grid->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const char* rightTip = "From your verdicts on the disagreement cards";
    grid->addWidget(scoreHeaderCell("", nullptr), 0, 0, Qt::AlignLeft);
    grid->addWidget(scoreHeaderCell("Both", "Both models detected it"), 0, 1);
    grid->addWidget(scoreHeaderCell("Live only", nullptr), 0, 2);
    grid->addWidget(scoreHeaderCell("Shadow only", nullptr), 0, 3);
    grid->addWidget(scoreHeaderCell("Live right", rightTip), 0, 4);
    grid->addWidget(scoreHeaderCell("Shadow right", rightTip), 0, 5);
    int line = 1;
    for (const auto& row : rows) {
        QLabel* name = scoreCell(qs(row.name), Qt::AlignLeft);
        name->setObjectName(qs("shadowScore:" + row.sound));
        grid->addWidget(name, line, 0);
        grid->addWidget(scoreCountCell(row.both, false), line, 1);
        grid->addWidget(scoreCountCell(row.liveOnly, false), line, 2);
        grid->addWidget(scoreCountCell(row.shadowOnly, false), line, 3);
        grid->addWidget(scoreCountCell(row.liveRight, row.liveRight > row.shadowRight), line, 4);
        grid->addWidget(scoreCountCell(row.shadowRight, row.shadowRight > row.liveRight), line, 5);
        ++line;
    }
}

}  // namespace burlix
