#include "Burlix/ui/sounds/SoundSequenceControls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/ui/BurlixSlider.h"
#include "Burlix/ui/CluckValueField.h"
#include "Burlix/ui/DoubleSlider.h"
#include "Burlix/ui/PublishedAdapter.h"
#include "Burlix/ui/Theme.h"
#include "Burlix/ui/sounds/SoundPageParts.h"
#include "Burlix/ui/QtText.h"
#include "Burlix/settings/SoundSequenceControlsModel.h"

namespace burlix {
namespace {

namespace Model = SoundSequenceControlsModel;
using Lookback = PartnerLookbackSettings;

constexpr const char* liveHelp =
    "On: a counted call plus a partner click completes a double, and the plain two-call rule is the shadow. Off: the "
    "plain rule acts and partner lookback is the shadow; their disagreements are saved to the day's Shadow Doubles. "
    "Acting delays a double by twice the separation maximum.";
constexpr const char* scoreHelp =
    "The partner click's horse score (0–1). The counted call still needs the full confidence cutoff.";
constexpr const char* modeHelp =
    "× gate: the minimum follows the horse power gate. Power: a fixed minimum. Lower partner power lowers the "
    "classification floor: the recognizer judges windows down to the partner power, so quieter partners cost CPU while "
    "listening.";

QLabel* plainLabel(const char* text) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QHBoxLayout* line(QWidget* parent, int spacing) {
    auto* layout = new QHBoxLayout(parent);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

// The horse call's power gate.
float horseGate(const BurlixController& controller) { return controller.settingsFor(RoviroSound::horseCall).power; }

}  // namespace

// --- partner lookback ---

PartnerLookbackControls::PartnerLookbackControls(const std::shared_ptr<BurlixController>& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
    setObjectName("partnerLookbackControls");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    const std::weak_ptr<BurlixController> weak = controller;
    // Every write starts from the controller's current settings, which it limits and stores.
    const auto assign = [weak](const std::function<Lookback(Lookback)>& change) {
        if (const auto owner = weak.lock()) owner->partnerLookbackSettings.set(change(*owner->partnerLookbackSettings));
    };

    auto* liveRow = new QWidget;
    auto* live = line(liveRow, 8);
    live->addWidget(plainLabel("Partner lookback"));
    live_ = new SoundPageParts::Segmented("partnerLookbackLive", "Partner lookback", {"Shadow", "Acts"}, [this](int index) {
        const auto owner = controller_.lock();
        if (owner && *owner->partnerLookbackLive != (index == 1)) owner->partnerLookbackLive.set(index == 1);
        refresh();
    });
    live_->setToolTip(liveHelp);
    live->addWidget(live_);
    column->addWidget(liveRow);

    auto* powerRow = new QWidget;
    auto* power = line(powerRow, 6);
    power->addWidget(plainLabel("Partner score ≥"));
    score_ = new CluckValueField("Partner score",
                                 DoubleBinding{[weak] {
                                                   const auto owner = weak.lock();
                                                   return owner ? double(owner->partnerLookbackSettings->minScore) : 0.0;
                                               },
                                               [assign](double value) {
                                                   assign([value](Lookback s) {
                                                       s.minScore = float(value);
                                                       return s;
                                                   });
                                               }},
                                 ClosedRange{Lookback::scoreRange.lowerBound, Lookback::scoreRange.upperBound});
    score_->setObjectName("partnerLookbackMinScore");
    score_->setFixedWidth(50);
    score_->setToolTip(scoreHelp);
    power->addWidget(score_);
    auto* powerLabel = plainLabel("power ≥");
    powerLabel->setContentsMargins(6, 0, 0, 0);
    power->addWidget(powerLabel);
    // The field's range follows the mode: wide enough for both, the controller limits the rest.
    power_ = new CluckValueField("Partner power",
                                 DoubleBinding{[weak] {
                                                   const auto owner = weak.lock();
                                                   return owner ? Model::powerValue(*owner->partnerLookbackSettings) : 0.0;
                                               },
                                               [assign](double value) {
                                                   assign([value](Lookback s) { return Model::withPowerValue(s, value); });
                                               }},
                                 ClosedRange{Lookback::fractionRange.lowerBound, Lookback::powerRange.upperBound});
    power_->setObjectName("partnerLookbackMinPower");
    power_->setFixedWidth(55);
    power->addWidget(power_);
    mode_ = new QComboBox;
    mode_->setObjectName("partnerLookbackPowerMode");
    mode_->setAccessibleName("Partner power");
    mode_->addItems({QStringLiteral("× gate"), QStringLiteral("Power")});
    mode_->setToolTip(modeHelp);
    connect(mode_, &QComboBox::activated, this, [this](int index) {
        const auto owner = controller_.lock();
        if (!owner) return;
        const auto mode = index == 0 ? Lookback::PowerMode::fraction : Lookback::PowerMode::absolute;
        if (const auto changed = Model::withPowerMode(*owner->partnerLookbackSettings, mode, horseGate(*owner))) {
            owner->partnerLookbackSettings.set(*changed);
        }
        refresh();
    });
    power->addWidget(mode_);
    readout_ = SoundPageParts::secondaryLabel("partnerLookbackReadout");
    readout_->setFont(Theme::monospacedDigits(readout_->font()));
    power->addWidget(readout_);
    power->addStretch(1);
    column->addWidget(powerRow);

    auto* separationRow = new QWidget;
    auto* separation = line(separationRow, 6);
    separation->addWidget(plainLabel("Separation"));
    from_ = new CluckValueField("Separation from",
                                DoubleBinding{[weak] {
                                                  const auto owner = weak.lock();
                                                  return owner ? owner->partnerLookbackSettings->minSeparationMs : 0.0;
                                              },
                                              [assign](double value) {
                                                  assign([value](Lookback s) { return Model::withMinSeparation(s, value); });
                                              }},
                                ClosedRange{Lookback::minSeparationRange.lowerBound, Lookback::minSeparationRange.upperBound});
    from_->setObjectName("partnerLookbackMinSeparation");
    from_->setFixedWidth(45);
    from_->setToolTip("The partner's closest distance from the counted call. Keeps a click from pairing with its own tail.");
    separation->addWidget(from_);
    separation->addWidget(plainLabel("–"));
    to_ = new CluckValueField("Separation to",
                              DoubleBinding{[weak] {
                                                const auto owner = weak.lock();
                                                return owner ? owner->partnerLookbackSettings->maxSeparationMs : 0.0;
                                            },
                                            [assign](double value) {
                                                assign([value](Lookback s) { return Model::withMaxSeparation(s, value); });
                                            }},
                              ClosedRange{Lookback::maxSeparationRange.lowerBound, Lookback::maxSeparationRange.upperBound});
    to_->setObjectName("partnerLookbackMaxSeparation");
    to_->setFixedWidth(45);
    to_->setToolTip(qs(Model::maxSeparationHelp()));
    separation->addWidget(to_);
    auto* unit = SoundPageParts::secondaryLabel("partnerLookbackSeparationUnit");
    unit->setText("ms");
    separation->addWidget(unit);
    side_ = new SoundPageParts::Segmented("partnerLookbackDirection", "Partner side", {"Both", "Before", "After"},
                                          [assign, this](int index) {
                                              const Lookback::Direction sides[] = {Lookback::Direction::both,
                                                                                    Lookback::Direction::before,
                                                                                    Lookback::Direction::after};
                                              if (index < 0 || index > 2) return;
                                              assign([&](Lookback s) {
                                                  s.direction = sides[index];
                                                  return s;
                                              });
                                              refresh();
                                          });
    side_->setToolTip("Which side of the counted call the partner may be on: before it, after it, or either.");
    side_->setContentsMargins(6, 0, 0, 0);
    separation->addWidget(side_);
    separation->addStretch(1);
    column->addWidget(separationRow);

    adapter_ = new PublishedAdapter(this);
    adapter_->watch(controller, controller->partnerLookbackSettings);
    adapter_->watch(controller, controller->partnerLookbackLive);
    adapter_->watch(controller, controller->roviroSoundSettings);
    adapter_->changed.subscribe([this] { refresh(); });
    refresh();
}

CluckValueField* PartnerLookbackControls::field(int index) const {
    switch (index) {
        case 0: return score_;
        case 1: return power_;
        case 2: return from_;
        default: return to_;
    }
}

void PartnerLookbackControls::refresh() {
    const auto owner = controller_.lock();
    if (!owner) return;
    const Lookback settings = *owner->partnerLookbackSettings;
    const float gate = horseGate(*owner);
    live_->show(*owner->partnerLookbackLive ? 1 : 0);
    for (CluckValueField* field : {score_, power_, from_, to_}) field->refresh();
    power_->setToolTip(qs(Model::powerFieldHelp(settings.powerMode)));
    {
        const QSignalBlocker blocker(mode_);
        mode_->setCurrentIndex(settings.powerMode == Lookback::PowerMode::fraction ? 0 : 1);
    }
    const bool fraction = settings.powerMode == Lookback::PowerMode::fraction;
    readout_->setVisible(fraction);
    readout_->setText(qs(Model::readout(settings, gate)));
    readout_->setToolTip(qs(Model::readoutHelp(gate)));
    side_->show(settings.direction == Lookback::Direction::both     ? 0
                : settings.direction == Lookback::Direction::before ? 1
                                                                    : 2);
}

// --- sequence ---

SoundSequenceControls::SoundSequenceControls(const std::shared_ptr<BurlixController>& controller, RoviroSound sound,
                                             UserDefaults& defaults, bool inLabelledRow, QWidget* parent)
    : QWidget(parent), controller_(controller), sound_(std::move(sound)), defaults_(defaults) {
    setObjectName("soundSequenceControls");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);

