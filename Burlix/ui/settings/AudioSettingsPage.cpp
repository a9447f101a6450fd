#include "Burlix/ui/settings/AudioSettingsPage.h"

#include <QAbstractItemView>
#include <QButtonGroup>
#include <QComboBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSignalBlocker>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/settings/AudioPageModel.h"
#include "Burlix/ui/ElidedComboBox.h"
#include "Burlix/ui/PrefRow.h"
#include "Burlix/ui/settings/MicrophoneRows.h"
#include "Burlix/ui/settings/QuickLookGuardRow.h"
#include "Burlix/ui/settings/SettingsEnvironment.h"

namespace burlix {

AudioSettingsPage::AudioSettingsPage(std::weak_ptr<BurlixController> controller, const SettingsEnvironment& environment,
                                     QWidget* parent)
    : SettingsPageBase(parent), controller_(std::move(controller)), environment_(environment) {
    setObjectName("audioPage");

    auto* microphone = new RowContent;
    // The sound server's descriptions of a sound chip run long: the picker is as wide as about 32
    // letters, the shown name ends in "…" where it is longer and its tool tip gives it whole, and
    // the list opens as wide as its longest name. The page never scrolls sideways for a device.
    microphone_ = new ElidedComboBox(32, false, true);
    microphone_->setObjectName("microphonePicker");
    microphone_->setAccessibleName("Microphone");
    connect(microphone_, &QComboBox::activated, this, [this](int index) { chooseMicrophone(index); });
    microphone->append(microphone_);
    inUse_ = new PrefNote("");
    inUse_->setObjectName("microphoneInUse");
    inUse_->setToolTip("Delivered: actual frames from the sound server and their duration at the input's sample rate.");
    microphone->append(inUse_);
    addRow("Microphone", microphone);

    warned_ = new WarnedMicsRow(controller_, environment_);
    addRow(WarnedMicsRow::title, warned_);

    auto* buffer = new QWidget;
    buffer->setObjectName("inputBufferPicker");
    buffer->setAccessibleName("Input buffer");
    buffer->setToolTip(
        "How many frames Burlix asks the sound server for in each piece of microphone audio: smaller waits less for "
        "audio but costs more CPU. Only Burlix's own recording stream changes; other programs using the microphone "
        "keep theirs.");
    auto* segments = new QHBoxLayout(buffer);
    segments->setContentsMargins(0, 0, 0, 0);
    segments->setSpacing(0);
    buffer_ = new QButtonGroup(buffer);
    buffer_->setExclusive(true);
    for (AudioBufferSize size : AudioPageModel::bufferSizes()) {
        auto* segment = new QPushButton(QString::number(frameCount(size)));
        segment->setObjectName(QStringLiteral("inputBuffer_%1").arg(frameCount(size)));
        segment->setCheckable(true);
        segments->addWidget(segment);
        buffer_->addButton(segment, frameCount(size));
    }
    connect(buffer_, &QButtonGroup::idClicked, this, [this](int frames) {
        if (const auto c = controller_.lock()) c->setAudioBufferSize(audioBufferSize(frames));
        refresh();
    });
    auto* bufferRow = new RowContent;
    bufferRow->append(buffer);
    addRow("Input buffer", bufferRow);

    addDivider();
    siblings_ = new MicSiblingsRow(controller_, environment_);
    addRow(MicSiblingsRow::title, siblings_);
    addDivider();
    echoes_ = new QuickLookGuardRow(environment_);
    addRow(QuickLookGuardRow::title, echoes_);
    refresh();
}

void AudioSettingsPage::refresh() {
    const auto c = controller_.lock();
    if (!c) return;
    const auto devices = environment_.inputDevices();
    const auto options = AudioPageModel::microphoneOptions(*c->defaultInputName, devices);
    {
        const QSignalBlocker quiet(microphone_);
        microphone_->clear();
        microphoneUIDs_.clear();
        for (const auto& option : options) {
            const QString label = QString::fromStdString(option.label);
            microphone_->addItem(label);
            microphone_->setItemData(microphone_->count() - 1, label, Qt::ToolTipRole);
            microphoneUIDs_.push_back(option.uid);
        }
        microphone_->view()->setMinimumWidth(microphone_->view()->sizeHintForColumn(0));
        const auto selected = AudioPageModel::selectedMicrophone(options, *c->inputDeviceUID);
        microphone_->setCurrentIndex(selected ? int(*selected) : -1);
        microphone_->setToolTip(microphone_->currentText());
    }
    inUse_->setText(QString::fromStdString(AudioPageModel::inUseText(*c->currentInputName, c->actualAudioCallbackText())));
    {
        const QSignalBlocker quiet(buffer_);
        if (QAbstractButton* segment = buffer_->button(frameCount(*c->audioBufferSize))) segment->setChecked(true);
    }
    warned_->refresh();
    siblings_->refresh();
    echoes_->refresh();
}

void AudioSettingsPage::chooseMicrophone(int index) {
    const auto c = controller_.lock();
    if (!c || index < 0 || std::size_t(index) >= microphoneUIDs_.size()) return;
    // The controller does nothing for the device already chosen; a new one is stored (removed
    // for the system default) and capture restarts on it.
    c->inputDeviceUID.set(microphoneUIDs_[std::size_t(index)]);
    refresh();
}

}  // namespace burlix
