#include "Burlix/ui/hiss/HissContentView.h"

#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/ui/BurlixSlider.h"
#include "Burlix/ui/DoubleSlider.h"
#include "Burlix/ui/PublishedAdapter.h"
#include "Burlix/ui/Theme.h"
#include "Burlix/ui/hiss/HissTelemetryView.h"
#include "Burlix/ui/cues/CursorCuePicker.h"
#include "Burlix/ui/sounds/SoundPageParts.h"
#include "Burlix/ui/sounds/SoundSequenceControls.h"
#include "Burlix/ui/QtText.h"
#include "Burlix/views/HissTelemetryText.h"

namespace burlix {
namespace {

namespace Rows = HissPageRows;

QFrame* divider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    return line;
}

QCheckBox* headlineBox(const char* title, const char* objectName) {
    auto* box = new QCheckBox(title);
    box->setObjectName(objectName);
    box->setFont(Theme::font(Theme::FontStyle::headline));
    return box;
}

// The label column of a parameter row: the title over its subtitle, 205 points wide, which
// leaves the slider and its value room beside it in the window at its least width.
QWidget* labelColumn(const char* title, const char* subtitle) {
    auto* column = new QWidget;
    column->setFixedWidth(205);
    auto* stack = new QVBoxLayout(column);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(2);
    auto* heading = new QLabel(title);
    heading->setTextFormat(Qt::PlainText);
    stack->addWidget(heading);
    auto* note = SoundPageParts::secondaryLabel("");
    note->setText(subtitle);
    note->setWordWrap(true);
    note->setMaximumHeight(note->fontMetrics().lineSpacing() * 2 + 2);
    stack->addWidget(note);
    return column;
}

// The value a row shows, in its units (dB, ms, ratio, px/s).
double shownValue(HissContentView::Row row, const HissDetectorSettings& hiss, const HissScrollSettings& scroll) {
    switch (row) {
        case HissContentView::sensitivity: return hiss.sensitivity;
        case HissContentView::minimumHiss: return hiss.minimumDurationSeconds * 1000;
        case HissContentView::releaseThreshold: return hiss.releaseThresholdRatio;
        case HissContentView::speechGuard: return hiss.speechGuardSeconds * 1000;
        case HissContentView::controlStarts: return hiss.quietPowerDBFS;
        case HissContentView::fullSpeed: return hiss.fullSpeedPowerDBFS;
        case HissContentView::maximumSpeed: return scroll.maximumPixelsPerSecond;
    }
    return 0;
}

std::string valueText(HissContentView::Row row, double value) {
    switch (row) {
        case HissContentView::sensitivity: return Rows::sensitivityText(value);
        case HissContentView::minimumHiss:
        case HissContentView::speechGuard: return Rows::millisecondsText(value);
        case HissContentView::releaseThreshold: return Rows::ratioText(value);
        case HissContentView::controlStarts:
        case HissContentView::fullSpeed: return Rows::decibelText(value);
        case HissContentView::maximumSpeed: return Rows::speedText(value);
    }
    return {};
}

}  // namespace

