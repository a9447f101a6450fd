#include "Burlix/ui/sounds/RoviroSoundContentView.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/settings/SettingDescriptor.h"
#include "Burlix/ui/BurlixRow.h"
#include "Burlix/ui/BurlixSection.h"
#include "Burlix/ui/BurlixSlider.h"
#include "Burlix/ui/ElidedComboBox.h"
#include "Burlix/ui/PublishedAdapter.h"
#include "Burlix/ui/SettingsRows.h"
#include "Burlix/ui/cues/CursorCuePicker.h"
#include "Burlix/ui/cues/HeldSoundCuePicker.h"
#include "Burlix/ui/cues/SoundActionStatusView.h"
#include "Burlix/ui/plots/SoundRecognitionHistoryView.h"
#include "Burlix/ui/sounds/BlockerRuleControl.h"
#include "Burlix/ui/sounds/SoundPageParts.h"
#include "Burlix/ui/QtText.h"
#include "Burlix/views/SoundPageModel.h"
#include "BurlixCore/sound/RoviroModelChoice.h"
#include "BurlixCore/sound/RoviroSoundAction.h"

namespace burlix {
namespace {

using Section = SettingDescriptor::Section;

constexpr const char* enabledHelp =
    "Test this sound with Enabled off: recognition, plotting and cursor cues run while this window is focused, and "
    "actions stay paused. Switch apps or tabs to resume enabled actions.";
constexpr const char* blockingHelp =
    "Checked sounds can block this one even with their own Enabled off. Speech blocking uses the speech gate (Settings "
    "▸ Suppression); Background uses this model’s Start thresholds unless its row sets its own. A blocker with its own "
    "confidence or power is a veto.";
constexpr const char* gateHelp =
    "Which speech signal blocks this sound: the model's own speech label, Quennivar's Silero, or either. Default "
    "follows Settings ▸ Suppression, whose Off turns speech blocking off everywhere.";
constexpr const char* blockDurationHelp =
    "How long a checked sound keeps blocking after it was last heard; 0 ms blocks only exact overlaps, so speech slips "
    "through between syllables.";

std::string actionHelp(RoviroSoundAction action) { return std::string(SoundAction::help(action).value_or("")); }

}  // namespace

RoviroSoundContentView::RoviroSoundContentView(const std::shared_ptr<BurlixController>& controller, RoviroSound sound,
                                               QWidget* parent)
    : QWidget(parent), controller_(controller), sound_(std::move(sound)) {
    setObjectName("roviroSoundPage");
    BurlixController& c = *controller;
    c.roviroSoundHistory(sound_);  // the sound's plot history lives in the controller from now on

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(blockSpacing);
    column->setAlignment(Qt::AlignTop);
    column->addWidget(buildSoundSection(c));

    compound_ = new SettingsSection("Compound", controller, sound_, Section::compound);
    compound_->setObjectName("roviroSoundCompound");
    column->addWidget(compound_);

    QWidget* footer = nullptr;
    if (sound_.isContinuous()) {
        plotPair_ = new SoundPageParts::Segmented("roviroSoundPlotThresholds", "Plot thresholds", {"Start", "Continue"},
                                                  [this](int index) { setTuningContinuation(index == 1); });
        auto* row = new BurlixRow("Plot thresholds", "", plotPair_);
        row->addStretch();
        footer = row;
    }
    thresholds_ = new SettingsSection("Thresholds", controller, sound_, Section::thresholds, footer);
    thresholds_->setObjectName("roviroSoundThresholds");
    column->addWidget(thresholds_);

    SoundRecognitionHistoryView::Callbacks callbacks;
    const std::weak_ptr<BurlixController> weak = controller;
    callbacks.onClear = [weak, this] {
        if (const auto owner = weak.lock()) owner->clearRoviroSoundHistory(sound_, owner->currentUptime());
    };
    callbacks.onSetThresholds = [this](float confidence, float power) { setThresholdsFromPlot(confidence, power); };
    history_ = new SoundRecognitionHistoryView(c.roviroSoundHistories.at(sound_), sound_, false, std::move(callbacks));
    history_->setObjectName("roviroSoundHistory");
    history_->setMinimumHeight(260);
    column->addWidget(history_);

    status_ = new SoundActionStatusView;
    SoundPageParts::secondaryLabel("roviroSoundStatus", true, status_);
    status_->setWordWrap(true);
    column->addWidget(status_);

    timing_ = new SettingsSection("Timing", controller, sound_, Section::timing);
    timing_->setObjectName("roviroSoundTiming");
    column->addWidget(timing_);
    componentTiming_ = new SettingsSection("Component timing", controller, sound_, Section::componentTiming);
    componentTiming_->setObjectName("roviroSoundComponentTiming");
    column->addWidget(componentTiming_);

    column->addWidget(buildBlocking(c));
    column->addStretch(1);

    adapter_ = new PublishedAdapter(this);
    adapter_->watch(controller, c.roviroSoundSettings);
    adapter_->watch(controller, c.roviroSoundStatus);
    adapter_->watch(controller, c.roviroModel);
    adapter_->watch(controller, c.speechGate);
    adapter_->watch(controller, c.roviroSoundPausedForTuning);
    adapter_->watch(controller, c.isEnabled);
    adapter_->watch(controller, c.isRoviroEnabled);
    adapter_->watch(controller, c.nativeRoviroSettings);
    adapter_->changed.subscribe([this] { refresh(); });
    refresh();
}

RoviroSoundContentView::~RoviroSoundContentView() = default;

QWidget* RoviroSoundContentView::buildSoundSection(BurlixController& c) {
    auto* section = new BurlixSection(sound_.title());
    section->setObjectName("roviroSoundSection");

    enabled_ = new QCheckBox;
    enabled_->setObjectName("roviroSoundEnabled");
    enabled_->setAccessibleName(qs("Enable " + SoundPageModel::lowerTitle(sound_)));
    connect(enabled_, &QCheckBox::toggled, this, [this](bool on) {
        if (const auto owner = controller_.lock()) {
            RoviroSoundSettings settings = owner->settingsFor(sound_);
            settings.enabled = on;
            owner->setRoviroSoundSettings(settings, sound_, false);
        }
        refresh();
    });
    auto* enabledRow = new BurlixRow("Enabled", enabledHelp, enabled_);
    enabledRow->addStretch();
    section->addContent(enabledRow);

    if (sound_.usesSoundActions()) {
        // As wide as its longest action where there is room; in a narrow window the shown action
        // ends in "…" and its tool tip gives it whole, so the page never scrolls sideways.
        action_ = new ElidedComboBox(18, true);
        action_->setObjectName("roviroSoundAction");
        action_->setAccessibleName("Action");
        for (const RoviroSoundAction action : allCases<RoviroSoundAction>()) {
            action_->addItem(qs(std::string(SoundAction::title(action))));
        }
        connect(action_, &QComboBox::activated, this, [this](int index) {
            const auto cases = allCases<RoviroSoundAction>();
            if (index < 0 || index >= static_cast<int>(cases.size())) return;
            if (const auto owner = controller_.lock()) {
                RoviroSoundSettings settings = owner->settingsFor(sound_);
                settings.action = cases[static_cast<std::size_t>(index)];
                owner->setRoviroSoundSettings(settings, sound_, false);
            }
            refresh();
        });
        actionRow_ = new BurlixRow("Action", "", action_);
        actionRow_->addStretch();
        section->addContent(actionRow_);
    }
    const auto controller = c.shared_from_this();
    section->addContent(new SettingsRows(controller, sound_, Section::insertSend));
    section->addContent(new SettingsRows(controller, sound_, Section::sequence));

    // A held sound shows its held cue while it lasts; the others a cursor cue when they act.
    const bool held = sound_.isContinuous();
    QWidget* cue = nullptr;
    if (held) {
        auto* picker = new HeldSoundCuePicker(controller, sound_);
        picker->setObjectName("roviroSoundHeldCue");
        picker->setTitleHidden(true);
        cue = picker;
    } else {
        cuePicker_ = new CursorCuePicker(controller, CursorCueTarget::roviro(sound_, c.settingsFor(sound_).action),
                                         "roviroSoundCursorStyle", "Cursor cue");
        cuePicker_->setTitleHidden(true);
        cue = cuePicker_;
    }
    auto* cueRow = new BurlixRow(held ? "Cue" : "Cursor cue", "", cue);
    cueRow->addStretch();
    section->addContent(cueRow);
    return section;
}

QWidget* RoviroSoundContentView::buildBlocking(BurlixController& c) {
    auto* section = new BurlixSection("Blocking");
    section->setObjectName("roviroSoundBlocking");
    auto* stack = new QWidget;
    stack->setToolTip(blockingHelp);
    blockingColumn_ = new QVBoxLayout(stack);
    blockingColumn_->setContentsMargins(0, 0, 0, 0);
    blockingColumn_->setSpacing(8);

    blockerGrid_ = new SoundPageParts::AdaptiveGrid(170);
    blockerGrid_->setObjectName("roviroSoundBlockers");
    fillBlockerGrid(c);
    blockingColumn_->addWidget(blockerGrid_);

    gate_ = new QComboBox;
    gate_->setObjectName("roviroSoundSpeechGate");
    gate_->setAccessibleName("Speech gate");
    gate_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    for (int index = 0; index < 5; ++index) gate_->addItem(QString());
    connect(gate_, &QComboBox::activated, this, [this](int index) {
        const auto owner = controller_.lock();
        if (!owner) return;
        const auto options = SoundPageModel::speechGateOptions(*owner->speechGate);
        if (index < 0 || index >= static_cast<int>(options.size())) return;
        RoviroSoundSettings settings = owner->settingsFor(sound_);
        settings.speechGate = options[static_cast<std::size_t>(index)].stored;
        owner->setRoviroSoundSettings(settings, sound_, false);
        refresh();
    });
    gateRow_ = new BurlixRow("Speech gate", gateHelp, gate_);
    gateRow_->addStretch();
    blockingColumn_->addWidget(gateRow_);

    buildBlockDuration(false);
    section->addContent(stack);
    return section;
}

// The model's blockers decide the cells: a model switch (one trained model replacing another
// too) fills the grid anew while the page shows.
void RoviroSoundContentView::fillBlockerGrid(BurlixController& c) {
    const auto controller = c.shared_from_this();
    std::vector<RoviroSound> candidates = SoundPageModel::blockerCandidates(ModelChoice::blockers(*c.roviroModel), sound_);
    if (gridCandidates_ == candidates) return;
    blockerGrid_->clear();
    cells_.clear();
    gridCandidates_ = candidates;
    for (const RoviroSound& candidate : candidates) {
        BlockerCell cell{candidate};
        auto* holder = new QWidget;
        auto* line = new QHBoxLayout(holder);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(4);
        cell.box = new QCheckBox(qs(candidate.title()));
        cell.box->setObjectName(qs("roviroSoundBlocker_" + candidate.rawValue()));
        cell.box->setAccessibleName(qs(candidate.title()));
        connect(cell.box, &QCheckBox::toggled, this, [this, candidate](bool on) { setBlocker(candidate, on); });
        line->addWidget(cell.box);
        cell.rule = new BlockerRuleControl(controller, sound_, candidate);
        line->addWidget(cell.rule);
        line->addStretch(1);
        blockerGrid_->addCell(holder);
        cells_.push_back(cell);
    }
}

void RoviroSoundContentView::buildBlockDuration(bool withBand) {
    // The typical band is fixed when a slider is made: a change of it makes the row anew.
    if (blockDuration_ != nullptr && blockDurationBand_ == withBand) return;
    delete blockDuration_;
    blockDurationBand_ = withBand;
    BurlixSlider::Options options;
    options.title = "Block duration";
    options.help = blockDurationHelp;
    options.range = {0, 1500};
    options.step = 15;
    options.unit = "ms";
    options.identifier = "roviroSoundBlockDuration";
    options.ticks = 250;
    if (withBand) options.typical = ClosedRange{200, 600};
    const std::weak_ptr<BurlixController> weak = controller_;
    const RoviroSound sound = sound_;
    DoubleBinding binding{[weak, sound] {
                              const auto owner = weak.lock();
                              return owner ? static_cast<double>(owner->settingsFor(sound).blockDurationSeconds) * 1000 : 0.0;
                          },
                          [weak, sound](double milliseconds) {
                              const auto owner = weak.lock();
                              if (!owner) return;
                              RoviroSoundSettings settings = owner->settingsFor(sound);
                              settings.blockDurationSeconds = static_cast<float>(milliseconds / 1000);
                              owner->setRoviroSoundSettings(settings, sound, false);
                          }};
    blockDuration_ = new BurlixSlider(std::move(options), std::move(binding));
    blockingColumn_->addWidget(blockDuration_);
}

void RoviroSoundContentView::setBlocker(const RoviroSound& candidate, bool checked) {
    if (const auto owner = controller_.lock()) {
        owner->setRoviroSoundSettings(SoundPageModel::withBlocker(owner->settingsFor(sound_), sound_, candidate, checked),
                                      sound_, false);
    }
    refresh();
}

void RoviroSoundContentView::setTuningContinuation(bool continuation) {
    tuningContinuation_ = continuation;
    refresh();
}

void RoviroSoundContentView::setThresholdsFromPlot(float confidence, float power) {
    SoundPageParts::setThresholdsFromPlot(controller_, sound_, tuningContinuation_, confidence, power);
}

BlockerRuleControl* RoviroSoundContentView::ruleControl(const RoviroSound& blocker) const {
    for (const BlockerCell& cell : cells_) {
        if (cell.candidate == blocker) return cell.rule;
    }
    return nullptr;
}

void RoviroSoundContentView::refresh() {
    const auto owner = controller_.lock();
    if (!owner) return;
    ++refreshes_;
    const RoviroSoundSettings settings = owner->settingsFor(sound_);
    {
        const QSignalBlocker blocker(enabled_);
        enabled_->setChecked(settings.enabled);
    }
    if (action_ != nullptr) {
        const QSignalBlocker blocker(action_);
        const auto cases = allCases<RoviroSoundAction>();
        int index = -1;
        for (std::size_t at = 0; at < cases.size(); ++at) {
            if (cases[at] == settings.action) index = static_cast<int>(at);
        }
        action_->setCurrentIndex(index);
        actionRow_->setHelp(actionHelp(settings.action));
    }

    const bool isCompound = settings.composite.has_value();
    compound_->setVisible(isCompound);
    thresholds_->setVisible(!isCompound);
    history_->setVisible(!isCompound);
    timing_->setVisible(!isCompound);
    const SoundCapabilities caps = capabilities(sound_, settings, *owner->roviroModel);
    componentTiming_->setVisible(!isCompound && caps.contains(SoundCapabilities::tunedComponents));
    if (plotPair_ != nullptr) plotPair_->show(tuningContinuation_ ? 1 : 0);
    const auto plotted = SoundPageModel::plottedThresholds(settings, tuningContinuation_);
    history_->setThresholds(plotted.confidence, plotted.power, owner->isRecognizing(sound_));

    const auto statuses = *owner->roviroSoundStatus;
    const auto found = statuses.find(sound_);
    status_->setStatus(found != statuses.end() ? std::optional(found->second) : std::nullopt,
                       SoundPageModel::emptyStatusText(sound_));
    if (cuePicker_ != nullptr) cuePicker_->setTarget(CursorCueTarget::roviro(sound_, settings.action));

    fillBlockerGrid(*owner);
    const RoviroSoundSet blockers = settings.blockers(sound_);
    for (const BlockerCell& cell : cells_) {
        const bool checked = blockers.contains(cell.candidate);
        const QSignalBlocker blocker(cell.box);
        cell.box->setChecked(checked);
        cell.rule->setVisible(checked);
        if (checked) cell.rule->refresh();
    }
    const bool speechChecked = blockers.contains(RoviroSound::speech);
    gateRow_->setVisible(speechChecked);
    {
        const QSignalBlocker blocker(gate_);
        const auto options = SoundPageModel::speechGateOptions(*owner->speechGate);
        for (std::size_t index = 0; index < options.size(); ++index) {
            gate_->setItemText(static_cast<int>(index), qs(options[index].title));
        }
        const auto index = SoundPageModel::speechGateIndex(settings.speechGate);
        gate_->setCurrentIndex(index ? static_cast<int>(*index) : -1);
    }
    buildBlockDuration(speechChecked);
    blockDuration_->refresh();
}

}  // namespace burlix
