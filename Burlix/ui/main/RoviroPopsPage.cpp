#include "Burlix/ui/main/RoviroPopsPage.h"

#include "Burlix/ui/FlowLayout.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>
#include <vector>

#include <QCheckBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/controller/CatchRatePort.h"
#include "Burlix/controller/CursorCueTarget.h"
#include "Burlix/ui/BurlixRow.h"
#include "Burlix/ui/BurlixSection.h"
#include "Burlix/ui/BurlixSlider.h"
#include "Burlix/ui/ElidedLabel.h"
#include "Burlix/ui/PublishedAdapter.h"
#include "Burlix/ui/RoviroPopControls.h"
#include "Burlix/ui/Theme.h"
#include "Burlix/ui/QtText.h"
#include "Burlix/views/PopPageText.h"
#include "Platform/UserDefaults.h"

namespace burlix {

namespace {

namespace Text = PopPageText;


// Caption font in the secondary text tier: the badge, status lines, counters and slot lines.
void makeSecondaryCaption(QLabel& label) {
    label.setFont(Theme::font(Theme::FontStyle::caption));
    QPalette palette = label.palette();
    palette.setColor(QPalette::WindowText, Theme::text(Theme::TextTier::secondary, palette));
    label.setPalette(palette);
}

QLabel* namedCaptionLabel(const std::string& objectName) {
    auto* label = new QLabel;
    label->setObjectName(qs(objectName));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(false);
    makeSecondaryCaption(*label);
    return label;
}

QLabel* elidedCaptionLabel(const std::string& objectName) {
    auto* label = new ElidedLabel;
    label->setObjectName(qs(objectName));
    label->setTextFormat(Qt::PlainText);
    makeSecondaryCaption(*label);
    return label;
}

// A label as wide as its text on one line where the line has room, and wrapped onto more lines
// where it has not: a plain word-wrapped label wraps even a short text to keep a shape it likes.
// Its height is its text's height at the width it is given (height for width), which the page's
// boxes and the scroll area holding the page lay out by.
class WrappedLabel final : public QLabel {
public:
    WrappedLabel() {
        setWordWrap(true);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    QSize sizeHint() const override {
        // The text's advance rounded up, and a point more: a line exactly as wide may still wrap.
        const QMargins margins = contentsMargins();
        const int width = int(std::ceil(QFontMetricsF(font()).horizontalAdvance(text()))) + 1 + margins.left() +
                          margins.right() + 2 * margin();
        return {width, heightForWidth(width)};
    }
    // One line's height: the lines it wraps onto come from its height for its width. The height
    // of its text wrapped at the least width would be claimed by the page's first layout, before
    // the label has a width, and hand the rows below room they lose a moment later.
    QSize minimumSizeHint() const override {
        return {fontMetrics().averageCharWidth() * 12, sizeHint().height()};
    }
    // Shows `text` and lays the page out for it at once, from the outside in. Left to the event
    // loop, a new height climbs one enclosing widget per turn, and each turn is painted with the
    // rows below squeezed into the page's old height (the plot's axis title over its legend); laid
    // out from the inside out at once, they are still squeezed for a moment, and may be painted so.
    void setWrappedText(const QString& shown) {
        if (text() == shown) return;
        setText(shown);
        if (!isVisible()) return;
        // The enclosing widgets, inner first, up to the scroll area holding the page or the window:
        // each is told its sizes changed, so that every height for width asked next is new.
        std::vector<QWidget*> enclosing;
        QScrollArea* area = nullptr;
        for (QWidget* widget = parentWidget(); widget != nullptr; widget = widget->parentWidget()) {
            area = qobject_cast<QScrollArea*>(widget);
            if (area != nullptr) break;
            widget->updateGeometry();
            enclosing.push_back(widget);
            if (widget->isWindow()) break;
        }
        // The scroll area fits its page to the page's new height for its width first; then each
        // enclosing widget lays its children out within its new size.
        if (area != nullptr) {
            QEvent request(QEvent::LayoutRequest);
            QCoreApplication::sendEvent(area, &request);
        }
        for (auto widget = enclosing.rbegin(); widget != enclosing.rend(); ++widget) {
            if (QLayout* layout = (*widget)->layout()) layout->activate();
        }
    }
};

// A checkbox whose label is kept for accessibility only (its row's title names it).
QCheckBox* unlabelledCheckBox(std::string_view accessibleName, const char* objectName) {
    auto* box = new QCheckBox;
    box->setObjectName(objectName);
    box->setAccessibleName(qs(accessibleName));
    return box;
}

QPushButton* smallButton(const char* title, const char* objectName) {
    auto* button = new QPushButton(title);
    button->setObjectName(objectName);
    button->setAccessibleName(title);
    QFont font = button->font();
    font.setPointSizeF(std::max(font.pointSizeF() - 1, 6.0));
    button->setFont(font);
    return button;
}

// A filled circle of 7 × 7 points: the listening badge's dot.
class Dot final : public QWidget {
public:
    Dot() { setFixedSize(7, 7); }
    void setColour(const QColor& colour) {
        if (colour == colour_) return;
        colour_ = colour;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour_);
        painter.drawEllipse(rect());
    }

private:
    QColor colour_;
};

QIcon dotIcon(const QColor& colour) {
    QPixmap pixmap(14, 14);  // drawn at twice the size for sharp edges on dense screens
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawEllipse(QRectF(0, 0, 14, 14));
    return QIcon(pixmap);
}

// A stepper: its label ("after 6 pops") and a pair of buttons, each disabled at its bound.
class Stepper final : public QWidget {
public:
    Stepper(const char* identifier, std::function<void(int direction)> step) : step_(std::move(step)) {
        setObjectName(identifier);
        auto* line = new QHBoxLayout(this);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(4);
        label_ = new QLabel;
        label_->setTextFormat(Qt::PlainText);
        line->addWidget(label_);
        down_ = button("\u2212", std::string(identifier) + "Decrement", -1);
        up_ = button("+", std::string(identifier) + "Increment", +1);
        line->addWidget(down_);
        line->addWidget(up_);
    }

