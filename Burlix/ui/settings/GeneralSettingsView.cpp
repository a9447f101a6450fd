#include "Burlix/ui/settings/GeneralSettingsView.h"

#include <algorithm>
#include <atomic>

#include <QApplication>
#include <QButtonGroup>
#include <QHBoxLayout>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QShowEvent>
#include <QHideEvent>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>

#include "Burlix/app/AppUpdater.h"
#include "Burlix/app/MissedCallHotKey.h"
#include "Burlix/audio/InputDeviceDescription.h"
#include "Burlix/controller/BurlixController.h"
#include "Burlix/guards/QuickLookPlaybackGuard.h"
#include "Burlix/controller/LatestModelFollower.h"
#include "Burlix/controller/LatestModelFollowerSettings.h"
#include "Burlix/models/ModelUsage.h"
#include "Burlix/settings/SettingsPreferences.h"
#include "Burlix/ui/FlowLayout.h"
#include "Burlix/ui/PublishedAdapter.h"
#include "Burlix/ui/settings/AudioSettingsPage.h"
#include "Burlix/ui/settings/CardsSettingsPage.h"
#include "Burlix/ui/settings/ClipsSettingsPage.h"
#include "Burlix/ui/settings/ModelsSettingsPage.h"
#include "Burlix/ui/settings/PermissionRows.h"
#include "Burlix/ui/settings/TriggerLogSettingsRow.h"
#include "Burlix/ui/settings/UpdateRows.h"
#include "BurlixCore/library/ModelLibrary.h"
#include "Platform/Lid.h"
#include "Platform/Dispatch.h"
#include "Platform/Files.h"
#include "Platform/UserDefaults.h"

namespace burlix {

namespace {

// A segment of the page picker, as wide as its text and a fixed padding: the style's own padding
// made the eight segments, with the page column's scroll bar beside them, wider than the main
// window's page column at its opening size.
class PickerSegment final : public QToolButton {
public:
    static constexpr int padding = 6;  // points on each side of the text