    // The picker's own label, shown only where no row title names it.
    auto* pickerLine = new QWidget;
    auto* picker = line(pickerLine, 8);
    if (!inLabelledRow) picker->addWidget(plainLabel("Calls to trigger"));
    calls_ = new SoundPageParts::Segmented(Model::callsIdentifier(sound_), "Calls to trigger", {"1", "2", "3"}, [this](int index) {
        if (const auto owner = controller_.lock()) {
            owner->setRoviroSoundSettings(Model::withCalls(owner->settingsFor(sound_), index + 1), sound_, false);
        }
        refresh();
    });
    calls_->setToolTip(Model::callsHelp);
    picker->addWidget(calls_);
    picker->addStretch(1);
    column->addWidget(pickerLine);

    windowRow_ = new QWidget;
    windowRow_->setObjectName("soundSequenceWindowRow");
    auto* window = line(windowRow_, 12);
    window->addWidget(plainLabel("Sequence within"));
    const std::weak_ptr<BurlixController> weak = controller;
    const RoviroSound shown = sound_;
    const DoubleBinding binding{[weak, shown] {
                                    const auto owner = weak.lock();
                                    return owner ? Model::windowMilliseconds(owner->settingsFor(shown).callWindowSeconds) : 800.0;
                                },
                                [weak, shown](double milliseconds) {
                                    const auto owner = weak.lock();
                                    if (!owner) return;
                                    owner->setRoviroSoundSettings(Model::withWindow(owner->settingsFor(shown), milliseconds),
                                                                  shown, false);
                                }};
    slider_ = new DoubleSlider;
    slider_->setObjectName(qs(Model::windowIdentifier(sound_)));
    slider_->setAccessibleName("Sequence within");
    slider_->setRange(200, 2000);
    slider_->moved = [binding, this](double value) {
        binding.set(BurlixSlider::snapped(value, ClosedRange{200, 2000}, 100));
        refresh();
    };
    window->addWidget(slider_, 1);
    auto* valueBox = new QWidget;
    valueBox->setFixedWidth(95);
    auto* value = line(valueBox, 4);
    field_ = new CluckValueField("Sequence within", binding, ClosedRange{200, 2000});
    field_->setObjectName(qs(Model::windowIdentifier(sound_) + "Value"));
    field_->setAlignment(Qt::AlignRight);
    value->addWidget(field_);
    auto* unit = SoundPageParts::secondaryLabel("soundSequenceWindowUnit");
    unit->setText("ms");
    value->addWidget(unit);
    window->addWidget(valueBox);
    column->addWidget(windowRow_);

