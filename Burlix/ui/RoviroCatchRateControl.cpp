#include "Burlix/ui/RoviroCatchRateControl.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/printf.h>

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include "Burlix/ui/BurlixRow.h"
#include "Burlix/ui/DoubleSlider.h"
#include "Burlix/ui/FlowLayout.h"
#include "Burlix/ui/Theme.h"

namespace burlix {

namespace {

constexpr const char* setByHelp =
    "Catch rate: the cutoff follows the model, re-derived from each model's calibration when it changes. "
    "Fixed cutoff: the cutoff stays put across models.";

QLabel* plainLabel(QWidget* parent = nullptr) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

void setTextColor(QLabel& label, const QColor& color) {
    QPalette palette = label.palette();
    palette.setColor(QPalette::WindowText, color);
    label.setPalette(palette);
}

QColor secondaryColor(const QWidget& widget) { return widget.palette().color(QPalette::PlaceholderText); }

// Plain text: the application's tip filter shows it broken into lines of a readable width (as
// rich text Qt laid a long help out in one line across the screen).
void setHelp(QWidget& widget, const std::string& help) {
    widget.setToolTip(QString::fromStdString(help));
    widget.setAccessibleDescription(QString::fromStdString(help));
}

// The kinds of sound a calibration counts false triggers on, in plain words, by the names of its
// sets: the groups the calibrating tool plays, in the order a user meets them. A name outside
// them is one of "other sounds".
struct SoundGroup {
    const char* words;
    std::vector<std::string_view> sets;
};
const std::vector<SoundGroup>& soundGroups() {
    static const std::vector<SoundGroup> groups{
        {"speech", {"speech"}},
        {"typing", {"keyboard"}},
        {"mouse clicks", {"mouse"}},
        {"knocks", {"knock"}},
        {"drums", {"drums"}},
        {"music", {"music", "harmonica"}},
        {"alert sounds", {"bell", "bell2", "notification", "effect"}},
        {"mouth noises", {"breath", "cough", "gulp", "blowing_air_through_lips", "f_blowing_through_teeth", "zzh",
                          "shush", "hiss", "hum", "horse_call", "rolling-rs", "guttural"}},
    };
    return groups;
}
constexpr std::string_view roomNoisePrefix = "bed alone (";  // a noise bed played with nothing over it

std::vector<std::string> kindsHeard(const std::vector<std::string>& sets) {
    const auto& groups = soundGroups();
    // groups…, room noise, other sounds
    std::vector<bool> present(groups.size() + 2, false);
    for (const std::string& set : sets) {
        std::size_t found = groups.size() + 1;
        if (set.starts_with(roomNoisePrefix)) found = groups.size();
        for (std::size_t index = 0; index < groups.size(); ++index) {
            if (std::ranges::find(groups[index].sets, set) != groups[index].sets.end()) found = index;
        }
        present[found] = true;
    }
    std::vector<std::string> kinds;
    for (std::size_t index = 0; index < groups.size(); ++index) {
        if (present[index]) kinds.emplace_back(groups[index].words);
    }
    if (present[groups.size()]) kinds.emplace_back("room noise alone");
    // Named only beside kinds it can be told from.
    if (present[groups.size() + 1] && !kinds.empty()) kinds.emplace_back("other sounds");
    return kinds;
}

std::string listed(const std::vector<std::string>& words) {
    std::string text;
    for (std::size_t index = 0; index < words.size(); ++index) {
        if (index > 0) text += index + 1 == words.size() ? " and " : ", ";
        text += words[index];
    }
    return text;
}

// Where the figures come from, for the helps: the test recordings and how long the other sounds
// played.
std::string measurementText(const RoviroCalibration& calibration, const RoviroSound& sound) {
    const auto curve = calibration.sounds.find(sound.rawValue());
    const std::int64_t testCount = curve != calibration.sounds.end() ? curve->second.testCount : 0;
    return "measured for this model on " + std::to_string(testCount) + " held-out recordings and " +
           RoviroCatchRateControl::durationText(calibration.hours) + " of held-out other sounds";
}

}  // namespace

std::string RoviroCatchRateControl::durationText(double hours) {
    const double minutes = hours * 60;
    if (!std::isfinite(minutes) || minutes < 0) return "an unknown time";
    if (minutes < 120) return fmt::format("{} min", std::max<long long>(1, std::llround(minutes)));
    return fmt::sprintf("%.1f h", hours);
}

std::string RoviroCatchRateControl::heardOnText(const RoviroCalibration& calibration) {
    const std::vector<std::string> kinds = kindsHeard(calibration.sets);
    return "on " + durationText(calibration.hours) + " of " + (kinds.empty() ? std::string("other sounds") : listed(kinds));
}

std::string RoviroCatchRateControl::countedOnHelp(const RoviroCalibration& calibration) {
    const std::vector<std::string> kinds = kindsHeard(calibration.sets);
    const std::size_t count = calibration.sets.size();
    std::string help = "Counted on " + durationText(calibration.hours) +
                       " of other held-out sounds, played through the recogniser one after another";
    if (!kinds.empty()) {
        help += ": " + listed(kinds) + " (" + std::to_string(count) + (count == 1 ? " kind" : " kinds") + " in all)";
    }
    return help + ". The rate is per hour of that mix, not of a day's ordinary sound.";
}

RoviroCatchRateControl::RoviroCatchRateControl(std::shared_ptr<CatchRatePort> port, RoviroSound sound, QWidget* parent)
    : QWidget(parent), port_(std::move(port)), sound_(std::move(sound)) {
    auto* rows = new QVBoxLayout(this);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(8);

    // 1. The mode: two segments, the one in force checked.
    picker_ = new QWidget;
    picker_->setObjectName(QString::fromStdString("catchRateMode." + sound_.rawValue()));
    picker_->setAccessibleName("Set by");
    auto* segments = new QHBoxLayout(picker_);
    segments->setContentsMargins(0, 0, 0, 0);
    segments->setSpacing(0);
    auto* group = new QButtonGroup(picker_);
    group->setExclusive(true);
    const auto segment = [&](const char* title) {
        auto* button = new QToolButton;
        button->setText(title);
        button->setAccessibleName(title);
        button->setCheckable(true);
        button->setAutoRaise(false);
        segments->addWidget(button);
        group->addButton(button);
        return button;
    };
    catchRateButton_ = segment("Catch rate");
    fixedCutoffButton_ = segment("Fixed cutoff");
    connect(catchRateButton_, &QAbstractButton::clicked, this, [this] { choose(true); });
    connect(fixedCutoffButton_, &QAbstractButton::clicked, this, [this] { choose(false); });
    auto* setBy = new BurlixRow("Set by", setByHelp, picker_);
    setBy->addStretch();
    rows->addWidget(setBy);

    // 2. The catch rate: slider, percentage, "%".
    slider_ = new DoubleSlider;
    slider_->setObjectName(QString::fromStdString("catchRate." + sound_.rawValue()));
    slider_->setAccessibleName("Catch rate");
    slider_->moved = [this](double recall) {
        port_->setCatchRate(rounded(recall), sound_);
        refresh();
    };
    percent_ = plainLabel();
    percent_->setObjectName(QString::fromStdString("catchRatePercent." + sound_.rawValue()));
    percent_->setFixedWidth(64);
    percent_->setAlignment(Qt::AlignTrailing | Qt::AlignVCenter);
    auto* unit = plainLabel();
    unit->setText("%");
    unit->setFixedWidth(30);
    setTextColor(*unit, secondaryColor(*unit));
    catchRateRow_ = new BurlixRow("Catch rate", "", slider_);
    catchRateRow_->addContent(percent_);
    catchRateRow_->addContent(unit);
    rows->addWidget(catchRateRow_);

    // 3. The caption: what the cutoff in force catches, and its false triggers.
    caption_ = new QWidget;
    caption_->setObjectName(QString::fromStdString("catchRateCaption." + sound_.rawValue()));
    auto* lines = new QVBoxLayout(caption_);
    lines->setContentsMargins(160, 0, 0, 0);
    lines->setSpacing(2);
    // The point and its false triggers side by side while they fit; in a narrow page the false
    // triggers go under the point ("fixed 0.97935 → ≈ 69.6% catch" from a click on the plot
    // made the page scroll sideways).
    auto* line = new FlowLayout(nullptr, 6, 2);
    lines->addLayout(line);
    // The caption font, as every caption of the window: two points under the page's own font it
    // was about 8 pixels tall, too small to read.
    const QFont captionFont = Theme::font(Theme::FontStyle::caption);
    point_ = plainLabel();
    point_->setObjectName(QString::fromStdString("catchRatePoint." + sound_.rawValue()));
    auto* falseTriggers = new QWidget;
    auto* falseTriggersLine = new QHBoxLayout(falseTriggers);
    falseTriggersLine->setContentsMargins(0, 0, 0, 0);
    falseTriggersLine->setSpacing(6);
    auto* dot = plainLabel();
    dot->setText("\u00B7");
    falseRate_ = plainLabel();
    falseRate_->setObjectName(QString::fromStdString("catchRateFalseRate." + sound_.rawValue()));
    for (QLabel* label : {point_, dot, falseRate_}) label->setFont(captionFont);
    falseTriggersLine->addWidget(dot);
    falseTriggersLine->addWidget(falseRate_);
    line->addWidget(point_);
    line->addWidget(falseTriggers);
    setTextColor(*point_, secondaryColor(*point_));
    setTextColor(*dot, secondaryColor(*dot));
    // What the false triggers were counted on, under them: the figure is true of that mix of
    // sounds, and read alone it was taken for a rate of ordinary use.
    heardOn_ = plainLabel();
    heardOn_->setObjectName(QString::fromStdString("catchRateHeardOn." + sound_.rawValue()));
    heardOn_->setFont(captionFont);
    heardOn_->setWordWrap(true);
    setTextColor(*heardOn_, secondaryColor(*heardOn_));
    lines->addWidget(heardOn_);
    rows->addWidget(caption_);

    subscription_ = port_->observe([this] { refresh(); });
    refresh();
}

void RoviroCatchRateControl::refresh() {
    const auto calibration = port_->calibration();
    const auto points = calibration ? calibration->points(sound_.rawValue()) : std::vector<RoviroCalibration::Point>{};
    shown_ = points.size() >= 2;
    if (!shown_) {
        hide();
        return;
    }
    // Shown only within a parent: a control of its own is not made a window here.
    if (isHidden() && parentWidget() != nullptr) show();

    const std::optional<float> catchRate = port_->catchRate(sound_);
    const float cutoff = port_->cutoff(sound_);
    std::optional<RoviroCalibration::Point> current;
    if (catchRate) current = calibration->point(sound_.rawValue(), *catchRate);
    if (!current) current = calibration->pointForCutoff(sound_.rawValue(), cutoff);
    const std::string measurement = measurementText(*calibration, sound_);

    {
        const QSignalBlocker catchRateBlocker(catchRateButton_);
        const QSignalBlocker fixedBlocker(fixedCutoffButton_);
        catchRateButton_->setChecked(catchRate.has_value());
        fixedCutoffButton_->setChecked(!catchRate.has_value());
    }

    catchRateRow_->setVisible(catchRate.has_value());
    if (catchRate) {
        {
            const QSignalBlocker blocker(slider_);
            slider_->setRange(points.front().recall, points.back().recall);
            slider_->setDoubleValue(*catchRate);
        }
        percent_->setText(QString::fromStdString(fmt::sprintf("%.1f", static_cast<double>(*catchRate) * 100)));
        const QString title = QString::fromStdString(sound_.title()).toLower();
        catchRateRow_->setHelp("Share of real " + title.toStdString() + "s caught, " + measurement + ". " +
                               "Between measured points the cutoff and false triggers are estimated.");
    }

    caption_->setVisible(current.has_value());
    if (current) {
        const char* mark = current->measured ? "" : "\u2248 ";
        const std::string text =
            catchRate ? fmt::sprintf("%.1f%% catch \u2192 %scutoff %s", static_cast<double>(current->recall) * 100, mark,
                                     fmt::sprintf("%.5g", static_cast<double>(current->cutoff)))
                      : fmt::sprintf("fixed %s \u2192 %s%.1f%% catch", fmt::sprintf("%.5g", static_cast<double>(cutoff)),
                                     mark, static_cast<double>(current->recall) * 100);
        point_->setText(QString::fromStdString(text));
        setHelp(*point_, std::string(current->measured ? "Measured at this cutoff, "
                                                       : "Estimated between the measured cutoffs around it, ") +
                             measurement + ".");
        falseRate_->setText(QString::fromStdString(fmt::sprintf("%.1f false/h", static_cast<double>(current->falsePerHour))));
        setTextColor(*falseRate_, falseRateColor(current->falsePerHour));
        const std::string countedOn = countedOnHelp(*calibration);
        setHelp(*falseRate_, falseRateHelp(current->falsePerHour) + "\n" + countedOn);
        heardOn_->setText(QString::fromStdString(heardOnText(*calibration)));
        setHelp(*heardOn_, countedOn);
    }
}

void RoviroCatchRateControl::choose(bool catchRate) {
    if (catchRate == port_->catchRate(sound_).has_value()) {
        refresh();
        return;
    }
    if (!catchRate) {
        port_->setCatchRate(std::nullopt, sound_);
        refresh();
        return;
    }
    const auto calibration = port_->calibration();
    const auto points = calibration ? calibration->points(sound_.rawValue()) : std::vector<RoviroCalibration::Point>{};
    if (points.size() < 2) return;
    // Without a catch rate, the current point is the one of the cutoff in force.
    const auto current = calibration->pointForCutoff(sound_.rawValue(), port_->cutoff(sound_));
    const double lower = points.front().recall;
    const double upper = points.back().recall;
    const double wanted = current ? static_cast<double>(rounded(current->recall)) : upper;
    port_->setCatchRate(static_cast<float>(std::clamp(wanted, lower, upper)), sound_);
    refresh();
}

float RoviroCatchRateControl::rounded(double recall) {
    return static_cast<float>(std::round(recall * 1000) / 1000);  // std::round: halves away from zero
}

QColor RoviroCatchRateControl::falseRateColor(float perHour) {
    if (perHour < 1) return QColor(52, 199, 89);   // green
    if (perHour < 6) return QColor(255, 204, 0);   // yellow
    if (perHour < 30) return QColor(255, 149, 0);  // orange
    return QColor(255, 59, 48);                    // red
}

std::string RoviroCatchRateControl::falseRateHelp(float perHour) {
    const double perMinute = static_cast<double>(perHour) / 60;
    const char* format = perMinute >= 1     ? "\u2248 %.1f false/min"
                         : perMinute >= 0.1 ? "\u2248 %.2f false/min"
                                            : "\u2248 %.3f false/min";
    return fmt::sprintf(format, perMinute) + " \u00B7 green under 1/h, yellow under 6/h, orange under 30/h, red above";
}

}  // namespace burlix