    using QToolButton::QToolButton;
    QSize sizeHint() const override {
        const QSize natural = QToolButton::sizeHint();
        return {std::min(natural.width(), fontMetrics().horizontalAdvance(text()) + 2 * padding), natural.height()};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }
};

// The Updates page: the update rows, or a waiting line without an updater.
class UpdatesPage final : public SettingsPageBase {
public:
    explicit UpdatesPage(AppUpdater* updater) {
        setObjectName("updatesPage");
        if (updater != nullptr) {
            rows_ = new UpdateRows(grid(), *updater, this);
        } else {
            auto* content = new RowContent;
            content->append(new SettingsSlot("updateRowsSlot", "The updater is not running"));
            addRow("Version", content);
        }
    }
    void refresh() override {
        if (rows_ != nullptr) rows_->refresh();
    }

private:
    UpdateRows* rows_ = nullptr;
};

// The Uploads page: the trigger-log row, or a waiting line without a trigger log.
class UploadsPage final : public SettingsPageBase {
public:
    explicit UploadsPage(const SettingsEnvironment& environment) {
        setObjectName("uploadsPage");
        if (environment.triggerLog.upload) {
            row_ = new TriggerLogSettingsRow(grid(), *environment.defaults, environment.triggerLog,
                                             environment.runInBackground, this);
        } else {
            auto* content = new RowContent;
            content->append(new SettingsSlot("triggerLogSlot", "The trigger log is not running"));
            addRow("Trigger log", content);
        }
    }
    void refresh() override {
        if (row_ != nullptr) row_->refresh();
    }
    TriggerLogSettingsRow* row() const { return row_; }

protected:
    // A page switch or the window closing shows and hides the page; a minimised window's
    // (spontaneous) hide keeps what the row shows.
    void showEvent(QShowEvent* event) override {
        SettingsPageBase::showEvent(event);
        if (row_ != nullptr && !event->spontaneous()) row_->appeared();
    }
    void hideEvent(QHideEvent* event) override {
        SettingsPageBase::hideEvent(event);
        if (row_ != nullptr && !event->spontaneous()) row_->disappeared();
    }

private:
    TriggerLogSettingsRow* row_ = nullptr;
};

// The desktop's settings panel that stands for a permission.
const char* settingsPanel(BurlixPermission permission) {
    switch (permission) {
        case BurlixPermission::microphone: return "sound";
        case BurlixPermission::accessibility: return "universal-access";
        case BurlixPermission::inputMonitoring: return "keyboard";
        case BurlixPermission::automation: return "";
    }
    return "";
}

}  // namespace

SettingsEnvironment SettingsEnvironment::system(UserDefaults& defaults, const std::filesystem::path& clipsFolder,
                                                BackgroundThreads& background) {
    SettingsEnvironment environment;
    environment.defaults = &defaults;
    environment.inputDevices = [] { return CoreAudioInputCapture::inputDevices(); };
    environment.describe = [](const CoreAudioInputCapture::Listing& device) { return describeInputDevice(device.id); };
    environment.hasLid = [] { return Lid::exists(); };
    environment.outputs = [] { return PlaybackOutputs::devices(); };
    environment.setOutputChoice = [&defaults](bool guarded, const PlaybackOutputs::Device& device) {
        PlaybackOutputs::setChoice(guarded, device, defaults);
    };
    environment.playbackGuardChanged = [] { QuickLookPlaybackGuard::shared().settingsChanged(); };
    environment.updater = &AppUpdater::shared();
    environment.modelLibrary = ModelLibrary::shared();
    environment.modelUsage = ModelUsage::shared().shared_from_this();
    // A pick by hand may end newest-model following.
    environment.modelChosenByHand = [] { LatestModelFollower::shared().liveModelChosenByHand(); };
    environment.follower = &LatestModelFollowerSettings::shared();
    environment.permissions = Permissions::systemProbe({}, clipsFolder);
    environment.canOpenSettings = [](BurlixPermission permission) {
        return permission == BurlixPermission::automation ||
               !QStandardPaths::findExecutable("gnome-control-center").isEmpty();
    };
    environment.openSettings = [clipsFolder](BurlixPermission permission) {
        if (permission == BurlixPermission::automation) {
            revealInFileManager(clipsFolder);
            return;
        }
        // Started, not waited for: the settings program lives on after it.
        QProcess::startDetached("gnome-control-center", {settingsPanel(permission)});
    };
    environment.clipsFolder = clipsFolder;
    environment.harvestChanged = [&defaults] { Harvest::reload(defaults); };
    environment.missedCallHotKeyError = [] {
        const MissedCallHotKey& hotKey = MissedCallHotKey::shared();
        return hotKey.isRegistered() ? std::nullopt : hotKey.registrationError();
    };
    environment.runInBackground = [&background](std::function<void()> work) { background.run(std::move(work)); };
    environment.triggerLog = TriggerLogRowModel::Actions::standard();
    return environment;
}

GeneralSettingsView::GeneralSettingsView(const std::shared_ptr<BurlixController>& controller, bool embedded,
                                         SettingsEnvironment environment, QWidget* parent)
    : QWidget(parent), controller_(controller), embedded_(embedded), environment_(std::move(environment)) {
    setObjectName("generalSettings");
    auto* stack = new QVBoxLayout(this);
    const int sides = embedded_ ? 0 : margin;
    stack->setContentsMargins(sides, margin, sides, margin);
    stack->setSpacing(spacing);

    picker_ = new QWidget;
    picker_->setObjectName("settingsPagePicker");
    picker_->setAccessibleName("Settings page");
    // The segments wrap onto a second line where the column is narrower than all of them.
    auto* segments = new FlowLayout(picker_, 0, 2);
    segments_ = new QButtonGroup(picker_);
    segments_->setExclusive(true);
    for (SettingsPage page : allCases<SettingsPage>()) {
        auto* segment = new PickerSegment;
        segment->setText(QString::fromStdString(std::string(rawValue(page))));
        segment->setToolButtonStyle(Qt::ToolButtonTextOnly);
        segment->setObjectName(QString::fromStdString("settingsPage_" + std::string(rawValue(page))));
        segment->setCheckable(true);
        segments->addWidget(segment);
        segments_->addButton(segment, int(page));
    }
    connect(segments_, &QButtonGroup::idClicked, this, [this](int page) { choose(SettingsPage(page)); });
    stack->addWidget(picker_, 0, embedded_ ? Qt::AlignLeft : Qt::AlignHCenter);

    // The pages, one shown at a time: only the shown page stands in the column's layout, so that
    // the column asks for that page's room alone. A stack of pages is as wide as its widest page
    // and, where pages wrap their lines, as tall as its tallest at a width: one visit to the long
    // Clips page left every short page a page's height of blank to scroll down to.
    pages_ = new QWidget;
    pages_->setObjectName("settingsPages");
    pageColumn_ = new QVBoxLayout(pages_);
    pageColumn_->setContentsMargins(0, 0, 0, 0);
    stack->addWidget(pages_, 1);
    if (embedded_) {
        setMaximumWidth(embeddedMaximumWidth);
    } else {
        setFixedWidth(windowWidth);
    }

    adapter_ = new PublishedAdapter(this);
    BurlixController& c = *controller;
    adapter_->watch(controller, c.inputDeviceUID);
    adapter_->watch(controller, c.currentInputName);
    adapter_->watch(controller, c.defaultInputName);
    adapter_->watch(controller, c.actualAudioCallbackFrames);
    adapter_->watch(controller, c.audioInputSampleRate);
    adapter_->watch(controller, c.audioBufferSize);
    adapter_->watch(controller, c.micSiblingSettings);
    adapter_->watch(controller, c.micSiblingNames);
    adapter_->watch(controller, c.micSiblingPrimaryUID);
    adapter_->watch(controller, c.roviroModel);
    adapter_->watch(controller, c.roviroSoundSettings);
    adapter_->watch(controller, c.falsePositiveBadgeSeconds);
    adapter_->watch(controller, c.popCards);
    adapter_->watch(controller, c.popCardStillSeconds);
    adapter_->watch(controller, c.partnerLookbackLive);
    adapter_->watch(controller, c.soundBlockersEnabled);
    adapter_->changed.subscribe([this] { refresh(); });

    // A stored preference changed by anyone (a page's own write, the control socket): the shown
    // page follows once the change is done. Observers may run on the writer's thread.
    // A burst of changes refreshes once: a refresh is posted only while none waits.
    QPointer<GeneralSettingsView> view(this);
    std::weak_ptr<bool> alive = alive_;
    auto pending = std::make_shared<std::atomic<bool>>(false);
    defaultsObserver_ = environment_.defaults->observeAll([view, alive, pending](std::string_view) {
        if (pending->exchange(true)) return;
        QMetaObject::invokeMethod(
            qApp,
            [view, alive, pending] {
                pending->store(false);
                if (view && !alive.expired()) view->refresh();
            },
            Qt::QueuedConnection);
    });

    showPage(SettingsPreferences::page(*environment_.defaults));
}

GeneralSettingsView::~GeneralSettingsView() {
    alive_.reset();
    environment_.defaults->removeObserver(defaultsObserver_);
}

MainWindowPages::Make GeneralSettingsView::pageMaker(std::function<SettingsEnvironment()> environment) {
    return [environment = std::move(environment)](const MainWindowPages::Context& context) -> QWidget* {
        return new GeneralSettingsView(context.controller, true, environment());
    };
}

SettingsPageBase* GeneralSettingsView::pageWidget(SettingsPage page) const { return built_[std::size_t(page)]; }

void GeneralSettingsView::choose(SettingsPage page) {
    SettingsPreferences::setPage(*environment_.defaults, page);
    showPage(page);
}

void GeneralSettingsView::showPage(SettingsPage page) {
    page_ = page;
    {
        const QSignalBlocker quiet(segments_);
        segments_->button(int(page))->setChecked(true);
    }
    SettingsPageBase* shown = pageWidget(page);
    if (shown == nullptr) {
        shown = build(page);
        built_[std::size_t(page)] = shown;
        shown->setParent(pages_);
    } else {
        shown->refresh();
    }
    if (shown_ != shown) {
        if (shown_ != nullptr) {
            pageColumn_->removeWidget(shown_);
            shown_->hide();
        }
        pageColumn_->addWidget(shown_ = shown);
        shown->show();
    }
}

void GeneralSettingsView::refresh() {
    // The picker is bound to the stored page: a page chosen elsewhere (the model menu's "Browse
    // Models…", the control socket) is shown, not only stored.
    if (const SettingsPage stored = SettingsPreferences::page(*environment_.defaults); stored != page_) {
        showPage(stored);
        return;
    }
    if (SettingsPageBase* shown = pageWidget(page_)) shown->refresh();
}

void GeneralSettingsView::revealModelBrowser() {
    choose(SettingsPage::models);
    auto* models = static_cast<ModelsSettingsPage*>(pageWidget(SettingsPage::models));
    QWidget* heading = models->browserHeading();
    QScrollArea* scroll = nullptr;
    for (QWidget* above = parentWidget(); above != nullptr && scroll == nullptr; above = above->parentWidget()) {
        scroll = qobject_cast<QScrollArea*>(above);
    }
    if (scroll == nullptr || scroll->widget() == nullptr) return;
    // The page was shown a moment ago: its layouts are laid out now, each nested one asking its
    // parent again once it has, so that the heading's place below the page's top is its final one.
    for (int pass = 0; pass < 8; ++pass) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    // The heading "Models" at the top of the view, the browser under it; as far as the page
    // scrolls where it is shorter than that.
    const int top = heading->mapTo(scroll->widget(), QPoint(0, 0)).y() - spacing;
    scroll->verticalScrollBar()->setValue(std::max(0, top));
}

SettingsPageBase* GeneralSettingsView::build(SettingsPage page) {
    switch (page) {
        case SettingsPage::audio: return new AudioSettingsPage(controller_, environment_);
        case SettingsPage::models: return new ModelsSettingsPage(controller_, environment_);
        case SettingsPage::cards: return new CardsSettingsPage(controller_, environment_);
        case SettingsPage::detection: return new DetectionSettingsPage(controller_);
        case SettingsPage::clips: return new ClipsSettingsPage(controller_, environment_);
        case SettingsPage::uploads:
            return new UploadsPage(environment_);
        case SettingsPage::updates: return new UpdatesPage(environment_.updater);
        case SettingsPage::permissions: return new PermissionRows(environment_);
    }
    return nullptr;
}

}  // namespace burlix
