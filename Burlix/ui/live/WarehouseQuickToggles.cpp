#include "Burlix/ui/live/WarehouseQuickToggles.h"

#include "BurlixCore/clips/CaptureLayout.h"
#include "Platform/UserDefaults.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QToolButton>

#include "Burlix/ui/Theme.h"

namespace burlix {
namespace {

constexpr const char* noneToday = "None today";

QString countText(const HarvestCount& count) { return QString::number(qlonglong(count.today)); }

// A toggle that looks pressed while on: on, it is filled with the selection colour and its text
// drawn in the colour made to be read on it; off, it is a plain outlined button. Border and padding
// are the same either way, so pressing one never moves the strip.
QString toggleStyle(const QPalette& palette) {
    const QColor on = palette.color(QPalette::Highlight);
    return QString("QToolButton { border: 1px solid %1; border-radius: 4px; padding: 2px 8px; background: %2; color: %3; }"
                   "QToolButton:hover { border-color: %4; }"
                   "QToolButton:checked { background: %4; border-color: %4; color: %5; }")
        .arg(Theme::text(Theme::TextTier::tertiary, palette).name(QColor::HexArgb),
             palette.color(QPalette::Button).name(QColor::HexArgb), palette.color(QPalette::ButtonText).name(QColor::HexArgb),
             on.name(QColor::HexArgb), palette.color(QPalette::HighlightedText).name(QColor::HexArgb));
}

}  // namespace

WarehouseQuickToggles::WarehouseQuickToggles(QWidget* parent) : WarehouseQuickToggles(Options(), parent) {}

WarehouseQuickToggles::WarehouseQuickToggles(Options options, QWidget* parent)
    : QWidget(parent),
      options_(std::move(options)),
      defaults_(options_.defaults != nullptr ? *options_.defaults : UserDefaults::standard()) {
    setObjectName("warehouseQuickToggles");
    if (options_.clipsFolder.empty()) options_.clipsFolder = CaptureLayout::defaultClipsRoot();
    if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
    if (!options_.creationDate) options_.creationDate = Harvest::fileCreationDate;
    counting_ = options_.counting;
    if (!counting_) {
        ownQueue_ = std::make_unique<SerialQueue>("warehouse counts");
        counting_ = ownQueue_->executor();
    }

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    auto makeToggle = [&](ClipHarvest kind, const char* title, const char* help) {
        auto* toggle = new QToolButton(this);
        toggle->setObjectName(QString("warehouseToggle_") + QString::fromUtf8(rawValue(kind).data()));
        toggle->setText(title);
        toggle->setAccessibleName(title);
        toggle->setToolTip(help);
        toggle->setCheckable(true);
        toggle->setToolButtonStyle(Qt::ToolButtonTextOnly);
        toggle->setFont(Theme::font(Theme::FontStyle::caption));
        toggle->setStyleSheet(toggleStyle(toggle->palette()));
        connect(toggle, &QToolButton::toggled, this, [this, kind](bool on) { toggled(kind, on); });
        row->addWidget(toggle, 0, Qt::AlignVCenter);
        return toggle;
    };
    auto makeCount = [&](ClipHarvest kind) {
        auto* label = new QLabel(this);
        label->setObjectName(QString("warehouseCount_") + QString::fromUtf8(rawValue(kind).data()));
        label->setTextFormat(Qt::PlainText);
        label->setFont(Theme::monospacedDigits(Theme::font(Theme::FontStyle::caption)));
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, Theme::text(Theme::TextTier::secondary, palette));
        label->setPalette(palette);
        row->addWidget(label, 0, Qt::AlignVCenter);
        return label;
    };
    // What pressing each does, and where what it keeps goes; pressed (filled) means on.
    loud_ = makeToggle(ClipHarvest::background, "Record loud sounds",
                       "Warehouse: keep loud sounds near a command (Settings \u25B8 Clips \u25B8 Background). Loud "
                       "windows go to ~/Documents/Roviro Warehouse/<day>/Background, outside the clip folder. "
                       "Filled while on; press to switch.");
    loudCount_ = makeCount(ClipHarvest::background);
    speech_ = makeToggle(ClipHarvest::speech, "Record speech",
                         "Warehouse: keep windows the model calls speech, minus what the sound classifier also "
                         "hears as speech. They go to ~/Documents/Roviro Warehouse/<day>/Speech Samples. Filled "
                         "while on; press to switch.");
    speechCount_ = makeCount(ClipHarvest::speech);
    row->addStretch(1);
    readToggles();
    showCounts();
}

