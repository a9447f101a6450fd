#include "Burlix/ui/main/RecognizerTimingView.h"

#include <QHBoxLayout>
#include <QLabel>

#include "Burlix/audio/RecognizerTimingTracker.h"
#include "Burlix/controller/BurlixController.h"
#include "Burlix/ui/PublishedAdapter.h"
#include "Burlix/ui/Theme.h"

namespace burlix {
namespace {

QLabel* timingLabel(const char* objectName, bool secondary) {
    auto* label = new QLabel;
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    label->setFont(Theme::monospacedDigits(Theme::font(Theme::FontStyle::caption)));
    if (secondary) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, Theme::text(Theme::TextTier::secondary, palette));
        label->setPalette(palette);
    }
    return label;
}

}  // namespace

RecognizerTimingView::RecognizerTimingView(const std::shared_ptr<BurlixController>& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
    setObjectName("recognizerTiming");
    setToolTip(QString::fromUtf8(RecognizerTimingText::help));
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    title_ = timingLabel("recognizerTimingTitle", true);
    latest_ = timingLabel("recognizerTimingLatest", false);
    average_ = timingLabel("recognizerTimingAverage", true);
    line->addWidget(title_);
    line->addStretch(1);
    line->addWidget(latest_);
    line->addWidget(average_);

    adapter_ = new PublishedAdapter(this);
    adapter_->watch(controller, controller->recognizerTimingSummary);
    adapter_->watch(controller, controller->audioBufferSize);
    adapter_->changed.subscribe([this] { refresh(); });
    refresh();
}

void RecognizerTimingView::refresh() {
    const auto owner = controller_.lock();
    if (!owner) return;
    const RecognizerTimingSummary& summary = *owner->recognizerTimingSummary;
    title_->setText(QString::fromStdString(RecognizerTimingText::title(frameCount(*owner->audioBufferSize))));
    latest_->setText(QString::fromStdString(RecognizerTimingText::latest(summary)));
    average_->setText(QString::fromStdString(RecognizerTimingText::average(summary)));
    // One element for assistive tools: the three texts read together.
    setAccessibleName(title_->text() + ", " + latest_->text() + ", " + average_->text());
}

}  // namespace burlix
