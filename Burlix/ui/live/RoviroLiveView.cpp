#include "Burlix/ui/live/RoviroLiveView.h"

#include "Burlix/controller/BurlixController.h"
#include "BurlixCore/sound/RoviroModelChoice.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "Burlix/ui/PublishedAdapter.h"
#include "Burlix/ui/Theme.h"
#include "Burlix/ui/live/RoviroLiveStrip.h"
#include "Burlix/ui/live/RoviroPowerMeter.h"
#include "Burlix/ui/QtText.h"

namespace burlix {
namespace {

// Room for the longest lane name ("Speech · model") at its smallest font: nothing is cut that fits.
constexpr int labelColumnWidth = 124;
constexpr int readoutColumnWidth = 40;
constexpr int columnGap = 8;
constexpr int panelMargin = 10;


void setTextColour(QWidget& widget, Theme::TextTier tier) {
    QPalette palette = widget.palette();
    // From the application's palette: the widget's own already carries a tier's opacity.
    palette.setColor(QPalette::WindowText, Theme::text(tier, QApplication::palette()));
    widget.setPalette(palette);
}

Theme::TextTier tierOf(LiveViewModel::Tier tier) {
    switch (tier) {
        case LiveViewModel::Tier::primary: return Theme::TextTier::primary;
        case LiveViewModel::Tier::secondary: return Theme::TextTier::secondary;
        case LiveViewModel::Tier::tertiary: return Theme::TextTier::tertiary;
        case LiveViewModel::Tier::quaternary: return Theme::TextTier::quaternary;
    }
    return Theme::TextTier::primary;
}

const char* activityValue(LiveViewModel::Activity activity) {
    switch (activity) {
        case LiveViewModel::Activity::active: return "true";
        case LiveViewModel::Activity::inactive: return "false";
        case LiveViewModel::Activity::unavailable: return "unavailable";
    }
    return "unavailable";
}

// The lane panel's backdrop: the text colour at 4 % in a rounded rectangle.
class TimelinePanel final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = palette().color(QPalette::WindowText);
        fill.setAlphaF(0.04f);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(QRectF(rect()), 8, 8);
    }
};

// What the marks mean: a swatch and a label per mark.
class Legend final : public QWidget {
public:
    explicit Legend(QWidget* parent = nullptr) : QWidget(parent) {
        setObjectName("liveLegend");
        setFont(Theme::font(Theme::FontStyle::caption2));
        const QString help =
            "Lanes show each sound's peak model confidence. Markers appear only for sounds that are turned on. "
            "Speech \u00B7 model is the Roviro model's own speech label (active at 50%); Speech \u00B7 Silero is "
            "Quennivar's detector, which the Speech blocker uses.";
        setToolTip(help);
        setAccessibleDescription(help);
        setMinimumHeight(QFontMetrics(font()).height() + 2);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QPalette& colours = palette();
        const QFontMetricsF metrics(font());
        const double middle = height() / 2.0;
        const QColor labelColour = Theme::text(Theme::TextTier::secondary, colours);
        double x = 0;
        auto label = [&](const QString& text) {
            x += 4;
            painter.setPen(labelColour);
            painter.drawText(QPointF(x, middle + metrics.ascent() / 2 - 1), text);
            x += metrics.horizontalAdvance(text) + 14;
        };
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::colour(Theme::Colour::green, colours));
        painter.drawRoundedRect(QRectF(x, middle - 5, 10, 10), 1.5, 1.5);
        x += 10;
        label("Above threshold");

        QColor threshold = Theme::colour(Theme::Colour::orange, colours);
        threshold.setAlphaF(0.45f);
        QPen dashed(threshold, 1);
        dashed.setDashPattern({2, 2});
        painter.setPen(dashed);
        painter.drawLine(QPointF(x, middle), QPointF(x + 12, middle));
        x += 12;
        label("Threshold");

        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::colour(Theme::Colour::green, colours));
        painter.drawEllipse(QRectF(x, middle - 4, 8, 8));
        x += 8;
        label("Recognized");

        const QColor blocked = Theme::colour(Theme::Colour::orange, colours);
        painter.setPen(QPen(blocked, 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(QPointF(x + 4.5, middle), 4, 4);
        painter.drawLine(QPointF(x + 1.7, middle + 2.8), QPointF(x + 7.3, middle - 2.8));
        x += 9;
        label("Blocked");
    }
};

}  // namespace