    void show(const std::string& text, const std::string& accessibleName, bool canStepDown, bool canStepUp) {
        label_->setText(qs(text));
        setAccessibleName(qs(accessibleName));
        down_->setEnabled(canStepDown);
        up_->setEnabled(canStepUp);
    }

private:
    QToolButton* button(const char* symbol, const std::string& name, int direction) {
        auto* button = new QToolButton;
        button->setText(symbol);
        button->setObjectName(qs(name));
        button->setAccessibleName(direction < 0 ? "Decrement" : "Increment");
        button->setAutoRaise(false);
        connect(button, &QToolButton::clicked, this, [this, direction] { step_(direction); });
        return button;
    }

    std::function<void(int)> step_;
    QLabel* label_ = nullptr;
    QToolButton* down_ = nullptr;
    QToolButton* up_ = nullptr;
};

constexpr int tripCountLowest = 2, tripCountHighest = 30;
constexpr double windowShortest = 1, windowLongest = 30;

void setChecked(QCheckBox& box, bool checked) {
    const QSignalBlocker blocker(box);
    box.setChecked(checked);
}

void setLabelText(QLabel& label, const QString& text) {
    if (label.text() != text) label.setText(text);
}

}  // namespace

// --- slots ---

RoviroPopsPage::Slot::Slot(const std::string& objectName, const std::string& waitingText, QWidget* parent)
    : QWidget(parent) {
    setObjectName(qs(objectName));
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    waiting_ = namedCaptionLabel(objectName + "Waiting");
    waiting_->setText(qs(waitingText));
    layout_->addWidget(waiting_);
}

void RoviroPopsPage::Slot::fill(QWidget* view) {
    if (view == nullptr) return;
    delete waiting_;
    waiting_ = nullptr;
    delete view_;
    view_ = view;
    layout_->addWidget(view_);
}

// --- building ---

RoviroPopsPage::RoviroPopsPage(const std::shared_ptr<BurlixController>& controller, UserDefaults& defaults,
                               QWidget* parent)
    : QWidget(parent), controller_(controller), defaults_(defaults) {
    setObjectName("roviroPopsPage");
    // The page's one lasting mark: the pop's plot history exists from the first build on, so
    // that later builds and the controller find the same object.
    controller->roviroSoundHistory(RoviroSound::pop);

    auto* blocks = new QVBoxLayout(this);
    blocks->setContentsMargins(20, 20, 20, 20);
    blocks->setSpacing(blockSpacing);
    blocks->setAlignment(Qt::AlignTop);
    blocks->addWidget(buildRoviroPop());
    recognitionPlot_ = new Slot("recognitionPlotSlot", Text::notBuiltText("The pop's recognition plot"));
    blocks->addWidget(recognitionPlot_);
    blocks->addWidget(buildGuards());
    blocks->addWidget(buildCursorCue());
    blocks->addWidget(buildKorvath());
    blocks->addWidget(buildFooter());
    blocks->addStretch(1);

    adapter_ = new PublishedAdapter(this);
    BurlixController& c = *controller;
    adapter_->watch(controller, c.isListening);
    adapter_->watch(controller, c.isRoviroEnabled);
    adapter_->watch(controller, c.nativeRoviroStatus);
    adapter_->watch(controller, c.nativeRoviroConfidence);
    adapter_->watch(controller, c.isPopRunawayStopped);
    adapter_->watch(controller, c.roviroSoundPausedForTuning);
    adapter_->watch(controller, c.roviroModel);
    adapter_->watch(controller, c.guardStatus().text);
    adapter_->watch(controller, c.roviroGuardSettings);
    adapter_->watch(controller, c.runawaySettings);
    adapter_->watch(controller, c.cursorCueStyles);
    adapter_->watch(controller, c.visualizationSettings);
    adapter_->watch(controller, c.isEnabled);
    adapter_->watch(controller, c.settings);
    adapter_->watch(controller, c.status);
    adapter_->watch(controller, c.detectionCount);
    adapter_->watch(controller, c.savedCount);
    adapter_->changed.subscribe([this] { refresh(); });

    setKorvathExpanded(defaults_.boolean(korvathExpandedKey).value_or(false));
    refresh();
}

RoviroPopsPage::~RoviroPopsPage() = default;

QWidget* RoviroPopsPage::buildRoviroPop() {
    // The listening badge: a dot and "Listening" or "Off".
    listeningBadge_ = new QWidget;
    listeningBadge_->setObjectName("listeningBadge");
    auto* badge = new QHBoxLayout(listeningBadge_);
    badge->setContentsMargins(0, 0, 0, 0);
    badge->setSpacing(6);
    listeningDot_ = new Dot;
    badge->addWidget(listeningDot_, 0, Qt::AlignVCenter);
    listeningText_ = namedCaptionLabel("listeningBadgeText");
    badge->addWidget(listeningText_, 0, Qt::AlignVCenter);

    auto* section = new BurlixSection("Roviro pop", listeningBadge_);
    section->setObjectName("roviroPopSection");

    // The enable line: the switch, and under it on a line of its own the status with the confidence
    // while the pop is recognised. Beside the switch the status was cut at the window's opening
    // width; on its own line it wraps where even that is too narrow, and reads whole.
    auto* enableLine = new QWidget;
    auto* lines = new QVBoxLayout(enableLine);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(4);
    roviroEnabled_ = unlabelledCheckBox(Text::enableLabel, "roviroPopEnabled");
    connect(roviroEnabled_, &QCheckBox::toggled, this, [this](bool on) {
        if (const auto controller = controller_.lock()) controller->setRoviroEnabled(on);
        refresh();
    });
    lines->addWidget(roviroEnabled_, 0, Qt::AlignLeading);
    statusLine_ = new QWidget;
    statusLine_->setObjectName("roviroPopStatusLine");
    auto* status = new QHBoxLayout(statusLine_);
    status->setContentsMargins(0, 0, 0, 0);
    status->setSpacing(6);
    status_ = new WrappedLabel;
    status_->setObjectName("roviroPopStatus");
    status_->setTextFormat(Qt::PlainText);
    makeSecondaryCaption(*status_);
    separator_ = namedCaptionLabel("roviroConfidenceSeparator");
    separator_->setText("\u00b7");
    confidence_ = namedCaptionLabel("roviroConfidence");
    confidence_->setFont(Theme::monospacedDigits(confidence_->font()));
    // The confidence comes and goes and changes as pops are heard: its room is kept, as wide as
    // "100%", so that the status beside it never wraps differently and the rows below never move.
    confidence_->setMinimumWidth(confidence_->fontMetrics().horizontalAdvance("100%"));
    for (QLabel* kept : {separator_, confidence_}) {
        QSizePolicy policy = kept->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        kept->setSizePolicy(policy);
    }
    status->addWidget(status_, 0, Qt::AlignTop);
    status->addWidget(separator_, 0, Qt::AlignTop);
    status->addWidget(confidence_, 0, Qt::AlignTop);
    status->addStretch(1);
    lines->addWidget(statusLine_);
    auto* enabledRow = new BurlixRow("Enabled", std::string(Text::enabledHelp), enableLine);
    enabledRow->setObjectName("roviroPopHeader");
    section->addContent(enabledRow);

    if (const auto controller = controller_.lock()) {
        popControls_ = new RoviroPopControls(std::make_shared<ControllerCatchRatePort>(controller));
        section->addContent(popControls_);
    }

    soundSequence_ = new Slot("popSoundSequenceSlot", Text::notBuiltText("Counting calls"));
    auto* calls = new BurlixRow("Calls to trigger", "", soundSequence_);
    calls->addStretch();
    section->addContent(calls);
    return section;
}

QWidget* RoviroPopsPage::buildGuards() {
    auto* section = new BurlixSection("Guards");
    section->setObjectName("guardsSection");

    // One line where the window is wide enough; wrapped rather than cut off where it is not.
    auto* toggles = new QWidget;
    auto* line = new FlowLayout(toggles, 12, 6);
    for (std::size_t index = 0; index < Text::guardToggles.size(); ++index) {
        const Text::GuardToggle& toggle = Text::guardToggles[index];
        auto* box = new QCheckBox(qs(toggle.label));
        box->setObjectName(qs(toggle.identifier));
        box->setAccessibleName(qs(toggle.label));
        box->setToolTip(qs(toggle.tooltip));
        connect(box, &QCheckBox::toggled, this, [this, index](bool on) {
            const auto controller = controller_.lock();
            if (!controller) return;
            RoviroGuardSettings guards = *controller->roviroGuardSettings;
            bool* fields[] = {&guards.typing, &guards.speech, &guards.meeting, &guards.korvath};
            *fields[index] = on;
            controller->roviroGuardSettings.set(guards);
        });
        guards_[index] = box;
        line->addWidget(box);
    }
    section->addContent(new BurlixRow("Pause pops while", std::string(Text::guardsHelp), toggles));

    // The runaway stop reads like "after 6 pops within 5 s"; each step writes the whole record.
    const auto stepRunaway = [this](const std::function<void(PopRunawaySettings&)>& edit) {
        const auto controller = controller_.lock();
        if (!controller) return;
        // Stepping starts from what the stop really uses (a window that is not finite counts as 5 s).
        PopRunawaySettings runaway = controller->runawaySettings->clamped();
        edit(runaway);
        controller->runawaySettings.set(runaway);
    };
    auto* steppers = new QWidget;
    auto* pair = new QHBoxLayout(steppers);
    pair->setContentsMargins(0, 0, 0, 0);
    pair->setSpacing(12);
    tripCount_ = new Stepper("popRunawayTripCount", [stepRunaway](int direction) {
        stepRunaway([direction](PopRunawaySettings& runaway) {
            runaway.tripCount = std::clamp<std::int64_t>(runaway.tripCount + direction, tripCountLowest, tripCountHighest);
        });
    });
    window_ = new Stepper("popRunawayWindowDuration", [stepRunaway](int direction) {
        stepRunaway([direction](PopRunawaySettings& runaway) {
            runaway.windowDuration = std::clamp(runaway.windowDuration + direction, windowShortest, windowLongest);
        });
    });
    pair->addWidget(tripCount_);
    pair->addWidget(window_);
    pair->addStretch(1);
    section->addContent(new BurlixRow("Runaway stop", std::string(Text::runawayHelp), steppers));
    return section;
}

QWidget* RoviroPopsPage::buildCursorCue() {
    auto* reset = smallButton("Reset", "popCueReset");
    reset->setToolTip(qs(Text::cueResetHelp));
    cueReset_ = reset;
    connect(reset, &QPushButton::clicked, this, [this] {
        // Also while the sliders are hidden: the stored ripple starts over.
        if (const auto controller = controller_.lock()) controller->visualizationSettings.set(PopVisualizationSettings{});
    });
    cueSection_ = new BurlixSection("Cursor cue", reset);
    cueSection_->setObjectName("cursorCueSection");

    cuePicker_ = new Slot("popCursorStyleSlot", Text::notBuiltText("The cursor cue picker"));
    auto* style = new BurlixRow("Style", "", cuePicker_);
    style->addStretch();
    cueSection_->addContent(style);

    using Field = double PopVisualizationSettings::*;
    const std::array<Field, 3> fields{&PopVisualizationSettings::size, &PopVisualizationSettings::duration,
                                      &PopVisualizationSettings::intensity};
    for (std::size_t index = 0; index < ripple_.size(); ++index) {
        const Text::SliderSpec& spec = Text::rippleSliders[index];
        const Field field = fields[index];
        const bool percent = index > 0;  // duration and intensity are factors shown as percent
        BurlixSlider::Options options;
        options.title = std::string(spec.title);
        options.help = std::string(spec.help);
        options.range = {spec.lower, spec.upper};
        options.step = spec.step;
        options.unit = std::string(spec.unit);
        options.identifier = std::string(spec.identifier);
        ripple_[index] = new BurlixSlider(
            options, {[this, field, percent] {
                          const auto controller = controller_.lock();
                          if (!controller) return 0.0;
                          const double stored = (*controller->visualizationSettings).*field;
                          return percent ? Text::percentShown(stored) : stored;
                      },
                      [this, field, percent](double shown) {
                          const auto controller = controller_.lock();
                          if (!controller) return;
                          PopVisualizationSettings ripple = *controller->visualizationSettings;
                          ripple.*field = percent ? Text::factorStored(shown) : shown;
                          controller->visualizationSettings.set(ripple);
                      }});
        cueSection_->addContent(ripple_[index]);
    }

    auto* buttons = new QWidget;
    auto* line = new QHBoxLayout(buttons);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    struct Preview {
        const char* title;
        NamedColour colour;
        PopEventSource source;
        const char* objectName;
    };
    const std::array<Preview, 3> previews{{{"Korvath", NamedColour::cyan, PopEventSource::native, "popPreviewKorvath"},
                                           {"Roviro", NamedColour::green, PopEventSource::roviro, "popPreviewRoviro"},
                                           {"Talon", NamedColour::red, PopEventSource::talon, "popPreviewTalon"}}};
    for (std::size_t index = 0; index < previews.size(); ++index) {
        const Preview& preview = previews[index];
        // The style puts no room between an icon and the text; a space stands for the 6 points.
        auto* button = new QPushButton(dotIcon(Theme::colour(preview.colour, palette())), QString(" ") + preview.title);
        button->setObjectName(preview.objectName);
        button->setAccessibleName(preview.title);
        button->setIconSize(QSize(7, 7));
        const PopEventSource source = preview.source;
        connect(button, &QPushButton::clicked, this, [this, source] { showPopVisualization(source); });
        previews_[index] = button;
        line->addWidget(button);
    }
    line->addStretch(1);
    previewRow_ = new BurlixRow("Preview", "", buttons);
    previewRow_->setObjectName("popPreviewRow");
    cueSection_->addContent(previewRow_);
    return cueSection_;
}

QWidget* RoviroPopsPage::buildKorvath() {
    auto* group = new QWidget;
    group->setObjectName("korvathSection");
    auto* stack = new QVBoxLayout(group);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(6);

    // The disclosure label: the arrow, "Korvath recognizer" and "on" or "off", 8 points apart.
    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    disclosure_ = new QToolButton;
    disclosure_->setObjectName("korvathDisclosure");
    disclosure_->setAccessibleName("Korvath recognizer");
    disclosure_->setCheckable(true);
    disclosure_->setAutoRaise(true);
    disclosure_->setArrowType(Qt::RightArrow);
    connect(disclosure_, &QToolButton::toggled, this, [this](bool open) {
        setKorvathExpanded(open);
        (void)defaults_.set(korvathExpandedKey, open);
    });
    header->addWidget(disclosure_, 0, Qt::AlignVCenter);
    auto* title = new QLabel("Korvath recognizer");
    title->setTextFormat(Qt::PlainText);
    title->setFont(Theme::font(Theme::FontStyle::headline));
    header->addWidget(title, 0, Qt::AlignVCenter);
    korvathOnOff_ = namedCaptionLabel("korvathSwitchText");
    header->addWidget(korvathOnOff_, 0, Qt::AlignVCenter);
    header->addStretch(1);
    stack->addLayout(header);

    korvathContent_ = new QWidget;
    korvathContent_->setObjectName("korvathContent");
    auto* content = new QVBoxLayout(korvathContent_);
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(8);

    korvathEnabled_ = unlabelledCheckBox(Text::korvathEnableLabel, "korvathEnabled");
    connect(korvathEnabled_, &QCheckBox::toggled, this, [this](bool on) {
        if (const auto controller = controller_.lock()) controller->setEnabled(on);
        // Switching on without the permission to click is refused: show what really holds.
        refresh();
    });
    auto* enabled = new BurlixRow("Enabled", std::string(Text::korvathEnabledHelp), korvathEnabled_);
    enabled->addStretch();
    content->addWidget(enabled);

    // Each slider reads its field as shown and writes the whole record with that field replaced.
    using Read = std::function<double(const PopDetectorSettings&)>;
    using Write = std::function<void(PopDetectorSettings&, double)>;
    const std::array<std::pair<Read, Write>, 8> fields{{
        {[](const PopDetectorSettings& s) { return static_cast<double>(s.sensitivity); },
         [](PopDetectorSettings& s, double v) { s.sensitivity = static_cast<float>(v); }},
        {[](const PopDetectorSettings& s) { return Text::millisecondsShown(s.cooldownSeconds); },
         [](PopDetectorSettings& s, double v) { s.cooldownSeconds = Text::secondsStored(v); }},
        {[](const PopDetectorSettings& s) { return s.lowCutoffHz; },
         [](PopDetectorSettings& s, double v) { s.lowCutoffHz = v; }},
        {[](const PopDetectorSettings& s) { return s.humFilterHz; },
         [](PopDetectorSettings& s, double v) { s.humFilterHz = v; }},
        {[](const PopDetectorSettings& s) { return static_cast<double>(s.silenceFloorDBFS); },
         [](PopDetectorSettings& s, double v) { s.silenceFloorDBFS = static_cast<float>(v); }},
        {[](const PopDetectorSettings& s) { return static_cast<double>(s.roviroVetoThreshold); },
         [](PopDetectorSettings& s, double v) { s.roviroVetoThreshold = static_cast<float>(v); }},
        {[](const PopDetectorSettings& s) { return static_cast<double>(s.maxShiftDown); },
         [](PopDetectorSettings& s, double v) { s.maxShiftDown = Text::shiftBins(v); }},
        {[](const PopDetectorSettings& s) { return static_cast<double>(s.maxShiftUp); },
         [](PopDetectorSettings& s, double v) { s.maxShiftUp = Text::shiftBins(v); }},
    }};
    for (std::size_t index = 0; index < korvath_.size(); ++index) {
        const Text::SliderSpec& spec = Text::korvathSliders[index];
        BurlixSlider::Options options;
        options.title = std::string(spec.title);
        options.help = std::string(spec.help);
        options.range = {spec.lower, spec.upper};
        options.step = spec.step;
        options.unit = std::string(spec.unit);
        options.identifier = std::string(spec.identifier);
        const Read read = fields[index].first;
        const Write write = fields[index].second;
        korvath_[index] = new BurlixSlider(options, {[this, read] {
                                                         const auto controller = controller_.lock();
                                                         return controller ? read(*controller->settings) : 0.0;
                                                     },
                                                     [this, write](double shown) {
                                                         const auto controller = controller_.lock();
                                                         if (!controller) return;
                                                         PopDetectorSettings tuning = *controller->settings;
                                                         write(tuning, shown);
                                                         controller->settings.set(tuning);
                                                     }});
        content->addWidget(korvath_[index]);
    }

    auto* statusLine = new QWidget;
    auto* status = new QHBoxLayout(statusLine);
    status->setContentsMargins(0, 0, 0, 0);
    korvathStatus_ = elidedCaptionLabel("korvathStatus");
    status->addWidget(korvathStatus_, 1, Qt::AlignVCenter);
    auto* reset = smallButton("Reset", "korvathReset");
    reset->setToolTip(qs(Text::korvathResetHelp));
    connect(reset, &QPushButton::clicked, this, [this] {
        if (const auto controller = controller_.lock()) controller->settings.set(PopDetectorSettings::defaults());
    });
    korvathReset_ = reset;
    status->addWidget(reset, 0, Qt::AlignVCenter);
    content->addWidget(statusLine);

    lastPopPlot_ = new Slot("lastPopPlotSlot", Text::notBuiltText("The plot of the last Korvath pops"));
    content->addWidget(lastPopPlot_);
    stack->addWidget(korvathContent_);
    return group;
}

QWidget* RoviroPopsPage::buildFooter() {
    auto* footer = new QWidget;
    footer->setObjectName("popPageFooter");
    auto* stack = new QVBoxLayout(footer);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(6);
    timing_ = new Slot("recognizerTimingSlot", Text::notBuiltText("The recognizer timing line"));
    stack->addWidget(timing_);

    auto* line = new QHBoxLayout;
    line->setSpacing(14);
    detected_ = namedCaptionLabel("detectedCount");
    saved_ = namedCaptionLabel("savedCount");
    line->addWidget(detected_, 0, Qt::AlignVCenter);
    line->addWidget(saved_, 0, Qt::AlignVCenter);
    line->addStretch(1);
    auto* reveal = smallButton("Show Recordings", "showRecordings");
    connect(reveal, &QPushButton::clicked, this, [this] {
        if (const auto controller = controller_.lock()) controller->revealRecordings();
    });
    showRecordings_ = reveal;
    line->addWidget(reveal, 0, Qt::AlignVCenter);
    stack->addLayout(line);
    return footer;
}

// --- refreshing ---

void RoviroPopsPage::refresh() {
    const auto controller = controller_.lock();
    if (!controller) return;
    ++refreshes_;
    BurlixController& c = *controller;

    // Roviro pop.
    const bool listening = *c.isListening;
    static_cast<Dot*>(listeningDot_)
        ->setColour(listening ? Theme::colour(NamedColour::green, palette())
                              : Theme::text(Theme::TextTier::secondary, palette()));
    setLabelText(*listeningText_, qs(Text::listeningText(listening)));
    setChecked(*roviroEnabled_, *c.isRoviroEnabled);
    static_cast<WrappedLabel*>(status_)->setWrappedText(QString::fromStdString(c.roviroPopStatus()));
    const auto confidence = Text::nativeRoviroConfidenceText(*c.nativeRoviroConfidence, c.isRecognizing(RoviroSound::pop));
    separator_->setVisible(confidence.has_value());
    confidence_->setVisible(confidence.has_value());
    if (confidence) {
        setLabelText(*confidence_, QString::fromStdString(*confidence));
        confidence_->setAccessibleName(QString::fromStdString(Text::confidenceAccessibleName(*confidence)));
    }
    // The guards' state explains the status only while Roviro pops are on.
    const QString guardTip = *c.isRoviroEnabled ? Qt::convertFromPlainText(QString::fromStdString(*c.guardStatus().text),
                                                                           Qt::WhiteSpaceNormal)
                                                : QString();
    if (statusLine_->toolTip() != guardTip) statusLine_->setToolTip(guardTip);

    // Guards and the runaway stop.
    const RoviroGuardSettings& guards = *c.roviroGuardSettings;
    const bool guardValues[] = {guards.typing, guards.speech, guards.meeting, guards.korvath};
    for (std::size_t index = 0; index < guards_.size(); ++index) setChecked(*guards_[index], guardValues[index]);
    const PopRunawaySettings& runaway = *c.runawaySettings;
    static_cast<Stepper*>(tripCount_)
        ->show(Text::tripCountLabel(runaway.tripCount), Text::tripCountAccessibleName(runaway.tripCount),
               runaway.tripCount > tripCountLowest, runaway.tripCount < tripCountHighest);
    // A window that is not finite steps from 5 s, so both ways are open.
    const bool finiteWindow = std::isfinite(runaway.windowDuration);
    static_cast<Stepper*>(window_)
        ->show(Text::windowDurationLabel(runaway.windowDuration), Text::windowDurationAccessibleName(runaway.windowDuration),
               !finiteWindow || runaway.windowDuration > windowShortest,
               !finiteWindow || runaway.windowDuration < windowLongest);

    // Cursor cue: the ripple's rows only while the pop click shows the pop ripple.
    const bool ripple = CursorCueTarget::popClick().chosen(*c.cursorCueStyles) == CursorCueStyle::originalPop;
    for (BurlixSlider* slider : ripple_) {
        slider->setVisible(ripple);
        if (ripple) slider->refresh();
    }
    previewRow_->setVisible(ripple);

    // Korvath.
    setLabelText(*korvathOnOff_, qs(Text::switchText(*c.isEnabled)));
    setChecked(*korvathEnabled_, *c.isEnabled);
    if (korvathContent_->isVisibleTo(this)) {
        for (BurlixSlider* slider : korvath_) slider->refresh();
    }
    setLabelText(*korvathStatus_, QString::fromStdString(*c.status));

    // Footer.
    setLabelText(*detected_, QString::fromStdString(Text::detectedText(*c.detectionCount)));
    setLabelText(*saved_, QString::fromStdString(Text::savedText(*c.savedCount)));
}

void RoviroPopsPage::setKorvathExpanded(bool expanded) {
    {
        const QSignalBlocker blocker(disclosure_);
        disclosure_->setChecked(expanded);
    }
    disclosure_->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
    const bool wasOpen = korvathContent_->isVisibleTo(this);
    korvathContent_->setVisible(expanded);
    // The sliders are refreshed only while seen: an opened group shows today's values.
    if (expanded && !wasOpen) {
        for (BurlixSlider* slider : korvath_) slider->refresh();
    }
}

// --- the window's views and the plot's actions ---

void RoviroPopsPage::setRecognitionPlot(QWidget* plot) { recognitionPlot_->fill(plot); }
void RoviroPopsPage::setLastPopPlot(QWidget* plot) { lastPopPlot_->fill(plot); }
void RoviroPopsPage::setSoundSequenceControls(QWidget* controls) { soundSequence_->fill(controls); }
void RoviroPopsPage::setCursorCuePicker(QWidget* picker) { cuePicker_->fill(picker); }
void RoviroPopsPage::setRecognizerTimingView(QWidget* view) { timing_->fill(view); }

void RoviroPopsPage::showPopVisualization(PopEventSource source) {
    const auto controller = controller_.lock();
    // The ripple at the pointer in the source's look, with neutral dynamics; nothing is drawn
    // where the program has no ripple overlay.
    if (controller && controller->intakeServices) controller->intakeServices->showPopVisualization(source, std::nullopt);
}

}  // namespace burlix
