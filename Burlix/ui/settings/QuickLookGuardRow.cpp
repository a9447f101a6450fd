#include "Burlix/ui/settings/QuickLookGuardRow.h"

#include <cmath>

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "Burlix/settings/SettingsRowModels.h"
#include "Burlix/ui/BurlixSlider.h"
#include "Burlix/ui/DoubleSlider.h"
#include "Burlix/ui/Theme.h"
#include "Burlix/ui/settings/CheckList.h"
#include "Burlix/ui/settings/SettingsEnvironment.h"
#include "Burlix/ui/PrefRow.h"
#include "Platform/UserDefaults.h"

namespace burlix {

namespace {
}  // namespace

QuickLookGuardRow::QuickLookGuardRow(const SettingsEnvironment& environment, QWidget* parent)
    : RowContent(parent), environment_(environment) {
    setObjectName("speakerEchoes");
    enabled_ = new QCheckBox("Ignore sounds played through speakers");
    enabled_->setObjectName("ignoreQuickLookPlayback");
    enabled_->setAccessibleName(enabled_->text());
    enabled_->setToolTip(
        "Match microphone detections against system audio on these outputs. Other sounds still count. Cooperative "
        "holds mute recognition; when system audio cannot be compared, recognition is muted while the file manager's "
        "previewer plays.");
    connect(enabled_, &QCheckBox::toggled, this, [this](bool on) {
        (void)environment_.defaults->set(SpeakerEchoes::enabledKey, on);
        environment_.playbackGuardChanged();
        refresh();
    });
    append(enabled_);

    outputs_ = new CheckList("quickLookGuardOutput_", [this](const std::string& id, bool on) {
        for (const PlaybackOutputs::Device& device : environment_.outputs()) {
            if (device.id == id) environment_.setOutputChoice(on, device);
        }
    });
    outputs_->setContentsMargins(PrefRow::choiceIndent, 0, 0, 0);
    append(outputs_);

    sliders_ = new QWidget;
    // One line per number; a grid, so that the three sliders start at one edge.
    auto* lines = new QGridLayout(sliders_);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setVerticalSpacing(2);
    lines->setColumnStretch(3, 1);
    append(sliders_);
    confidence_ = addSlider("Reference confidence", "outputEchoConfidence",
                            "Minimum same-label confidence in the digital reference. Default 0.60 tolerates differences "
                            "between clean playback and the room recording.",
                            0.05, 1.0, 0.05, SpeakerEchoes::confidenceKey, confidenceText_);
    window_ = addSlider("Echo window", "outputEchoWindowSeconds",
                        "Matching tolerance around the microphone timestamp minus measured device output latency. "
                        "Default ±150 ms.",
                        0, 0.5, 0.01, SpeakerEchoes::windowKey, windowText_);
    maximumHold_ = addSlider("Maximum wait", "outputEchoMaximumHoldSeconds",
                             "Maximum time a microphone detection waits for reference inference. Default 100 ms; no wait "
                             "when selected outputs are idle.",
                             0, 0.1, 0.005, SpeakerEchoes::maximumHoldKey, maximumHoldText_);
    refresh();
}

DoubleSlider* QuickLookGuardRow::addSlider(const std::string& label, const std::string& name, const std::string& help,
                                           double lower, double upper, double step, std::string_view key,
                                           QLabel*& valueText) {
    auto* lines = static_cast<QGridLayout*>(sliders_->layout());
    const int row = lines->rowCount() == 1 && lines->count() == 0 ? 0 : lines->rowCount();
    auto* title = new QLabel(QString::fromStdString(label));
    title->setToolTip(QString::fromStdString(help));
    auto* slider = new DoubleSlider;
    slider->setObjectName(QString::fromStdString(name));
    slider->setAccessibleName(title->text());
    slider->setFixedWidth(sliderWidth);
    slider->setRange(lower, upper);
    valueText = new QLabel;
    valueText->setObjectName(QString::fromStdString(name + "Text"));
    valueText->setFont(Theme::monospacedDigits(valueText->font()));
    slider->setToolTip(title->toolTip());
    valueText->setToolTip(title->toolTip());
    lines->addWidget(title, row, 0);
    lines->addWidget(slider, row, 1);
    lines->addWidget(valueText, row, 2);
    slider->moved = [this, key = std::string(key), lower, upper, step](double value) {
        (void)environment_.defaults->set(key, BurlixSlider::snapped(value, {lower, upper}, step));
        environment_.playbackGuardChanged();
        refresh();
    };
    return slider;
}

void QuickLookGuardRow::refresh() {
    const SpeakerEchoes::Settings settings = SpeakerEchoes::read(*environment_.defaults);
    {
        const QSignalBlocker quiet(enabled_);
        enabled_->setChecked(settings.enabled);
    }
    outputs_->setVisible(settings.enabled);
    sliders_->setVisible(settings.enabled);
    if (!settings.enabled) return;

    const std::map<std::string, bool> choices = PlaybackOutputs::choices(*environment_.defaults);
    std::vector<CheckList::Entry> entries;
    // By the sound server's own description, as the microphone picker names inputs: the list is
    // shown on this computer only, and the descriptions of a sound chip's outputs would all read
    // "Output" under the rule for names that leave it.
    for (const PlaybackOutputs::Device& device : environment_.outputs()) {
        entries.push_back({device.id, device.name.empty() ? "Output" : device.name, {},
                           PlaybackOutputs::isGuarded(device, choices)});
    }
    outputs_->setEntries(entries);

    // A number that is not finite leaves the thumb where it is; its text says "—".
    for (auto [slider, value] : {std::pair{confidence_, settings.confidence}, std::pair{window_, settings.window},
                                 std::pair{maximumHold_, settings.maximumHold}}) {
        if (std::isfinite(value)) slider->setDoubleValue(value);
    }
    confidenceText_->setText(QString::fromStdString(SpeakerEchoes::confidenceText(settings.confidence)));
    windowText_->setText(QString::fromStdString(SpeakerEchoes::windowText(settings.window)));
    maximumHoldText_->setText(QString::fromStdString(SpeakerEchoes::maximumHoldText(settings.maximumHold)));
}

}  // namespace burlix
