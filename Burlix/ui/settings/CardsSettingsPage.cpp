#include "Burlix/ui/settings/CardsSettingsPage.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QToolButton>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/review/CatchUpCorner.h"
#include "Burlix/review/CatchUpStack.h"
#include "Burlix/settings/CardsPageModel.h"
#include "Burlix/settings/ControlPrefs.h"
#include "Burlix/settings/SettingsPreferences.h"
#include "Burlix/ui/FlowLayout.h"
#include "Burlix/ui/Theme.h"
#include "Burlix/ui/settings/SettingsEnvironment.h"
#include "Platform/UserDefaults.h"

namespace burlix {

namespace {

QComboBox* picker(const char* accessibleName, const char* name) {
    auto* combo = new QComboBox;
    combo->setObjectName(name);
    combo->setAccessibleName(accessibleName);
    combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    return combo;
}

// Writes a preference through the control socket's row of `key`, so that its effect (a stack
// moved, re-sorted or woken) is the one place it happens.
void writePref(const std::weak_ptr<BurlixController>& controller, const char* key, const json::Value& value) {
    const auto c = controller.lock();
    const ControlPrefs::Pref* pref = ControlPrefs::find(key);
    if (c && pref != nullptr) (void)pref->set(*c, value);
}

}  // namespace

CardsSettingsPage::CardsSettingsPage(std::weak_ptr<BurlixController> controller, const SettingsEnvironment& environment,
                                     QWidget* parent)
    : SettingsPageBase(parent), controller_(std::move(controller)), environment_(environment) {
    setObjectName("cardsPage");
    const auto row = [this](const char* title, std::initializer_list<QWidget*> widgets, bool gated) {
        auto* content = new RowContent;
        for (QWidget* widget : widgets) content->append(widget);
        addRow(title, content);
        if (gated) gated_.push_back(content);
        return content;
    };

    verdictCards_ = checkBox("Show a card for each detection", "verdictCards",
                             "Each detection waits on the catch-up stack in its corner for ✓ / ✕ (and 2× for lone horse "
                             "calls). Labeled clips are saved for training.");
    connect(verdictCards_, &QCheckBox::toggled, this,
            [this](bool on) { writePref(controller_, "verdictCards", on); });
    row("Verdict cards", {verdictCards_}, false);

    popDoubleClicks_ = checkBox("Pops make double clicks", "popDoubleClicks",
                                "A second pop within the system double-click interval of the first (and within a few "
                                "points) is a double click, as with a real mouse. Off: every pop is a single click, and "
                                "pairs that would have doubled are logged to pop-double-clicks.ndjson.");
    connect(popDoubleClicks_, &QCheckBox::toggled, this,
            [this](bool on) { writePref(controller_, "popDoubleClicks", on); });
    row("Pop clicks", {popDoubleClicks_}, false);

    // Pop cards: the picker and, while "When the pointer is still", the stepper, 10 points apart.
    auto* popLine = new QWidget;
    auto* popRow = new QHBoxLayout(popLine);
    popRow->setContentsMargins(0, 0, 0, 0);
    popRow->setSpacing(10);
    popCards_ = picker("Pop cards", "labelPopDetections");
    popCards_->setToolTip(
        "When the pointer is still: a pop gets a card only if the pointer hadn't moved for a few seconds (real pops "
        "nearly always follow a pointer move).");
    for (BurlixController::PopCards cards : BurlixController::allPopCards()) {
        popCards_->addItem(QString::fromStdString(std::string(CardsPageModel::title(cards))));
    }
    connect(popCards_, &QComboBox::activated, this, [this](int index) {
        if (const auto c = controller_.lock()) c->popCards.set(BurlixController::allPopCards()[std::size_t(index)]);
        refresh();
    });
    stepper_ = new QWidget;
    stepper_->setObjectName("popCardStillSeconds");
    auto* steps = new QHBoxLayout(stepper_);
    steps->setContentsMargins(0, 0, 0, 0);
    steps->setSpacing(4);
    stillText_ = new QLabel;
    stillText_->setObjectName("popCardStillSecondsText");
    stillText_->setFont(Theme::monospacedDigits(stillText_->font()));
    down_ = new QToolButton;
    down_->setObjectName("popCardStillSecondsDown");
    down_->setText("−");
    down_->setAccessibleName("Fewer seconds");
    up_ = new QToolButton;
    up_->setObjectName("popCardStillSecondsUp");
    up_->setText("+");
    up_->setAccessibleName("More seconds");
    connect(down_, &QToolButton::clicked, this, [this] { stepStill(-1); });
    connect(up_, &QToolButton::clicked, this, [this] { stepStill(+1); });
    steps->addWidget(stillText_);
    steps->addWidget(down_);
    steps->addWidget(up_);
    popRow->addWidget(popCards_);
    popRow->addWidget(stepper_);
    popRow->addStretch(1);
    row("Pop cards", {popLine}, true);

    soundGrid_ = new QWidget;
    soundGrid_->setObjectName("soundCards");
    soundGrid_->setToolTip("Which sounds get a card for each detection. Shadow-model disagreements always get one.");
    // As many columns of at least 130 points as the row holds: three fixed ones made the page
    // wider than a narrow window with the larger models' sounds.
    auto* soundLayout = new FlowLayout(soundGrid_, 8, 4);
    soundLayout->setLeastColumnWidth(soundColumnWidth);
    row("Sound cards", {soundGrid_}, true);

    addDivider();

    corner_ = picker("Corner", "stackCorner");
    for (CatchUpCorner corner : allCases<CatchUpCorner>()) corner_->addItem(QString::fromStdString(std::string(title(corner))));
    connect(corner_, &QComboBox::activated, this, [this](int index) {
        // Also for the corner in force: the nudges are forgotten and the stack shows again.
        writePref(controller_, "stackCorner", std::string(rawValue(allCases<CatchUpCorner>()[std::size_t(index)])));
        refresh();
    });
    row("Corner", {corner_}, true);

    newestOnTop_ = checkBox("Newest on top", "stackNewestOnTop", nullptr);
    connect(newestOnTop_, &QCheckBox::toggled, this, [this](bool on) { writePref(controller_, "stackNewestOnTop", on); });
    row("Order", {newestOnTop_}, true);

    autoCollapse_ = picker("Auto-collapse", "stackAutoCollapse");
    autoCollapse_->setToolTip("Shrink the stack to its pill after the card goes untouched this long.");
    for (const auto& choice : CardsPageModel::autoCollapseChoices()) {
        autoCollapse_->addItem(QString::fromStdString(std::string(choice.title)));
    }
    connect(autoCollapse_, &QComboBox::activated, this, [this](int index) {
        writePref(controller_, "stackAutoCollapseSeconds", CardsPageModel::autoCollapseChoices()[std::size_t(index)].value);
        refresh();
    });
    row("Auto-collapse", {autoCollapse_}, true);

    snap_ = picker("Snap distance", "stackSnapDistance");
    snap_->setToolTip("A dragged stack snaps to a corner when dropped this close to it.");
    for (const auto& choice : CardsPageModel::snapChoices()) snap_->addItem(QString::fromStdString(std::string(choice.title)));
    connect(snap_, &QComboBox::activated, this, [this](int index) {
        writePref(controller_, "stackSnapDistance", CardsPageModel::snapChoices()[std::size_t(index)].value);
        refresh();
    });
    row("Snap distance", {snap_}, true);
    refresh();
}

void CardsSettingsPage::refresh() {
    const auto c = controller_.lock();
    if (!c) return;
    const UserDefaults& defaults = *environment_.defaults;
    const bool cardsOn = CardsPageModel::cardsOn(*c->falsePositiveBadgeSeconds);
    const auto setChecked = [](QCheckBox* box, bool on) {
        const QSignalBlocker quiet(box);
        box->setChecked(on);
    };
    const auto setIndex = [](QComboBox* combo, std::optional<std::size_t> index) {
        const QSignalBlocker quiet(combo);
        combo->setCurrentIndex(index ? int(*index) : -1);
    };
    setChecked(verdictCards_, cardsOn);
    setChecked(popDoubleClicks_, SettingsPreferences::boolean(defaults, "popDoubleClicks"));

    const auto popCards = BurlixController::allPopCards();
    setIndex(popCards_, std::size_t(std::ranges::find(popCards, *c->popCards) - popCards.begin()));
    const double still = *c->popCardStillSeconds;
    stepper_->setVisible(*c->popCards == BurlixController::PopCards::whenStill);
    stillText_->setText(QString::fromStdString(CardsPageModel::stillSecondsText(still)));
    down_->setEnabled(!(still <= CardsPageModel::stillSecondsLower));
    up_->setEnabled(!(still >= CardsPageModel::stillSecondsUpper));

    const auto offered = CardsPageModel::offeredSounds(*c->roviroModel, c->modelCompoundSounds);
    if (offered != sounds_) buildSounds(offered);
    for (std::size_t index = 0; index < sounds_.size(); ++index) {
        setChecked(soundBoxes_[index], c->settingsFor(sounds_[index]).showsCards);
    }

    const auto corners = allCases<CatchUpCorner>();
    setIndex(corner_, std::size_t(std::ranges::find(corners, CatchUpStack::corner(defaults)) - corners.begin()));
    setChecked(newestOnTop_, SettingsPreferences::boolean(defaults, "catchUpNewestOnTop"));
    setIndex(autoCollapse_, CardsPageModel::choiceIndex(CardsPageModel::autoCollapseChoices(),
                                                        SettingsPreferences::number(defaults, "catchUpAutoCollapseSeconds")));
    setIndex(snap_, CardsPageModel::choiceIndex(CardsPageModel::snapChoices(),
                                                SettingsPreferences::number(defaults, "catchUpSnapDistance")));
    for (QWidget* gated : gated_) gated->setEnabled(cardsOn);
}

void CardsSettingsPage::stepStill(double by) {
    const auto c = controller_.lock();
    if (!c) return;
    const double next = std::clamp(*c->popCardStillSeconds + by, CardsPageModel::stillSecondsLower,
                                   CardsPageModel::stillSecondsUpper);
    c->popCardStillSeconds.set(next);
    refresh();
}

void CardsSettingsPage::buildSounds(const std::vector<RoviroSound>& sounds) {
    auto* layout = static_cast<FlowLayout*>(soundGrid_->layout());
    for (QCheckBox* box : soundBoxes_) {
        layout->removeWidget(box);
        box->hide();
        box->deleteLater();  // a click on it may still be running
    }
    soundBoxes_.clear();
    sounds_ = sounds;
    for (std::size_t index = 0; index < sounds_.size(); ++index) {
        const RoviroSound sound = sounds_[index];
        auto* box = new QCheckBox(QString::fromStdString(sound.title()), soundGrid_);
        box->setObjectName(QString::fromStdString("soundCards_" + sound.rawValue()));
        box->setAccessibleName(box->text());
        connect(box, &QCheckBox::toggled, this, [this, sound](bool on) {
            const auto c = controller_.lock();
            if (!c) return;
            RoviroSoundSettings settings = c->settingsFor(sound);
            settings.showsCards = on;
            c->setRoviroSoundSettings(settings, sound, false);
        });
        layout->addWidget(box);
        soundBoxes_.push_back(box);
    }
}

}  // namespace burlix