HissContentView::HissContentView(const std::shared_ptr<BurlixController>& controller, UserDefaults& defaults, QWidget* parent)
    : QWidget(parent), controller_(controller) {
    setObjectName("korvathHissPage");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(18);
    column->setAlignment(Qt::AlignTop);

    // Header.
    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    enabled_ = headlineBox("Enable Korvath hiss recognizer", "korvathHissEnabled");
    connect(enabled_, &QCheckBox::toggled, this, [this](bool on) {
        if (const auto owner = controller_.lock()) owner->setHissEnabled(on);
        refresh();
    });
    header->addWidget(enabled_);
    header->addStretch(1);
    indicator_ = new HissStateIndicator(controller);
    header->addWidget(indicator_);
    column->addLayout(header);
    column->addWidget(divider());

    // Recognition.
    auto* recognition = new QVBoxLayout;
    recognition->setSpacing(14);
    auto* titleRow = new QHBoxLayout;
    auto* title = new QLabel("Recognition");
    title->setFont(Theme::font(Theme::FontStyle::headline));
    titleRow->addWidget(title);
    titleRow->addStretch(1);
    auto* reset = new QPushButton("Reset Hiss");
    reset->setObjectName("korvathHissReset");
    reset->setFont(Theme::font(Theme::FontStyle::caption));
    connect(reset, &QPushButton::clicked, this, [this] { resetHiss(); });
    titleRow->addWidget(reset);
    recognition->addLayout(titleRow);
    recognition->addWidget(parameterRow(sensitivity, "Sensitivity", "Higher requires a cleaner hiss spectrum.", 1, 15, 0.1));
    recognition->addWidget(
        parameterRow(minimumHiss, "Minimum hiss", "How long the score must persist before starting.", 20, 250, 5));
    recognition->addWidget(parameterRow(releaseThreshold, "Release threshold",
                                        "Lower values tolerate more variation once active.", 0.1, 0.9, 0.05));
    recognition->addWidget(
        parameterRow(speechGuard, "Speech guard", "Pause hiss starts briefly after voiced speech.", 0, 500, 10));
    column->addLayout(recognition);

    telemetry_ = new HissTelemetryView(controller);
    column->addWidget(telemetry_);
    column->addWidget(divider());
    column->addWidget(new SoundSequenceControls(controller, RoviroSound::hiss, defaults, false));
    column->addWidget(divider());

    extend_ = headlineBox("Hiss gives Quennivar more time", "hissExtendsQuennivar");
    extend_->setToolTip(
        "While you dictate, Quennivar's countdown bar runs backwards for as long as you hiss (faster when louder), "
        "holding it at empty if you keep going.");
    connect(extend_, &QCheckBox::toggled, this, [this](bool on) {
        if (const auto owner = controller_.lock()) owner->setHissExtendEnabled(on);
        refresh();
    });
    column->addWidget(extend_);
    column->addWidget(divider());

    // Scrolling.
    auto* scrolling = new QVBoxLayout;
    scrolling->setSpacing(14);
    auto* outputRow = new QHBoxLayout;
    auto* outputText = new QVBoxLayout;
    outputText->setSpacing(2);
    auto* output = new QLabel("Scroll output");
    output->setFont(Theme::font(Theme::FontStyle::headline));
    outputText->addWidget(output);
    auto* outputNote = SoundPageParts::secondaryLabel("hissScrollNote");
    outputNote->setText("Send continuous pixel scrolling to the app under the pointer.");
    // Wraps beside the switch rather than widening the page past a narrow window.
    outputNote->setWordWrap(true);
    outputText->addWidget(outputNote);
    outputRow->addLayout(outputText, 1);
    scroll_ = new QCheckBox("Send scroll events");
    scroll_->setObjectName("hissScrollEnabled");
    connect(scroll_, &QCheckBox::toggled, this, [this](bool on) {
        if (const auto owner = controller_.lock()) owner->setHissScrollEnabled(on);
        refresh();
    });
    outputRow->addWidget(scroll_);
    scrolling->addLayout(outputRow);
    auto* cue = new CursorCuePicker(controller_.lock(), CursorCueTarget::korvathHissScroll(), "korvathHissCursorStyle",
                                    "Cursor cue");
    cue->setTitleHidden(true);
    auto* cueRow = new QHBoxLayout;
    cueRow->addWidget(labelColumn("Cursor cue", ""));
    cueRow->addWidget(cue, 1);
    scrolling->addLayout(cueRow);

    auto* directionRow = new QWidget;
    auto* directionGrid = new QGridLayout(directionRow);
    directionGrid->setContentsMargins(0, 0, 0, 0);
    directionGrid->setHorizontalSpacing(12);
    directionGrid->addWidget(labelColumn("Direction", "Choose which way an accepted hiss scrolls."), 0, 0);
    direction_ = new SoundPageParts::Segmented("hissScrollDirection", "Direction", {"Down", "Up"}, [this](int index) {
        const auto owner = controller_.lock();
        if (!owner) return;
        HissScrollSettings settings = *owner->hissScrollSettings;
        settings.direction = index == 1 ? HissScrollDirection::up : HissScrollDirection::down;
        owner->hissScrollSettings.set(settings);
        refresh();
    });
    directionGrid->addWidget(direction_, 0, 1);
    auto* keep = new QWidget;
    keep->setFixedWidth(76);
    directionGrid->addWidget(keep, 0, 2);
    scrolling->addWidget(directionRow);
    scrolling->addWidget(
        parameterRow(controlStarts, "Control starts", "Quieter signals stay diagnostic and cannot start.", -60, -15, 1));
    scrolling->addWidget(parameterRow(fullSpeed, "Full speed", "This loudness maps to maximum speed.", -40, -3, 1));
    scrolling->addWidget(
        parameterRow(maximumSpeed, "Maximum speed", "Scroll rate when the power meter reaches 100%.", 120, 2400, 60));
    column->addLayout(scrolling);
    column->addStretch(1);

    adapter_ = new PublishedAdapter(this);
    adapter_->watch(controller, controller->isHissEnabled);
    adapter_->watch(controller, controller->isHissExtendEnabled);
    adapter_->watch(controller, controller->isHissScrollEnabled);
    adapter_->watch(controller, controller->hissSettings);
    adapter_->watch(controller, controller->hissScrollSettings);
    adapter_->changed.subscribe([this] { refresh(); });
    refresh();
}