WarehouseQuickToggles::~WarehouseQuickToggles() {
    setShown(false);
    // The own queue goes with the strip: a pass under way finishes first, queued ones never run.
    ownQueue_.reset();
}

QToolButton* WarehouseQuickToggles::toggle(ClipHarvest kind) const {
    return kind == ClipHarvest::speech ? speech_ : loud_;
}

QLabel* WarehouseQuickToggles::countLabel(ClipHarvest kind) const {
    return kind == ClipHarvest::speech ? speechCount_ : loudCount_;
}

void WarehouseQuickToggles::setShown(bool shown) {
    if (shown == shown_) return;
    shown_ = shown;
    // Whatever is still under way or waiting belongs to the old generation and will be dropped;
    // the waiting wake-up is also withdrawn, where the main actor is still there to ask.
    ++generation_;
    if (nextPass_ != 0 && MainActor::isCurrent()) MainActor::executor()->cancel(nextPass_);
    nextPass_ = 0;
    counts_.clear();
    showCounts();
    if (shown_) {
        readToggles();
        startPass();
    }
}

void WarehouseQuickToggles::readToggles() {
    for (ClipHarvest kind : allCases<ClipHarvest>()) {
        QToolButton* button = toggle(kind);
        const QSignalBlocker quiet(button);
        button->setChecked(defaults_.boolean(Harvest::enabledKey(kind)).value_or(false));
    }
}

void WarehouseQuickToggles::toggled(ClipHarvest kind, bool on) {
    (void)defaults_.set(Harvest::enabledKey(kind), on);
    // The recogniser and the clip pipeline read the harvest settings from the cache: reload it
    // now rather than at the next count.
    Harvest::reload(defaults_);
}

void WarehouseQuickToggles::startPass() {
    const std::uint64_t generation = generation_;
    QPointer<WarehouseQuickToggles> self(this);
    counting_->post([self, generation, clips = options_.clipsFolder, now = options_.now,
                     creationDate = options_.creationDate]() mutable {
        std::map<ClipHarvest, HarvestCount> counts;
        const Clock::Date at = now();
        for (ClipHarvest kind : allCases<ClipHarvest>()) counts[kind] = Harvest::count(kind, clips, at, creationDate);
        MainActor::async([self = std::move(self), generation, counts = std::move(counts)]() mutable {
            // The strip may be gone, or hidden and shown again since: such a result is dropped.
            if (self.isNull() || self->generation_ != generation) return;
            self->apply(std::move(counts));
        });
    });
}

void WarehouseQuickToggles::apply(std::map<ClipHarvest, HarvestCount> counts) {
    counts_ = std::move(counts);
    showCounts();
    readToggles();
    const std::uint64_t generation = generation_;
    QPointer<WarehouseQuickToggles> self(this);
    nextPass_ = MainActor::asyncAfter(refreshSeconds, [self, generation] {
        if (self.isNull() || self->generation_ != generation) return;
        self->nextPass_ = 0;
        self->startPass();
    });
}

void WarehouseQuickToggles::showCounts() {
    for (ClipHarvest kind : allCases<ClipHarvest>()) {
        const auto found = counts_.find(kind);
        const HarvestCount count = found != counts_.end() ? found->second : HarvestCount{};
        QLabel* label = countLabel(kind);
        label->setText(countText(count));
        const std::optional<std::string> summary = count.summary();
        const QString help = summary ? QString::fromStdString(*summary) : QString(noneToday);
        label->setToolTip(help);
        label->setAccessibleDescription(help);
    }
}

}  // namespace burlix
