#include "Burlix/ui/settings/MicrophoneRows.h"

#include <QCheckBox>
#include <QSignalBlocker>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/settings/ControlPrefs.h"
#include "Burlix/settings/SettingsRowModels.h"
#include "Burlix/ui/PrefRow.h"
#include "Burlix/ui/settings/CheckList.h"
#include "Burlix/ui/settings/SettingsEnvironment.h"

namespace burlix {

namespace {
}  // namespace

// --- warned microphones ---

WarnedMicsRow::WarnedMicsRow(std::weak_ptr<BurlixController> controller, const SettingsEnvironment& environment,
                             QWidget* parent)
    : RowContent(parent), controller_(std::move(controller)), environment_(environment) {
    setObjectName("warnedMicrophones");
    setToolTip(QString::fromStdString(WarnedMics::help(environment_.hasLid && environment_.hasLid())));
    list_ = new CheckList("warnedMicrophone_", [this](const std::string& name, bool on) { toggle(name, on); });
    append(list_);
    refresh();
}

void WarnedMicsRow::refresh() {
    std::vector<std::string> present;
    for (const auto& device : environment_.inputDevices()) present.push_back(device.name);
    const std::set<std::string> warned = WarnedMics::stored(*environment_.defaults);
    std::vector<CheckList::Entry> entries;
    for (const std::string& name : WarnedMics::names(present, warned)) {
        entries.push_back({name, WarnedMics::label(name), {}, warned.contains(name)});
    }
    list_->setEntries(entries);
}

void WarnedMicsRow::toggle(const std::string& name, bool on) {
    const auto controller = controller_.lock();
    if (!controller) return;
    std::set<std::string> warned = WarnedMics::stored(*environment_.defaults);
    if (on) {
        warned.insert(name);
    } else {
        warned.erase(name);
    }
    json::Value names = json::Value::array();
    for (const std::string& each : warned) names.push_back(each);
    // The control socket's row stores the list and has the lid warning judged again.
    (void)ControlPrefs::find("warnedMicrophones")->set(*controller, names);
}

// --- sibling microphones ---

MicSiblingsRow::MicSiblingsRow(std::weak_ptr<BurlixController> controller, const SettingsEnvironment& environment,
                               QWidget* parent)
    : RowContent(parent), controller_(std::move(controller)), environment_(environment) {
    setObjectName("micSiblingsRow");
    enabled_ = new QCheckBox("Also record other mics");
    enabled_->setObjectName("micSiblingsEnabled");
    enabled_->setAccessibleName(enabled_->text());
    enabled_->setToolTip(
        "Each clip also saves what every chosen mic heard, in a Siblings folder beside it; its verdict carries over. "
        "Recording only, no detection.");
    connect(enabled_, &QCheckBox::toggled, this, [this](bool on) {
        if (const auto c = controller_.lock()) {
            MicSiblingSettings settings = *c->micSiblingSettings;
            settings.enabled = on;
            c->micSiblingSettings.set(settings);
        }
    });
    append(enabled_);
    list_ = new CheckList("micSibling_", [this](const std::string& uid, bool on) { choose(uid, on); });
    list_->setContentsMargins(PrefRow::choiceIndent, 0, 0, 0);
    append(list_);
    note_ = new PrefNote("");
    note_->setObjectName("micSiblingsRecording");
    append(note_);
    refresh();
}

void MicSiblingsRow::refresh() {
    const auto c = controller_.lock();
    if (!c) return;
    const MicSiblingSettings& settings = *c->micSiblingSettings;
    {
        const QSignalBlocker quiet(enabled_);
        enabled_->setChecked(settings.enabled);
    }
    list_->setVisible(settings.enabled);
    note_->setVisible(settings.enabled);
    if (!settings.enabled) return;
    std::vector<InputDevice> described;
    for (const auto& device : environment_.inputDevices()) described.push_back(environment_.describe(device));
    std::vector<CheckList::Entry> entries;
    for (const auto& candidate : MicSiblings::candidates(described, *c->micSiblingPrimaryUID)) {
        entries.push_back({candidate.uid, candidate.label, MicSiblings::help(candidate.transport),
                           MicSiblings::value(settings, candidate)});
    }
    list_->setEntries(entries);
    note_->setText(QString::fromStdString(MicSiblings::recordingNote(*c->micSiblingNames)));
}

void MicSiblingsRow::choose(const std::string& uid, bool on) {
    const auto c = controller_.lock();
    if (!c) return;
    MicSiblingSettings settings = *c->micSiblingSettings;
    settings.choices[uid] = on;  // explicit, also when it equals the default
    c->micSiblingSettings.set(settings);
}

}  // namespace burlix