// One lane's name with its activity dot; one accessibility element "<name> active".
class RoviroLiveView::LaneLabel final : public QWidget {
public:
    explicit LaneLabel(QWidget* parent) : QWidget(parent) {
        setFont(Theme::font(Theme::FontStyle::callout));
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    }

    void set(const LiveViewModel::Row& row) {
        if (built_ && row.name == name_ && row.activity == activity_ && row.help == help_) return;
        const bool renamed = !built_ || row.key != key_;
        built_ = true;
        name_ = row.name;
        key_ = row.key;
        help_ = row.help;
        activity_ = row.activity;
        shadow_ = row.lane.kind == RoviroLiveLane::Kind::shadow;
        if (renamed) {
            setObjectName(qs("liveSoundActive_" + row.key));
            setAccessibleName(qs(row.name + " active"));
        }
        setAccessibleDescription(qs(row.help));
        setProperty("accessibleValue", QString(activityValue(row.activity)));
        refreshHelp();
        update();
    }
    LiveViewModel::Activity activity() const { return activity_; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        refreshHelp();
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QPalette& colours = palette();
        const double middle = height() / 2.0;
        QColor dot;
        switch (activity_) {
            case LiveViewModel::Activity::active:
                dot = Theme::colour(shadow_ ? Theme::Colour::purple : Theme::Colour::green, colours);
                break;
            case LiveViewModel::Activity::inactive:
                dot = colours.color(QPalette::WindowText);
                dot.setAlphaF(0.55f * 0.30f);
                break;
            case LiveViewModel::Activity::unavailable:
                dot = colours.color(QPalette::WindowText);
                dot.setAlphaF(0.55f * 0.15f);
                break;
        }
        painter.setPen(Qt::NoPen);
        painter.setBrush(dot);
        painter.drawEllipse(QRectF(0, middle - 3.5, 7, 7));

        double x = nameLeft;
        const QFont shadowFont = shadowWordFont();
        const QFont nameFont = fittedNameFont();
        const QFontMetricsF nameMetrics(nameFont);
        const QString shown = nameMetrics.elidedText(qs(name_), Qt::ElideRight, nameRoom());
        painter.setFont(nameFont);
        painter.setPen(Theme::text(activity_ == LiveViewModel::Activity::active ? Theme::TextTier::primary
                                                                                : Theme::TextTier::secondary,
                                   colours));
        painter.drawText(QPointF(x, middle + (nameMetrics.ascent() - nameMetrics.descent()) / 2), shown);
        if (shadow_) {
            x += nameMetrics.horizontalAdvance(shown) + 6;
            const QFontMetricsF shadowMetrics(shadowFont);
            painter.setFont(shadowFont);
            painter.setPen(Theme::text(Theme::TextTier::secondary, colours));
            painter.drawText(QPointF(x, middle + (shadowMetrics.ascent() - shadowMetrics.descent()) / 2), QStringLiteral("shadow"));
        }
    }

private:
    static constexpr double nameLeft = 7 + 6;  // the dot and its gap

    QFont shadowWordFont() const {
        QFont shadowFont = font();
        shadowFont.setPointSizeF(8);
        return shadowFont;
    }
    double nameRoom() const {
        const double shadowWidth = shadow_ ? QFontMetricsF(shadowWordFont()).horizontalAdvance(QStringLiteral("shadow")) + 6 : 0;
        return std::max(width() - nameLeft - shadowWidth, 0.0);
    }
    // The name's font: shrunk to 75 % of its size at most to fit; past that the name is elided.
    // A font scaled in proportion is not always as much narrower (its glyphs are fitted to whole
    // pixels), so the size found is measured and stepped down until the name fits.
    QFont fittedNameFont() const {
        QFont nameFont = font();
        const QString name = qs(name_);
        const double natural = QFontMetricsF(nameFont).horizontalAdvance(name);
        const double room = nameRoom();
        if (natural <= room || natural <= 0) return nameFont;
        const double smallest = nameFont.pointSizeF() * 0.75;
        double size = nameFont.pointSizeF() * std::max(0.75, room / natural);
        nameFont.setPointSizeF(size);
        while (size > smallest && QFontMetricsF(nameFont).horizontalAdvance(name) > room) {
            size = std::max(smallest, size - 0.25);
            nameFont.setPointSizeF(size);
        }
        return nameFont;
    }
    // The help, led by the whole name when the lane shows it cut.
    void refreshHelp() {
        const QString name = qs(name_);
        const bool cut = QFontMetricsF(fittedNameFont()).horizontalAdvance(name) > nameRoom() + 0.5;
        const QString help = qs(help_);
        setToolTip(cut ? (help.isEmpty() ? name : name + "\n" + help) : help);
    }