    if (Model::showsRoomRelativeDip(sound_)) {
        dip_ = new QCheckBox("Split calls on a dip above the room");
        dip_->setObjectName("roomRelativeDip");
        dip_->setToolTip(Model::roomRelativeDipHelp);
        connect(dip_, &QCheckBox::toggled, this, [this](bool on) { (void)defaults_.set(Model::roomRelativeDipKey, on); });
        column->addWidget(dip_);
    }
    if (sound_ == RoviroSound::horseCall) {
        veto_ = new QCheckBox("Wait for speech before completing a double");
        veto_->setObjectName("horseDoubleSpeechVeto");
        connect(veto_, &QCheckBox::toggled, this, [this](bool on) { (void)defaults_.set(Model::speechVetoKey, on); });
        column->addWidget(veto_);
        lookback_ = new PartnerLookbackControls(controller);
        column->addWidget(lookback_);
    }

    adapter_ = new PublishedAdapter(this);
    adapter_->watch(controller, controller->roviroSoundSettings);
    adapter_->changed.subscribe([this] { refresh(); });
    const QPointer<SoundSequenceControls> self(this);
    for (const char* key : {Model::roomRelativeDipKey, Model::speechVetoKey, "horseDoubleSpeechVetoAfterMs"}) {
        observers_.push_back(defaults_.observe(key, [self](std::string_view) {
            QMetaObject::invokeMethod(
                self.data(), [self] { if (self) self->refresh(); }, Qt::QueuedConnection);
        }));
    }
    refresh();
}

SoundSequenceControls::~SoundSequenceControls() {
    for (const auto token : observers_) defaults_.removeObserver(token);
}

void SoundSequenceControls::refresh() {
    const auto owner = controller_.lock();
    if (!owner) return;
    const RoviroSoundSettings settings = owner->settingsFor(sound_);
    calls_->show(Model::shownCalls(settings.requiredCalls) - 1);
    const bool sequence = Model::showsSequence(settings.requiredCalls);
    windowRow_->setVisible(sequence);
    slider_->setDoubleValue(Model::windowMilliseconds(settings.callWindowSeconds));
    field_->refresh();
    if (dip_ != nullptr) {
        dip_->setVisible(sequence);
        const QSignalBlocker blocker(dip_);
        dip_->setChecked(defaults_.boolean(Model::roomRelativeDipKey).value_or(false));
    }
    if (veto_ != nullptr) {
        veto_->setVisible(sequence);
        veto_->setToolTip(qs(Model::speechVetoHelp(defaults_)));
        const QSignalBlocker blocker(veto_);
        veto_->setChecked(defaults_.boolean(Model::speechVetoKey).value_or(false));
    }
    if (lookback_ != nullptr) lookback_->setVisible(settings.requiredCalls == 2);
}

}  // namespace burlix
