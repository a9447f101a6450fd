#include "Burlix/ui/sounds/BlockerContentView.h"

#include <algorithm>
#include <cmath>

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/settings/ControlPrefs.h"
#include "Burlix/settings/SettingDescriptor.h"
#include "Burlix/ui/BurlixRow.h"
#include "Burlix/ui/BurlixSection.h"
#include "Burlix/ui/BurlixSlider.h"
#include "Burlix/ui/PublishedAdapter.h"
#include "Burlix/ui/SettingsRows.h"
#include "Burlix/ui/Theme.h"
#include "Burlix/ui/plots/SoundRecognitionHistoryView.h"
#include "Burlix/ui/sounds/SoundPageParts.h"
#include "Burlix/ui/QtText.h"
#include "Burlix/views/BlockerPageModel.h"
#include "Burlix/views/SoundPageModel.h"
#include "BurlixCore/sound/RoviroModelChoice.h"

namespace burlix {
namespace {

using Section = SettingDescriptor::Section;

constexpr const char* gatePickerHelp =
    "Which speech signal blocks the sounds set to be blocked by speech: the model's speech label (quick, brief, at the "
    "thresholds below), Quennivar's Silero (slower, holds longer), or either. Each sound can choose its own in its "
    "Blocked by. Off: speech blocks nothing, everywhere.";
constexpr const char* speechLightHelp =
    "Debug: a square in the screen's bottom-left corner. Red: the model's speech label blocks; red ring: still within "
    "the longest speech block duration; amber: speech heard but below the thresholds below, so nothing is blocked.";
constexpr const char* publishHelp =
    "Quennivar's Roviro voice detector opens dictation on the model's speech label. The model runs for it only while "
    "Quennivar subscribes; otherwise Quennivar uses Silero.";

// The veto's preferences as the sliders show them, inside the ranges the veto itself keeps.
double storedNumber(const UserDefaults& defaults, const char* key, double fallback, double low, double high) {
    const auto value = defaults.number(key);
    if (!value || !std::isfinite(*value)) return fallback;
    return std::clamp(*value, low, high);
}

QLabel* accessoryLabel(const char* objectName) {
    auto* label = SoundPageParts::secondaryLabel(objectName);
    return label;
}

}  // namespace

BlockerContentView::BlockerContentView(const std::shared_ptr<BurlixController>& controller, RoviroSound sound,
                                       UserDefaults& defaults, QWidget* parent)
    : QWidget(parent),
      controller_(controller),
      preferences_(std::make_unique<ControlPrefs::Access>(controller)),
      sound_(std::move(sound)),
      defaults_(defaults) {
    setObjectName("blockerPage");
    speechPage_ = sound_ == RoviroSound::speech;
    BurlixController& c = *controller;
    c.roviroSoundHistory(sound_);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(22);
    column->setAlignment(Qt::AlignTop);
    column->addWidget(buildSoundSection());
    column->addWidget(buildThresholds(controller));

    SoundRecognitionHistoryView::Callbacks callbacks;
    const std::weak_ptr<BurlixController> weak = controller;
    callbacks.onClear = [weak, this] {
        if (const auto owner = weak.lock()) owner->clearRoviroSoundHistory(sound_, owner->currentUptime());
    };
    callbacks.onSetThresholds = [this](float confidence, float power) { setThresholdsFromPlot(confidence, power); };
    history_ = new SoundRecognitionHistoryView(c.roviroSoundHistories.at(sound_), sound_, false, std::move(callbacks));
    history_->setObjectName("blockerHistory");
    history_->setMinimumHeight(260);
    column->addWidget(history_);

    column->addWidget(buildBlockedBy(c));
    if (speechPage_) {
        column->addWidget(buildQuennivarGate(controller));
        column->addWidget(buildHorseDoubleVeto());
    }
    column->addStretch(1);

    adapter_ = new PublishedAdapter(this);
    adapter_->watch(controller, c.roviroSoundSettings);
    adapter_->watch(controller, c.roviroModel);
    adapter_->watch(controller, c.speechGate);
    adapter_->watch(controller, c.soundBlockersEnabled);
    adapter_->watch(controller, c.showsSpeechLight);
    adapter_->watch(controller, c.roviroGateEnabled);
    adapter_->watch(controller, c.roviroGateSubscribed);
    adapter_->watch(controller, c.roviroGateFollowsSpeechLabel);
    adapter_->watch(controller, c.roviroGateSettings);
    adapter_->watch(controller, c.roviroSoundPausedForTuning);
    adapter_->watch(controller, c.isEnabled);
    adapter_->watch(controller, c.isRoviroEnabled);
    adapter_->changed.subscribe([this] { refresh(); });
    if (speechPage_) {
        // The store may tell from any thread; the page hears it on its own.
        const QPointer<BlockerContentView> page(this);
        for (const char* key : {speechVetoKey, vetoBeforeKey, vetoAfterKey, vetoRunKey}) {
            observers_.push_back(defaults_.observe(key, [page](std::string_view) {
                QMetaObject::invokeMethod(
                    page.data(), [page] { if (page) page->refresh(); }, Qt::QueuedConnection);
            }));
        }
    }
    refresh();
}

BlockerContentView::~BlockerContentView() {
    for (const auto token : observers_) defaults_.removeObserver(token);
}

QWidget* BlockerContentView::buildSoundSection() {
    auto* section = new BurlixSection(sound_.title());
    section->setObjectName("blockerSoundSection");
    if (speechPage_) {
        gatePicker_ = new SoundPageParts::Segmented("speechGatePicker", "Blocks with", {"Off", "Model", "Silero", "Both"},
                                                    [this](int index) {
                                                        const auto gates = allCases<SpeechGate>();
                                                        if (index < 0 || index >= static_cast<int>(gates.size())) return;
                                                        if (const auto owner = controller_.lock()) {
                                                            owner->speechGate.set(gates[static_cast<std::size_t>(index)]);
                                                        }
                                                        refresh();
                                                    });
        auto* row = new BurlixRow("Blocks with", gatePickerHelp, gatePicker_);
        row->addStretch();
        section->addContent(row);
    }
    blocks_ = SoundPageParts::secondaryLabel("blockerBlocks", true);
    blocks_->setWordWrap(true);
    blocks_->setMaximumHeight(blocks_->fontMetrics().lineSpacing() * 2 + 2);  // at most two lines
    auto* blocksRow = new BurlixRow("Blocks", BlockerPageModel::blocksHelp(sound_), blocks_);
    section->addContent(blocksRow);
    if (speechPage_) {
        speechLight_ = new QCheckBox;
        speechLight_->setObjectName("speechLightToggle");
        speechLight_->setAccessibleName("Speech light");
        connect(speechLight_, &QCheckBox::toggled, this, [this](bool on) {
            if (const auto owner = controller_.lock()) owner->showsSpeechLight.set(on);
            refresh();
        });
        auto* row = new BurlixRow("Speech light", speechLightHelp, speechLight_);
        row->addStretch();
        section->addContent(row);
    }
    return section;
}

QWidget* BlockerContentView::buildThresholds(const std::shared_ptr<BurlixController>& controller) {
    auto* section = new BurlixSection(speechPage_ ? "Model speech label" : "Thresholds");
    section->setObjectName("blockerThresholds");
    section->addContent(new SettingsRows(controller, sound_, Section::thresholds));
    plotPair_ = new SoundPageParts::Segmented("blockerPlotThresholds", "Plot thresholds", {"Start", "Continue"},
                                              [this](int index) { setTuningContinuation(index == 1); });
    auto* row = new BurlixRow("Plot thresholds", "", plotPair_);
    row->addStretch();
    section->addContent(row);
    section->addContent(new SettingsRows(controller, sound_, Section::timing));
    return section;
}

// The model's sounds decide the cells: a model switch (one trained model replacing another too)
// fills the grid anew while the page shows.
void BlockerContentView::fillBlockedByGrid(BurlixController& c) {
    std::vector<RoviroSound> candidates = SoundPageModel::blockerCandidates(ModelChoice::sounds(*c.roviroModel), sound_);
    if (gridCandidates_ == candidates) return;
    blockedByGrid_->clear();
    cells_.clear();
    gridCandidates_ = candidates;
    for (const RoviroSound& candidate : candidates) {
        auto* box = new QCheckBox(qs(candidate.title()));
        box->setObjectName(qs("blockerBlockedBy_" + candidate.rawValue()));
        box->setAccessibleName(qs(candidate.title()));
        connect(box, &QCheckBox::toggled, this, [this, candidate](bool on) {
            if (const auto owner = controller_.lock()) {
                owner->setRoviroSoundSettings(SoundPageModel::withBlocker(owner->settingsFor(sound_), sound_, candidate, on),
                                              sound_, false);
            }
            refresh();
        });
        blockedByGrid_->addCell(box);
        cells_.push_back({candidate, box});
    }
}

QWidget* BlockerContentView::buildBlockedBy(BurlixController& c) {
    auto* section = new BurlixSection("Blocked by");
    section->setObjectName("blockerBlockedBySection");
    blockedByGrid_ = new SoundPageParts::AdaptiveGrid(130);
    blockedByGrid_->setObjectName("blockerBlockedBy");
    blockedByGrid_->setToolTip(qs("A checked sound heard recently keeps " + SoundPageModel::lowerTitle(sound_) + " from starting."));
    fillBlockedByGrid(c);
    section->addContent(blockedByGrid_);

    BurlixSlider::Options options;
    options.title = "Block duration";
    options.help = "How long a checked sound keeps blocking after it was last heard.";
    options.range = {0, 1500};
    options.step = 15;
    options.unit = "ms";
    options.identifier = "blockerBlockDuration";
    options.ticks = 250;
    const std::weak_ptr<BurlixController> weak = controller_;
    const RoviroSound sound = sound_;
    blockDuration_ = new BurlixSlider(
        std::move(options),
        DoubleBinding{[weak, sound] {
                          const auto owner = weak.lock();
                          return owner ? static_cast<double>(owner->settingsFor(sound).blockDurationSeconds) * 1000 : 0.0;
                      },
                      [weak, sound](double milliseconds) {
                          const auto owner = weak.lock();
                          if (!owner) return;
                          RoviroSoundSettings settings = owner->settingsFor(sound);
                          settings.blockDurationSeconds = static_cast<float>(milliseconds / 1000);
                          owner->setRoviroSoundSettings(settings, sound, false);
                      }});
    section->addContent(blockDuration_);
    return section;
}

QWidget* BlockerContentView::buildQuennivarGate(const std::shared_ptr<BurlixController>& controller) {
    subscribed_ = accessoryLabel("roviroGateSubscribed");
    auto* section = new BurlixSection("Quennivar gate", subscribed_);
    section->setObjectName("quennivarGateSection");
    auto* body = new QWidget;
    gateColumn_ = new QVBoxLayout(body);
    gateColumn_->setContentsMargins(0, 0, 0, 0);
    gateColumn_->setSpacing(6);
    gateColumn_->addWidget(new SettingsRows(controller, RoviroSound::speech, Section::quennivarGate, preferences_.get()));

    publish_ = new QCheckBox;
    publish_->setObjectName("roviroGateToggle");
    publish_->setAccessibleName("Publish speech to Quennivar");
    connect(publish_, &QCheckBox::toggled, this, [this](bool on) {
        if (const auto owner = controller_.lock()) owner->roviroGateEnabled.set(on);
        refresh();
    });
    auto* publishRow = new BurlixRow("Publish", publishHelp, publish_);
    publishRow->addStretch();
    gateColumn_->addWidget(publishRow);

    const auto stepFrames = [this](bool opening) {
        return [this, opening](long long frames) {
            const auto owner = controller_.lock();
            if (!owner) return;
            RoviroSpeechGateSettings settings = *owner->roviroGateSettings;
            (opening ? settings.openFrames : settings.closeFrames) = frames;
            owner->roviroGateSettings.set(settings);
            refresh();
        };
    };
    for (int index = 0; index < 3; ++index) {
        gateSliderSlots_[static_cast<std::size_t>(index)] = new QWidget;
        auto* slot = new QVBoxLayout(gateSliderSlots_[static_cast<std::size_t>(index)]);
        slot->setContentsMargins(0, 0, 0, 0);
    }
    gateColumn_->addWidget(gateSliderSlots_[0]);
    openFrames_ = new SoundPageParts::Stepper("roviroGateOpenFrames", 1, 20, 1, stepFrames(true));
    auto* opensAfter = new BurlixRow("Opens after", "Windows in a row at Opens at (15 ms each) before the gate opens.", openFrames_);
    opensAfter->addStretch();
    gateColumn_->addWidget(opensAfter);
    gateColumn_->addWidget(gateSliderSlots_[1]);
    closeFrames_ = new SoundPageParts::Stepper("roviroGateHoldsFor", 10, 200, 5, stepFrames(false));
    auto* holdsFor = new BurlixRow("Holds for", "Non-speech time before the gate closes.", closeFrames_);
    holdsFor->addStretch();
    gateColumn_->addWidget(holdsFor);
    gateColumn_->addWidget(gateSliderSlots_[2]);
    buildGateSliders(*controller->roviroGateFollowsSpeechLabel);
    section->addContent(body);
    return section;
}

void BlockerContentView::buildGateSliders(bool following) {
    if (gateSliders_[0] != nullptr && following == gateFollowing_) return;
    gateFollowing_ = following;
    struct Spec {
        const char* title;
        const char* help;
        ClosedRange range;
        const char* unit;
        const char* identifier;
        double ticks;
        double scale;
        float RoviroSpeechGateSettings::*field;
        std::optional<ClosedRange> entry;
    };
    const Spec specs[] = {
        {"Opens at", "Speech score that opens the gate, held for Opens after.",
         following ? ClosedRange{0, 100} : ClosedRange{30, 95}, "%", "roviroGateOpensAt", 10, 100,
         &RoviroSpeechGateSettings::openConfidence, std::nullopt},
        {"Closes below", "Speech score under which a window counts toward closing. At most Opens at.",
         following ? ClosedRange{0, 100} : ClosedRange{0, 95}, "%", "roviroGateClosesBelow", 10, 100,
         &RoviroSpeechGateSettings::closeConfidence, std::nullopt},
        {"Power minimum",
         "Quieter windows never count as speech for the gate. Below the other sounds' gates this lowers the "
         "classification floor, so Burlix judges quieter windows, which costs CPU.",
         ClosedRange{0, 1000}, "", "roviroGatePower", 100, 1, &RoviroSpeechGateSettings::power, ClosedRange{0, 32768}},
    };
    for (std::size_t index = 0; index < 3; ++index) {
        const Spec& spec = specs[index];
        delete gateSliders_[index];
        BurlixSlider::Options options;
        options.title = spec.title;
        options.help = spec.help;
        options.range = spec.range;
        options.step = 5;
        options.unit = spec.unit;
        options.identifier = spec.identifier;
        options.ticks = spec.ticks;
        options.entryRange = spec.entry;
        const std::weak_ptr<BurlixController> weak = controller_;
        const double scale = spec.scale;
        const auto field = spec.field;
        // Reads show the gate in force; writes change only the stored settings.
        gateSliders_[index] = new BurlixSlider(
            std::move(options), DoubleBinding{[weak, scale, field] {
                                                  const auto owner = weak.lock();
                                                  return owner ? static_cast<double>(owner->effectiveRoviroGateSettings().*field) * scale
                                                               : 0.0;
                                              },
                                              [weak, scale, field](double value) {
                                                  const auto owner = weak.lock();
                                                  if (!owner) return;
                                                  RoviroSpeechGateSettings settings = *owner->roviroGateSettings;
                                                  settings.*field = static_cast<float>(value / scale);
                                                  owner->roviroGateSettings.set(settings);
                                              }});
        gateSliderSlots_[index]->layout()->addWidget(gateSliders_[index]);
    }
}

QWidget* BlockerContentView::buildHorseDoubleVeto() {
    vetoState_ = accessoryLabel("speechVetoState");
    vetoState_->setToolTip("Switched in Horse call ▸ Calls to trigger.");
    vetoSection_ = new BurlixSection("Horse double veto", vetoState_);
    vetoSection_->setObjectName("horseDoubleVetoSection");
    struct Spec {
        const char* title;
        const char* help;
        double high;
        const char* key;
        double fallback;
        const char* identifier;
    };
    const Spec specs[] = {
        {"Before the call", "Speech this long before the completing call counts.", 300, vetoBeforeKey, 50, "speechVetoBefore"},
        {"After the call", "Speech this long after the completing call counts; the double waits this long before acting.",
         250, vetoAfterKey, 100, "speechVetoAfter"},
    };
    for (std::size_t index = 0; index < 2; ++index) {
        const Spec& spec = specs[index];
        BurlixSlider::Options options;
        options.title = spec.title;
        options.help = spec.help;
        options.range = {0, spec.high};
        options.step = 5;
        options.unit = "ms";
        options.identifier = spec.identifier;
        options.ticks = 50;
        UserDefaults* defaults = &defaults_;
        const char* key = spec.key;
        const double fallback = spec.fallback;
        const double high = spec.high;
        vetoSliders_[index] = new BurlixSlider(
            std::move(options),
            DoubleBinding{[defaults, key, fallback, high] { return storedNumber(*defaults, key, fallback, 0, high); },
                          [defaults, key](double milliseconds) { (void)defaults->set(key, milliseconds); }});
        vetoSection_->addContent(vetoSliders_[index]);
    }
    vetoRun_ = new SoundPageParts::Stepper("speechVetoRun", 1, 20, 1, [this](long long windows) {
        (void)defaults_.set(vetoRunKey, static_cast<std::int64_t>(windows));
        refresh();
    });
    auto* run = new BurlixRow("Speech run",
                              "Windows in a row (15 ms each) at the model speech label's Confidence and Power minimum "
                              "that cancel the double.",
                              vetoRun_);
    run->addStretch();
    vetoSection_->addContent(run);
    return vetoSection_;
}

void BlockerContentView::setTuningContinuation(bool continuation) {
    tuningContinuation_ = continuation;
    refresh();
}

void BlockerContentView::setThresholdsFromPlot(float confidence, float power) {
    SoundPageParts::setThresholdsFromPlot(controller_, sound_, tuningContinuation_, confidence, power);
}

void BlockerContentView::refresh() {
    const auto owner = controller_.lock();
    if (!owner) return;
    ++refreshes_;
    const RoviroSoundSettings settings = owner->settingsFor(sound_);
    if (gatePicker_ != nullptr) {
        const auto gates = allCases<SpeechGate>();
        const auto at = std::find(gates.begin(), gates.end(), *owner->speechGate);
        gatePicker_->show(at == gates.end() ? -1 : static_cast<int>(at - gates.begin()));
    }
    const QString blocked = qs(BlockerPageModel::blockedSummary(*owner, sound_));
    blocks_->setText(blocked);
    blocks_->setAccessibleName(blocked);
    if (speechLight_ != nullptr) {
        const QSignalBlocker blocker(speechLight_);
        speechLight_->setChecked(*owner->showsSpeechLight);
    }
    plotPair_->show(tuningContinuation_ ? 1 : 0);
    const auto plotted = SoundPageModel::plottedThresholds(settings, tuningContinuation_);
    history_->setThresholds(plotted.confidence, plotted.power, owner->isRecognizing(sound_));

    fillBlockedByGrid(*owner);
    const RoviroSoundSet blockers = settings.blockers(sound_);
    for (const Cell& cell : cells_) {
        const QSignalBlocker blocker(cell.box);
        cell.box->setChecked(blockers.contains(cell.candidate));
    }
    blockDuration_->refresh();

    if (speechPage_) {
        subscribed_->setText(*owner->roviroGateSubscribed ? "Subscribed" : "Not subscribed");
        {
            const QSignalBlocker blocker(publish_);
            publish_->setChecked(*owner->roviroGateEnabled);
        }
        const bool following = *owner->roviroGateFollowsSpeechLabel;
        buildGateSliders(following);
        for (BurlixSlider* slider : gateSliders_) {
            slider->refresh();
            slider->setEnabled(!following);
        }
        const RoviroSpeechGateSettings& gate = *owner->roviroGateSettings;
        openFrames_->show(gate.openFrames, BlockerPageModel::windowsAsMilliseconds(gate.openFrames));
        closeFrames_->show(gate.closeFrames, BlockerPageModel::windowsAsMilliseconds(gate.closeFrames));

        const bool vetoOn = defaults_.boolean(speechVetoKey).value_or(false);
        vetoState_->setText(vetoOn ? "On" : "Off");
        vetoSection_->setEnabled(vetoOn);
        for (BurlixSlider* slider : vetoSliders_) slider->refresh();
        const auto run = defaults_.integer(vetoRunKey);
        const long long windows = run ? std::clamp<long long>(*run, 1, 20) : 3;
        vetoRun_->show(windows, BlockerPageModel::windowsText(windows));
    }
}

}  // namespace burlix
