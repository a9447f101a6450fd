#include "Burlix/ui/plots/SoundRecognitionHistoryView.h"

#include <fmt/format.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/ui/PublishedAdapter.h"
#include "Burlix/ui/Theme.h"
#include "Burlix/ui/cues/SoundActionStatusView.h"
#include "Burlix/ui/plots/CluckRecognitionPlot.h"
#include "Burlix/ui/QtText.h"
#include "Burlix/views/RecognitionPlotModel.h"

namespace burlix {
namespace {


// `styled`: a label of the caller's own kind to style instead of a new plain one.
QLabel* secondaryLabel(QWidget* parent, const QFont& font, QLabel* styled = nullptr) {
    QLabel* label = styled != nullptr ? styled : new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Theme::text(Theme::TextTier::secondary, palette));
    label->setPalette(palette);
    return label;
}

}  // namespace

SoundRecognitionHistoryView::SoundRecognitionHistoryView(std::shared_ptr<CluckHistory> history, RoviroSound sound,
                                                         bool showsActionStatus, Callbacks callbacks, QWidget* parent)
    : QWidget(parent),
      history_(std::move(history)),
      sound_(std::move(sound)),
      showsActionStatus_(showsActionStatus),
      callbacks_(std::move(callbacks)) {
    const bool isCluck = sound_ == RoviroSound::cluck;
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(isCluck ? 10 : 6);

    auto* heading = new QHBoxLayout();
    auto* title = new QLabel(qs(sound_.title() + " candidates"), this);
    title->setTextFormat(Qt::PlainText);
    title->setFont(Theme::font(Theme::FontStyle::headline));
    // On two lines in a narrow page: "Blow through lips candidates" beside the count and the
    // button made the page scroll sideways.
    title->setWordWrap(true);
    heading->addWidget(title, 1);
    count_ = secondaryLabel(this, Theme::monospacedDigits(Theme::font(Theme::FontStyle::caption)));
    count_->setObjectName(isCluck ? "cluckCount" : "roviroSoundCount");
    heading->addWidget(count_);
    clear_ = new QPushButton(QStringLiteral("Clear Plot"), this);
    clear_->setObjectName(isCluck ? "clearCluckHistory" : "clearRoviroSoundHistory");
    clear_->setAccessibleName(QStringLiteral("Clear Plot"));
    clear_->setToolTip(QStringLiteral("Clear the plotted history without resetting the detection count or settings."));
    clear_->setFont(Theme::font(Theme::FontStyle::caption));
    QObject::connect(clear_, &QPushButton::clicked, this, [this] {
        if (callbacks_.onClear) callbacks_.onClear();
    });
    heading->addWidget(clear_);
    column->addLayout(heading);

    plot_ = new CluckRecognitionPlot(
        sound_,
        [this](float confidence, float power) {
            if (callbacks_.onSetThresholds) callbacks_.onSetThresholds(confidence, power);
        },
        this);
    column->addWidget(plot_, 1);

    gaps_ = secondaryLabel(this, Theme::font(Theme::FontStyle::caption));
    gaps_->setWordWrap(true);
    column->addWidget(gaps_);
    status_ = new SoundActionStatusView(this);
    secondaryLabel(this, Theme::font(Theme::FontStyle::caption), status_);
    status_->setObjectName("cluckStatus");
    status_->setWordWrap(true);  // full height within the width given, never cut
    column->addWidget(status_);

    adapter_ = new PublishedAdapter(this);
    if (history_) {
        adapter_->watch(history_, history_->recognitions);
        adapter_->watch(history_, history_->acceptedCount);
        adapter_->watch(history_, history_->audioGapCount);
        adapter_->watch(history_, history_->currentStatus);
    }
    adapter_->changed.subscribe([this] { refresh(); });
    refresh();
}

SoundRecognitionHistoryView::~SoundRecognitionHistoryView() = default;

void SoundRecognitionHistoryView::setThresholds(float confidenceThreshold, float powerThreshold, bool isEnabled) {
    confidenceThreshold_ = confidenceThreshold;
    powerThreshold_ = powerThreshold;
    isEnabled_ = isEnabled;
    refresh();
}

void SoundRecognitionHistoryView::refresh() {
    const std::vector<CluckRecognition> recognitions = history_ ? *history_->recognitions : std::vector<CluckRecognition>{};
    const std::int64_t accepted = history_ ? *history_->acceptedCount : 0;
    const std::int64_t gaps = history_ ? *history_->audioGapCount : 0;
    count_->setText(qs(fmt::format("{} total {}", sound_.isContinuous() ? "Starts" : "Accepted", accepted)));
    count_->setAccessibleName(count_->text());
    clear_->setEnabled(!recognitions.empty());
    plot_->setInputs(recognitions, confidenceThreshold_, powerThreshold_, isEnabled_);

    const bool showsGaps = sound_.isContinuous() && gaps >= 1;
    gaps_->setText(showsGaps ? qs(fmt::format("Audio gaps: {}. Missing audio clears the cue; a held sound must end "
                                                 "before its action can fire again.",
                                                 gaps))
                             : QString());
    gaps_->setVisible(showsGaps);

    const bool showsStatus = isEnabled_ && showsActionStatus_;
    if (showsStatus) {
        const std::optional<SoundActionStatus> current = history_ ? *history_->currentStatus : std::nullopt;
        status_->setStatus(current, "No " + sound_.plotPlural() + " detected yet");
    }
    status_->setVisible(showsStatus);
}

SoundRecognitionHistoryView* SoundRecognitionHistoryView::forPop(const std::shared_ptr<BurlixController>& controller,
                                                                 QWidget* parent) {
    const RoviroSound& pop = RoviroSound::pop;
    controller->roviroSoundHistory(pop);  // enters the pop's history on first display
    const std::shared_ptr<CluckHistory> history = controller->roviroSoundHistories.at(pop);
    const std::weak_ptr<BurlixController> weak = controller;
    Callbacks callbacks;
    callbacks.onClear = [weak] {
        if (const auto owner = weak.lock()) owner->clearRoviroSoundHistory(RoviroSound::pop, owner->currentUptime());
    };
    callbacks.onSetThresholds = [weak](float confidence, float power) {
        const auto owner = weak.lock();
        if (!owner) return;
        owner->nativeRoviroSettings.set(
            RecognitionPlotModel::popSettingsFromPlot(*owner->nativeRoviroSettings, confidence, power));
    };
    auto* view = new SoundRecognitionHistoryView(history, pop, false, std::move(callbacks), parent);
    const auto follow = [view, weak] {
        const auto owner = weak.lock();
        if (!owner) return;
        const RoviroRecognizerSettings& settings = *owner->nativeRoviroSettings;
        view->setThresholds(settings.popProbabilityThreshold, settings.popPowerThreshold,
                            owner->isRecognizing(RoviroSound::pop));
    };
    // What `isRecognizing(pop)` and the pop's minimums are made of.
    auto* controllerAdapter = new PublishedAdapter(view);
    controllerAdapter->watch(controller, controller->nativeRoviroSettings);
    controllerAdapter->watch(controller, controller->isRoviroEnabled);
    controllerAdapter->watch(controller, controller->roviroModel);
    controllerAdapter->watch(controller, controller->roviroSoundPausedForTuning);
    controllerAdapter->changed.subscribe(follow);
    follow();
    return view;
}

}  // namespace burlix