QWidget* HissContentView::parameterRow(Row row, const char* title, const char* subtitle, double low, double high,
                                       double step) {
    auto* holder = new QWidget;
    auto* grid = new QGridLayout(holder);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(3);
    grid->addWidget(labelColumn(title, subtitle), 0, 0);
    auto* slider = new DoubleSlider;
    static const char* const names[] = {"hissSensitivity", "hissMinimumDuration", "hissReleaseThreshold",
                                        "hissSpeechGuard", "hissControlStarts",   "hissFullSpeed",
                                        "hissMaximumSpeed"};
    slider->setObjectName(names[row]);
    slider->setAccessibleName(title);
    slider->setRange(low, high);
    slider->moved = [this, row, low, high, step](double moved) {
        const double value = BurlixSlider::snapped(moved, ClosedRange{low, high}, step);
        const auto owner = controller_.lock();
        if (!owner) return;
        if (row == maximumSpeed) {
            HissScrollSettings scroll = *owner->hissScrollSettings;
            scroll.maximumPixelsPerSecond = value;
            owner->hissScrollSettings.set(scroll);
        } else {
            HissDetectorSettings hiss = *owner->hissSettings;
            switch (row) {
                case sensitivity: hiss.sensitivity = static_cast<float>(value); break;
                case minimumHiss: hiss.minimumDurationSeconds = value / 1000; break;
                case releaseThreshold: hiss.releaseThresholdRatio = static_cast<float>(value); break;
                case speechGuard: hiss.speechGuardSeconds = value / 1000; break;
                case controlStarts: hiss = Rows::withQuietPower(hiss, value); break;
                case fullSpeed: hiss = Rows::withFullSpeedPower(hiss, value); break;
                case maximumSpeed: break;
            }
            owner->hissSettings.set(hiss);
        }
        refresh();
    };
    grid->addWidget(slider, 0, 1);
    grid->setColumnStretch(1, 1);
    auto* value = new QLabel;
    value->setObjectName(QString(names[row]) + "Value");
    value->setTextFormat(Qt::PlainText);
    value->setFont(Theme::monospacedDigits(value->font()));
    value->setFixedWidth(76);
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    grid->addWidget(value, 0, 2);
    sliders_[row] = slider;
    values_[row] = value;
    return holder;
}

void HissContentView::resetHiss() {
    const auto owner = controller_.lock();
    if (!owner) return;
    owner->hissSettings.set(HissDetectorSettings::defaults());
    owner->hissScrollSettings.set(Rows::resetScroll());
    refresh();
}

void HissContentView::refresh() {
    const auto owner = controller_.lock();
    if (!owner) return;
    const auto setBox = [](QCheckBox* box, bool on) {
        const QSignalBlocker blocker(box);
        box->setChecked(on);
    };
    setBox(enabled_, *owner->isHissEnabled);
    setBox(extend_, *owner->isHissExtendEnabled);
    setBox(scroll_, *owner->isHissScrollEnabled);
    const HissDetectorSettings& hiss = *owner->hissSettings;
    const HissScrollSettings& scroll = *owner->hissScrollSettings;
    direction_->show(scroll.direction == HissScrollDirection::up ? 1 : 0);
    for (std::size_t index = 0; index < sliders_.size(); ++index) {
        const Row row = static_cast<Row>(index);
        const double value = shownValue(row, hiss, scroll);
        sliders_[index]->setDoubleValue(value);  // shown as stored, not snapped
        values_[index]->setText(qs(valueText(row, value)));
    }
}

}  // namespace burlix
