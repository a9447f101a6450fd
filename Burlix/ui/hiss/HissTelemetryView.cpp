#include "Burlix/ui/hiss/HissTelemetryView.h"

#include <algorithm>
#include <cmath>

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/ui/PublishedAdapter.h"
#include "Burlix/ui/Theme.h"
#include "Burlix/ui/hiss/HissHistoryChart.h"
#include "Burlix/ui/QtText.h"
#include "Burlix/views/HissTelemetryText.h"

namespace burlix {
namespace {

namespace Text = HissTelemetryText;


QLabel* secondaryLabel(const char* objectName, Theme::FontStyle style, bool monospaced = false) {
    auto* label = new QLabel;
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    QFont font = Theme::font(style);
    label->setFont(monospaced ? Theme::monospacedDigits(font) : font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Theme::text(Theme::TextTier::secondary, palette));
    label->setPalette(palette);
    return label;
}

Text::Inputs inputsOf(const BurlixController& controller) {
    Text::Inputs inputs;
    inputs.isHissEnabled = *controller.isHissEnabled;
    inputs.isListening = *controller.isListening;
    inputs.isHissScrollEnabled = *controller.isHissScrollEnabled;
    inputs.settings = *controller.hissSettings;
    inputs.direction = controller.hissScrollSettings->direction;
    return inputs;
}

QColor colourOf(Text::Dot dot) {
    switch (dot) {
        case Text::Dot::secondary: return Theme::text(Theme::TextTier::secondary);
        case Text::Dot::green: return Theme::colour(Theme::Colour::green);
        case Text::Dot::orange: return Theme::colour(Theme::Colour::orange);
        case Text::Dot::cyan: return Theme::colour(Theme::Colour::cyan);
        case Text::Dot::yellow: return Theme::colour(Theme::Colour::yellow);
    }
    return Theme::colour(Theme::Colour::green);
}

// What the live parts watch: the controller's hiss state and the telemetry's two values.
void watchHiss(PublishedAdapter& adapter, const std::shared_ptr<BurlixController>& controller) {
    adapter.watch(controller, controller->isHissEnabled);
    adapter.watch(controller, controller->isListening);
    adapter.watch(controller, controller->isHissScrollEnabled);
    adapter.watch(controller, controller->hissSettings);
    adapter.watch(controller, controller->hissScrollSettings);
    adapter.watch(controller, controller->hissTelemetry.snapshot);
    adapter.watch(controller, controller->hissTelemetry.isVisualizationEnabled);
}

}  // namespace

// --- state indicator ---

HissStateIndicator::HissStateIndicator(const std::shared_ptr<BurlixController>& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
    setObjectName("hissStateIndicator");
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(18, 0, 0, 0);  // room for the 8-point dot and 10 points after it
    label_ = secondaryLabel("hissState", Theme::FontStyle::callout, true);
    line->addWidget(label_);
    adapter_ = new PublishedAdapter(this);
    watchHiss(*adapter_, controller);
    adapter_->changed.subscribe([this] { refresh(); });
    refresh();
}

void HissStateIndicator::refresh() {
    const auto owner = controller_.lock();
    if (!owner) return;
    const Text::State state = Text::state(inputsOf(*owner), owner->hissTelemetry.snapshot->lastFrame);
    label_->setText(qs(state.label));
    setAccessibleName(label_->text());
    dotColour_ = colourOf(state.dot);
    update();
}

void HissStateIndicator::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(dotColour_);
    painter.drawEllipse(QRectF(0, height() / 2.0 - 4, 8, 8));
}

// --- metric bar ---

class HissMetricBar::Gauge final : public QWidget {
public:
    explicit Gauge(HissMetricBar& bar) : bar_(bar) {
        setFixedHeight(16);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const double width = this->width();
        const QRectF track(0, 3, width, 10);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::text(Theme::TextTier::quaternary, palette()));
        painter.drawRoundedRect(track, 5, 5);
        const double level = std::isnan(bar_.level_) ? 0 : std::clamp(bar_.level_, 0.0, 1.0);
        if (level > 0) {
            QLinearGradient gradient(0, 0, width * level, 0);
            QColor start = bar_.colour_;
            start.setAlphaF(0.7);
            gradient.setColorAt(0, start);
            gradient.setColorAt(1, bar_.colour_);
            painter.setBrush(gradient);
            painter.drawRoundedRect(QRectF(0, 3, width * level, 10), 5, 5);
        }
        if (bar_.threshold_ && !std::isnan(*bar_.threshold_)) {
            painter.setBrush(QColor(255, 255, 255, int(0.82 * 255)));
            painter.drawRect(QRectF(std::clamp(*bar_.threshold_, 0.0, 1.0) * width, 0, 1.5, 16));
        }
    }

private:
    HissMetricBar& bar_;
};