    bool built_ = false;
    std::string name_;
    std::string key_;
    std::string help_;
    LiveViewModel::Activity activity_ = LiveViewModel::Activity::unavailable;
    bool shadow_ = false;
};

// The lanes' scroll area; tells the page when its height changes.
class RoviroLiveView::LaneScroll final : public QScrollArea {
public:
    explicit LaneScroll(std::function<void()> resized, QWidget* parent)
        : QScrollArea(parent), resized_(std::move(resized)) {}

protected:
    void resizeEvent(QResizeEvent* event) override {
        QScrollArea::resizeEvent(event);
        resized_();
    }

private:
    std::function<void()> resized_;
};

RoviroLiveView::RoviroLiveView(const std::shared_ptr<BurlixController>& controller, QWidget* parent)
    : RoviroLiveView(controller, Options(), parent) {}

RoviroLiveView::RoviroLiveView(const std::shared_ptr<BurlixController>& controller, Options options, QWidget* parent)
    : QWidget(parent), controller_(controller), options_(std::move(options)) {
    setObjectName("roviroLiveView");
    if (!options_.now) {
        options_.now = [weak = controller_] {
            const auto alive = weak.lock();
            return alive ? alive->currentUptime() : 0.0;
        };
    }

    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(16, 16, 16, 16);
    page->setSpacing(12);

    toggles_ = new WarehouseQuickToggles(options_.toggles, this);
    page->addWidget(toggles_);

    // Header: subtitle over headline, then the power meter.
    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    subtitle_ = new QLabel(this);
    subtitle_->setObjectName("liveSubtitle");
    subtitle_->setFont(Theme::font(Theme::FontStyle::caption));
    setTextColour(*subtitle_, Theme::TextTier::secondary);
    headline_ = new QLabel(this);
    headline_->setObjectName("liveModelWinner");
    headline_->setTextFormat(Qt::PlainText);
    QFont headlineFont = Theme::font(Theme::FontStyle::title2);
    headlineFont.setWeight(QFont::DemiBold);
    headline_->setFont(headlineFont);
    headline_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    titles->addWidget(subtitle_);
    titles->addWidget(headline_);
    header->addLayout(titles, 1);
    header->addSpacing(8);
    meter_ = new RoviroPowerMeter(this);
    header->addWidget(meter_, 0, Qt::AlignBottom);
    page->addLayout(header);

    // The lane panel: names, strip and readouts side by side in a scroll area, the time axis right
    // under it. The page takes the column's height: in a short window every lane keeps its least
    // height and the lanes scroll; in a tall one they grow to their greatest and the panel ends
    // with them.
    auto* panel = new TimelinePanel(this);
    panel->setObjectName("liveTimeline");
    auto* panelColumn = new QVBoxLayout(panel);
    panelColumn->setContentsMargins(panelMargin, panelMargin, panelMargin, panelMargin);
    panelColumn->setSpacing(2);
    panelColumn->setSizeConstraint(QLayout::SetMinAndMaxSize);
    laneScroll_ = new LaneScroll([this] { layoutLanes(); }, panel);
    laneScroll_->setObjectName("liveLaneArea");
    laneScroll_->setFrameShape(QFrame::NoFrame);
    laneScroll_->setWidgetResizable(true);
    laneScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    laneScroll_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    laneScroll_->viewport()->setAutoFillBackground(false);
    laneContent_ = new QWidget;
    laneContent_->setAutoFillBackground(false);
    auto* laneRow = new QHBoxLayout(laneContent_);
    laneRow->setContentsMargins(0, 0, 0, 0);
    laneRow->setSpacing(columnGap);
    labelColumn_ = new QWidget(laneContent_);
    labelColumn_->setFixedWidth(labelColumnWidth);
    auto* labels = new QVBoxLayout(labelColumn_);
    labels->setContentsMargins(0, 0, 0, 0);
    labels->setSpacing(0);
    labels->setAlignment(Qt::AlignTop);
    strip_ = new RoviroLiveStrip(laneContent_);
    readoutColumn_ = new QWidget(laneContent_);
    readoutColumn_->setFixedWidth(readoutColumnWidth);
    auto* readouts = new QVBoxLayout(readoutColumn_);
    readouts->setContentsMargins(0, 0, 0, 0);
    readouts->setSpacing(0);
    readouts->setAlignment(Qt::AlignTop);
    laneRow->addWidget(labelColumn_);
    laneRow->addWidget(strip_, 1);
    laneRow->addWidget(readoutColumn_);
    laneScroll_->setWidget(laneContent_);
    // The lanes at their least width beside the scroll bar: where they scroll, the readouts stayed
    // under the bar, cut.
    laneScroll_->setMinimumWidth(laneRow->minimumSize().width() + laneScroll_->verticalScrollBar()->sizeHint().width());
    panelColumn->addWidget(laneScroll_, 1);

    auto* axis = new QHBoxLayout;
    axis->setSpacing(0);
    axis->addSpacing(labelColumnWidth + columnGap);
    windowLabel_ = new QLabel(panel);
    auto* nowLabel = new QLabel("now", panel);
    for (QLabel* label : {windowLabel_, nowLabel}) {
        label->setFont(Theme::font(Theme::FontStyle::caption2));
        setTextColour(*label, Theme::TextTier::tertiary);
        // One line tall: grown, the axis floated in the middle of an empty panel under the lanes.
        label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    axis->addWidget(windowLabel_);
    axis->addStretch(1);
    axis->addWidget(nowLabel);
    axis->addSpacing(readoutColumnWidth + columnGap);
    panelColumn->addLayout(axis);
    page->addWidget(panel, 1);

    page->addWidget(new Legend(this));
    page->addStretch(0);

    timer_ = new QTimer(this);
    timer_->setInterval(redrawMilliseconds);
    connect(timer_, &QTimer::timeout, this, [this] { refresh(); });

    adapter_ = new PublishedAdapter(this);
    if (controller) {
        RoviroLiveState& state = controller->liveSounds;
        adapter_->watch(controller, state.frame);
        adapter_->watch(controller, state.shadowRows);
        adapter_->watch(controller, state.shadowFrame);
        adapter_->watch(controller, state.speechActive);
        adapter_->watch(controller, state.changed);
        adapter_->watch(controller, controller->roviroModel);
    }
    adapter_->changed.subscribe([this] {
        // The live model may have changed: its sounds are looked up again, once, not every tick.
        modelSounds_.reset();
        if (shown_) refresh();
    });
    refresh();
}

RoviroLiveView::~RoviroLiveView() = default;

void RoviroLiveView::setShown(bool shown) {
    if (shown == shown_) return;
    shown_ = shown;
    toggles_->setShown(shown);
    if (shown_) {
        refresh();
    } else {
        updateTimer();
    }
}

void RoviroLiveView::setSounds(std::optional<std::vector<RoviroSound>> sounds) {
    sounds_ = std::move(sounds);
    refresh();
}

bool RoviroLiveView::isTicking() const { return timer_->isActive(); }

const std::vector<RoviroSound>& RoviroLiveView::currentSounds(const BurlixController& controller) {
    if (sounds_) return *sounds_;
    if (!modelSounds_) {
        std::vector<RoviroSound> result = ModelChoice::sounds(*controller.roviroModel);
        for (const RoviroSound& compound : controller.modelCompoundSounds) {
            if (std::find(result.begin(), result.end(), compound) == result.end()) result.push_back(compound);
        }
        modelSounds_ = std::move(result);
    }
    return *modelSounds_;
}

void RoviroLiveView::refresh() {
    const auto controller = controller_.lock();
    if (!controller) {
        strip_->setContent({}, {}, 0, 1);
        model_ = {};
        updateTimer();
        return;
    }
    const double now = options_.now();
    const QString point = QLocale().decimalPoint();
    model_ = LiveViewModel::of(controller->liveSounds, currentSounds(*controller), now, point.toStdString());

    if (!built_ || subtitle_->text() != qs(model_.subtitle)) subtitle_->setText(qs(model_.subtitle));
    if (!built_ || headline_->text() != qs(model_.headline)) headline_->setText(qs(model_.headline));
    if (!built_ || model_.recent != wasRecent_) {
        setTextColour(*headline_, model_.recent ? Theme::TextTier::primary : Theme::TextTier::secondary);
        wasRecent_ = model_.recent;
    }
    meter_->setVisible(model_.meterPower.has_value());
    if (model_.meterPower) meter_->setPower(*model_.meterPower);
    if (!built_) windowLabel_->setText(qs(model_.windowLabel));

    std::vector<RoviroLiveLane> lanes;
    std::vector<QString> captions;
    lanes.reserve(model_.rows.size());
    for (const LiveViewModel::Row& row : model_.rows) {
        lanes.push_back(row.lane);
        captions.push_back(qs(row.caption));
    }
    if (!built_ || lanes != lanes_) rebuildLanes(lanes);
    built_ = true;
    for (std::size_t index = 0; index < model_.rows.size(); ++index) {
        const LiveViewModel::Row& row = model_.rows[index];
        labels_[index]->set(row);
        QLabel* readout = readouts_[index];
        const QString text = qs(row.readout.text);
        if (readout->text() != text) readout->setText(text);
        const QString help = qs(row.readout.help);
        if (readout->toolTip() != help) readout->setToolTip(help);
        if (readout->property("tier").toInt() != int(row.readout.tier)) {
            readout->setProperty("tier", int(row.readout.tier));
            setTextColour(*readout, tierOf(row.readout.tier));
        }
    }
    strip_->setContent(std::shared_ptr<const RoviroLiveState>(controller, &controller->liveSounds), std::move(lanes),
                       now, model_.stripOpacity, std::move(captions));
    updateTimer();
}

void RoviroLiveView::rebuildLanes(const std::vector<RoviroLiveLane>& lanes) {
    for (LaneLabel* label : labels_) delete label;
    for (QLabel* readout : readouts_) delete readout;
    labels_.clear();
    readouts_.clear();
    lanes_ = lanes;
    const QFont readoutFont = Theme::monospacedDigits(Theme::font(Theme::FontStyle::caption));
    for (std::size_t index = 0; index < lanes.size(); ++index) {
        auto* label = new LaneLabel(labelColumn_);
        labelColumn_->layout()->addWidget(label);
        labels_.push_back(label);
        auto* readout = new QLabel(readoutColumn_);
        readout->setObjectName(qs("liveSoundReadout_" + model_.rows[index].key));
        readout->setTextFormat(Qt::PlainText);
        readout->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        readout->setFont(readoutFont);
        readout->setProperty("tier", -1);
        readoutColumn_->layout()->addWidget(readout);
        readouts_.push_back(readout);
    }
    const LiveViewModel::LaneArea area = LiveViewModel::laneArea(lanes.size());
    laneScroll_->setMinimumHeight(int(area.minimum));
    laneScroll_->setMaximumHeight(int(area.maximum));
    layoutLanes();
}

void RoviroLiveView::layoutLanes() {
    const std::size_t count = lanes_.size();
    laneHeight_ = int(LiveViewModel::laneHeight(count, laneScroll_->viewport()->height()));
    for (LaneLabel* label : labels_) label->setFixedHeight(laneHeight_);
    for (QLabel* readout : readouts_) readout->setFixedHeight(laneHeight_);
    // Every lane the same whole number of points: the names and readouts line up with the strip's
    // bands.
    laneContent_->setFixedHeight(int(count) * laneHeight_);
}

void RoviroLiveView::updateTimer() {
    const bool wanted = shown_ && model_.ticking && !controller_.expired();
    if (wanted && !timer_->isActive()) timer_->start();
    if (!wanted && timer_->isActive()) timer_->stop();
}

}  // namespace burlix
