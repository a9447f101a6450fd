#include "Burlix/ui/settings/ClipHarvestControls.h"

#include <cmath>

#include <QApplication>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QSignalBlocker>
#include <QStringList>
#include <QTimer>
#include <QVBoxLayout>

#include "Burlix/settings/SettingsRowModels.h"
#include "Burlix/ui/DoubleSlider.h"
#include "Burlix/ui/Theme.h"
#include "Burlix/ui/settings/SettingsEnvironment.h"
#include "Platform/UserDefaults.h"

namespace burlix {

namespace {

QLabel* secondary(const char* text) {
    auto* label = new QLabel(text);
    QPalette shades = label->palette();
    shades.setColor(QPalette::WindowText, Theme::text(Theme::TextTier::secondary, shades));
    label->setPalette(shades);
    return label;
}

// A summary of parts joined by " · " that breaks onto a new line only after a "·": each part
// ("3 in the last hour") and the dot before the next one keep together.
QString breaksBetweenParts(QString summary) {
    static const QString separator = QString::fromUtf8(" \u00B7 ");
    QStringList parts = summary.split(separator);
    for (QString& part : parts) part.replace(' ', QChar(0x00A0));
    return parts.join(QString::fromUtf8("\u00A0\u00B7 "));
}

// A slider and its value text side by side.
QWidget* sliderLine(DoubleSlider* slider, QLabel* text) {
    auto* line = new QWidget;
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(slider);
    row->addWidget(text);
    row->addStretch(1);
    return line;
}

}  // namespace

ClipHarvestControls::ClipHarvestControls(ClipHarvest harvest, bool enabled, const SettingsEnvironment& environment,
                                         QWidget* parent)
    : QWidget(parent), harvest_(harvest), enabled_(enabled), environment_(environment) {
    const std::string kind(rawValue(harvest_));
    setObjectName(QString::fromStdString(kind + "HarvestControls"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    content_ = new QWidget;
    outer->addWidget(content_);
    auto* grid = new QGridLayout(content_);
    grid->setContentsMargins(indent, 0, 0, 0);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(4);

    recordedTitle_ = secondary("Recorded");
    recorded_ = secondary("");
    recorded_->setObjectName(QString::fromStdString(kind + "HarvestRecorded"));
    recorded_->setFont(Theme::monospacedDigits(recorded_->font()));
    // The counts run longer than the page's column at the window's opening width once "dropped
    // as speech" joins them: the line wraps, between its parts only.
    recorded_->setWordWrap(true);
    // It takes the room the row has (a wrapping label asks for less than its line), and the
    // height its lines take at the width it gets (in the page's nested grids that height was not
    // always given: the second line was cut).
    QSizePolicy wide = recorded_->sizePolicy();
    wide.setHorizontalPolicy(QSizePolicy::Expanding);
    recorded_->setSizePolicy(wide);
    recorded_->installEventFilter(this);
    recorded_->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    // The title beside the counts' first line, where they wrap.
    grid->addWidget(recordedTitle_, 0, 0, Qt::AlignTop);
    grid->addWidget(recorded_, 0, 1);

    spacing_ = new QComboBox;
    spacing_->setObjectName(QString::fromStdString(kind + "HarvestSpacing"));
    spacing_->setAccessibleName("At most");
    connect(spacing_, &QComboBox::activated, this,
            [this](int index) { store(Harvest::spacingKey(harvest_), spacing_->itemData(index).toDouble()); });
    grid->addWidget(secondary("At most"), 1, 0);
    grid->addWidget(spacing_, 1, 1, Qt::AlignLeft);

    gap_ = new QComboBox;
    gap_->setObjectName(QString::fromStdString(kind + "HarvestGap"));
    gap_->setAccessibleName("Joins gaps up to");
    gap_->setToolTip("A sound that drops out for less than this and comes back stays one clip (up to 4 s).");
    connect(gap_, &QComboBox::activated, this,
            [this](int index) { store(Harvest::gapKey(harvest_), gap_->itemData(index).toDouble()); });
    grid->addWidget(secondary("Joins gaps up to"), 2, 0);
    grid->addWidget(gap_, 2, 1, Qt::AlignLeft);

    confidence_ = new DoubleSlider;
    confidence_->setObjectName(QString::fromStdString(kind + "HarvestConfidence"));
    confidence_->setAccessibleName("Confidence");
    confidence_->setFixedWidth(sliderWidth);
    confidence_->setRange(Harvest::confidenceRange.lower, Harvest::confidenceRange.upper);
    confidence_->moved = [this](double value) { store(Harvest::confidenceKey(harvest_), value); };
    confidenceText_ = new QLabel;
    confidenceText_->setFont(Theme::monospacedDigits(confidenceText_->font()));
    QWidget* confidenceLine = sliderLine(confidence_, confidenceText_);
    confidenceLine->setToolTip(harvest_ == ClipHarvest::background
                                   ? "The best command-sound score (any label but background, silence and speech) must "
                                     "reach this. Any keeps every loud window."
                                   : "The model's speech score must reach this.");
    grid->addWidget(secondary("Confidence"), 3, 0);
    grid->addWidget(confidenceLine, 3, 1);

    loudness_ = new DoubleSlider;
    loudness_->setObjectName(QString::fromStdString(kind + "HarvestLoudness"));
    loudness_->setAccessibleName("Loudness");
    loudness_->setFixedWidth(sliderWidth);
    loudness_->setRange(std::log10(double(Harvest::powerRange.lower)), std::log10(double(Harvest::powerRange.upper)));
    loudness_->moved = [this](double position) {
        store(Harvest::powerKey(harvest_), HarvestControls::powerForLog(position));
    };
    loudnessText_ = new QLabel;
    loudnessText_->setFont(Theme::monospacedDigits(loudnessText_->font()));
    QWidget* loudnessLine = sliderLine(loudness_, loudnessText_);
    loudnessLine->setToolTip("Window power must reach this (the meter's scale).");
    grid->addWidget(secondary("Loudness"), 4, 0);
    grid->addWidget(loudnessLine, 4, 1);
    // The controls' column takes the row's width; the pickers stay at its leading edge.
    grid->setColumnStretch(1, 1);

    timer_ = new QTimer(this);
    timer_->setInterval(int(environment_.harvestInterval * 1000));
    connect(timer_, &QTimer::timeout, this, [this] { countInBackground(); });
    refresh();
}

void ClipHarvestControls::setKindEnabled(bool enabled) {
    if (enabled == enabled_) return;
    enabled_ = enabled;
    refresh();
    followTimer();
    // Turned on again: a count at once (until then the last one shows).
    if (enabled_ && isVisible()) countInBackground();
}

void ClipHarvestControls::refresh() {
    content_->setVisible(enabled_);
    if (!enabled_) return;
    const auto stored = HarvestControls::read(harvest_, *environment_.defaults);
    const auto fill = [](QComboBox* combo, const std::vector<HarvestControls::Option>& options, double value) {
        const QSignalBlocker quiet(combo);
        combo->clear();
        int selected = -1;
        for (const auto& option : options) {
            if (option.value == value) selected = combo->count();
            combo->addItem(QString::fromStdString(option.label), option.value);
        }
        combo->setCurrentIndex(selected);
    };
    fill(spacing_, HarvestControls::spacingOptions(stored.spacing), stored.spacing);
    fill(gap_, HarvestControls::gapOptions(stored.gap), stored.gap);
    if (std::isfinite(stored.confidence)) confidence_->setDoubleValue(stored.confidence);
    confidenceText_->setText(QString::fromStdString(HarvestControls::confidenceText(stored.confidence)));
    loudness_->setDoubleValue(HarvestControls::logPower(stored.power));
    loudnessText_->setText(QString::fromStdString(HarvestControls::powerText(stored.power)));
    const std::optional<std::string> summary = count_.summary();
    recordedTitle_->setVisible(summary.has_value());
    recorded_->setVisible(summary.has_value());
    recorded_->setText(breaksBetweenParts(QString::fromStdString(summary.value_or(""))));
}

void ClipHarvestControls::store(std::string_view key, double value) {
    const std::optional<double> before = environment_.defaults->number(key);
    if (before == value) return;
    (void)environment_.defaults->set(key, value);
    environment_.harvestChanged();
    refresh();
}

void ClipHarvestControls::countInBackground() {
    if (counting_ || !enabled_ || !environment_.runInBackground) return;
    counting_ = true;
    QPointer<ClipHarvestControls> controls(this);
    environment_.runInBackground([controls, harvest = harvest_, clips = environment_.clipsFolder] {
        HarvestCount counted = Harvest::count(harvest, clips, Clock::system().now());
        // Back through the application, which outlives the controls.
        QMetaObject::invokeMethod(
            qApp,
            [controls, counted] {
                if (!controls) return;
                controls->counting_ = false;
                controls->count_ = counted;
                controls->refresh();
            },
            Qt::QueuedConnection);
    });
}

void ClipHarvestControls::followTimer() {
    if (enabled_ && isVisible()) {
        if (!timer_->isActive()) timer_->start();
    } else {
        timer_->stop();
    }
}

bool ClipHarvestControls::eventFilter(QObject* watched, QEvent* event) {
    if (watched == recorded_ && event->type() == QEvent::Resize) {
        const int lines = recorded_->heightForWidth(recorded_->width());
        if (lines > 0 && recorded_->minimumHeight() != lines) recorded_->setMinimumHeight(lines);
    }
    return QWidget::eventFilter(watched, event);
}

void ClipHarvestControls::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    followTimer();
    countInBackground();
}

void ClipHarvestControls::hideEvent(QHideEvent* event) {
    timer_->stop();
    QWidget::hideEvent(event);
}

}  // namespace burlix