HissMetricBar::HissMetricBar(QColor colour, QWidget* parent) : QWidget(parent), colour_(colour) {
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    title_ = secondaryLabel("hissMetricTitle", Theme::FontStyle::caption);
    title_->setFixedWidth(100);  // "Speed preview" whole
    line->addWidget(title_);
    gauge_ = new Gauge(*this);
    line->addWidget(gauge_, 1);
    value_ = new QLabel;
    value_->setObjectName("hissMetricValue");
    value_->setTextFormat(Qt::PlainText);
    value_->setFont(Theme::monospacedDigits(font()));
    value_->setFixedWidth(92);
    value_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    line->addWidget(value_);
}

void HissMetricBar::show(const std::string& title, const std::string& valueText, double level,
                         std::optional<double> thresholdLevel) {
    title_->setText(qs(title));
    value_->setText(qs(valueText));
    level_ = level;
    threshold_ = thresholdLevel;
    // One element for assistive tools: the title names it, the value text is its value.
    setAccessibleName(title_->text());
    setAccessibleDescription(value_->text());
    gauge_->update();
}

// --- telemetry view ---

HissTelemetryView::HissTelemetryView(const std::shared_ptr<BurlixController>& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
    setObjectName("hissTelemetryView");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(18);

    auto* live = new QVBoxLayout;
    live->setSpacing(12);
    auto* header = new QHBoxLayout;
    auto* title = new QLabel("Live signal");
    title->setFont(Theme::font(Theme::FontStyle::headline));
    header->addWidget(title);
    header->addStretch(1);
    visualize_ = new QCheckBox("Visualize");
    visualize_->setObjectName("hissVisualize");
    visualize_->setToolTip(Text::visualizeHelp);
    connect(visualize_, &QCheckBox::toggled, this, [this](bool on) {
        if (const auto owner = controller_.lock()) owner->setHissVisualizationEnabled(on);
        refresh();
    });
    header->addWidget(visualize_);
    secondary_ = secondaryLabel("hissStateDetail", Theme::FontStyle::caption, true);
    header->addWidget(secondary_);
    live->addLayout(header);

    meterBlock_ = new QWidget;
    auto* meters = new QVBoxLayout(meterBlock_);
    meters->setContentsMargins(0, 0, 0, 0);
    meters->setSpacing(8);
    const Theme::Colour colours[] = {Theme::Colour::cyan, Theme::Colour::blue, Theme::Colour::purple, Theme::Colour::green};
    const char* names[] = {"hissMatchMeter", "hissPowerMeter", "hissBrightnessMeter", "hissSpeedMeter"};
    for (std::size_t index = 0; index < meters_.size(); ++index) {
        meters_[index] = new HissMetricBar(Theme::colour(colours[index]));
        meters_[index]->setObjectName(names[index]);
        meters->addWidget(meters_[index]);
    }
    live->addWidget(meterBlock_);
    paused_ = secondaryLabel("hissVisualizationPaused", Theme::FontStyle::caption);
    paused_->setText(Text::pausedText);
    paused_->setContentsMargins(0, 8, 0, 8);
    live->addWidget(paused_);
    column->addLayout(live);

    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider_ = divider;
    column->addWidget(divider_);
    chart_ = new HissHistoryChart;
    column->addWidget(chart_);

    auto* footer = new QHBoxLayout;
    footer->setSpacing(14);
    detected_ = secondaryLabel("hissDetected", Theme::FontStyle::caption);
    lastDuration_ = secondaryLabel("hissLastDuration", Theme::FontStyle::caption);
    scroll_ = secondaryLabel("hissScrollState", Theme::FontStyle::caption);
    footer->addWidget(detected_);
    footer->addWidget(lastDuration_);
    footer->addStretch(1);
    footer->addWidget(scroll_);
    column->addLayout(footer);

    adapter_ = new PublishedAdapter(this);
    watchHiss(*adapter_, controller);
    adapter_->changed.subscribe([this] { refresh(); });
    refresh();
}

void HissTelemetryView::refresh() {
    const auto owner = controller_.lock();
    if (!owner) return;
    const Text::Inputs inputs = inputsOf(*owner);
    const HissTelemetrySnapshot& snapshot = *owner->hissTelemetry.snapshot;
    const bool visualizing = *owner->hissTelemetry.isVisualizationEnabled;
    {
        const QSignalBlocker blocker(visualize_);
        visualize_->setChecked(visualizing);
    }
    const auto detail = Text::secondaryState(inputs, snapshot.lastFrame);
    secondary_->setVisible(detail.has_value());
    secondary_->setText(qs(detail.value_or("")));
    const auto meters = Text::meters(inputs, snapshot.lastFrame);
    for (std::size_t index = 0; index < meters_.size(); ++index) {
        meters_[index]->show(meters[index].title, meters[index].valueText, meters[index].level, meters[index].thresholdLevel);
    }
    meterBlock_->setVisible(visualizing);
    paused_->setVisible(!visualizing);
    divider_->setVisible(visualizing);
    chart_->setVisible(visualizing);
    if (visualizing) chart_->setInputs(snapshot.recentFrames, inputs.settings.sensitivity);
    detected_->setText(qs(Text::detectedText(snapshot.hissCount)));
    lastDuration_->setText(qs(Text::lastDurationText(snapshot.lastDurationSeconds)));
    scroll_->setText(qs(Text::scrollText(inputs, snapshot.lastFrame)));
}

}  // namespace burlix
