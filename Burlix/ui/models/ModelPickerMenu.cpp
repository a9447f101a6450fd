#include "Burlix/ui/models/ModelPickerMenu.h"

#include <QAction>
#include <QActionGroup>
#include <QFontMetrics>
#include <QIcon>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QPainter>
#include <QPixmap>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleOptionToolButton>

#include "Burlix/app/SessionControlledController.h"
#include "Burlix/controller/BurlixController.h"
#include "Burlix/controller/SettingsPage.h"
#include "Burlix/settings/SettingsPreferences.h"
#include "Burlix/settings/SettingsRowModels.h"
#include "Burlix/ui/PublishedAdapter.h"
#include "Burlix/ui/settings/GeneralSettingsView.h"
#include "Burlix/views/MainWindowModel.h"
#include "BurlixCore/library/ModelLibrary.h"
#include "Platform/Dispatch.h"
#include "Platform/UserDefaults.h"

namespace burlix {

namespace {

// A theme icon, or a small drawn glyph where the desktop's theme has none.
QIcon themedIcon(const char* name, const QString& fallbackGlyph) {
    QIcon icon = QIcon::fromTheme(QString::fromLatin1(name));
    if (!icon.isNull()) return icon;
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.drawText(pixmap.rect(), Qt::AlignCenter, fallbackGlyph);
    return QIcon(pixmap);
}

}  // namespace

ModelPickerMenu::ModelPickerMenu(std::shared_ptr<BurlixController> controller, std::shared_ptr<ModelLibrary> library,
                                 UserDefaults& defaults, std::function<void()> chosenByHand, QWidget* parent)
    : QToolButton(parent),
      controller_(std::move(controller)),
      library_(std::move(library)),
      defaults_(defaults),
      chosenByHand_(std::move(chosenByHand)),
      controlled_(std::make_shared<SessionControlledController>(controller_)),
      newIcon_(themedIcon("starred", QString::fromUtf8("\u2726"))),
      downloadIcon_(themedIcon("folder-download", QString::fromUtf8("\u2193"))) {
    setObjectName("roviroModel");
    setAccessibleName("roviroModel");
    setPopupMode(QToolButton::InstantPopup);
    setToolButtonStyle(Qt::ToolButtonTextOnly);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    menu_ = new QMenu(this);
    menu_->setObjectName("roviroModelMenu");
    menu_->setToolTipsVisible(true);
    setMenu(menu_);
    menu_->installEventFilter(this);
    // Each time the menu opens the catalogue is asked again.
    connect(menu_, &QMenu::aboutToShow, this, [library = library_] { library->refreshCatalog(); });

    adapter_ = new PublishedAdapter(this);
    adapter_->watch(library_, library_->installed);
    adapter_->watch(library_, library_->catalog);
    adapter_->watch(library_, library_->downloading);
    adapter_->watch(library_, library_->error);
    adapter_->watch(library_, library_->lastCatalogCheck);
    adapter_->watch(library_, library_->seen);
    adapter_->watch(library_, library_->changed);
    adapter_->watch(controller_, controller_->roviroModel);
    adapter_->changed.subscribe([this] { refresh(); });
    refresh();
}

ModelPickerMenu::~ModelPickerMenu() = default;

void ModelPickerMenu::refresh() {
    const QSignalBlocker blocker(this);
    const ModelListing::Menu shown = ModelListing::menu(*library_, *controller_->roviroModel, Clock::system().now());
    menu_->clear();
    for (const auto& part : shown.sections) {
        menu_->addSection(QString::fromStdString(part.title));
        for (const auto& item : part.items) addItem(menu_, item);
    }
    if (shown.offersMarkSeen) {
        QAction* markSeen = menu_->addAction("Mark New Models Seen");
        markSeen->setObjectName("markNewModelsSeen");
        connect(markSeen, &QAction::triggered, this, [library = library_] { library->markNewSeen(); });
    }
    menu_->addSeparator();
    QAction* browse = menu_->addAction(QString::fromStdString(shown.browseText));
    browse->setObjectName("browseModels");
    connect(browse, &QAction::triggered, this, [this] {
        SettingsPreferences::setPage(defaults_, SettingsPage::models);
        (void)defaults_.set(MainWindowModel::selectedTabKey, "Settings");
        // The window follows both writes; the browser itself lies below the Models page's first
        // screen, so it is scrolled into view once the menu has closed.
        QMetaObject::invokeMethod(this, [this] { revealBrowser(); }, Qt::QueuedConnection);
    });
    // How the last check ended is said where a check is asked for, not only in the button's tool
    // tip: a failure with why, and "checked" only for a check that came.
    if (const auto& check = *library_->lastCatalogCheck; check && !refreshingCatalog_) {
        const std::string when = relativeTime(check->at, MainActor::executor()->clock().now());
        const std::string said = check->problem ? "Last check failed " + when + ": " + *check->problem : "Checked " + when;
        QAction* outcome = menu_->addAction(QString::fromStdString(said).replace('&', "&&"));
        outcome->setObjectName(check->problem ? "catalogProblem" : "catalogChecked");
        outcome->setEnabled(false);
    }
    refreshCatalog_ =
        menu_->addAction(refreshingCatalog_ ? QString::fromUtf8("Refreshing Catalog\u2026") : QString("Refresh Catalog"));
    refreshCatalog_->setObjectName("refreshCatalog");
    refreshCatalog_->setEnabled(!refreshingCatalog_);
    // Rebuilt once this item's signal is over: the rebuild deletes the item.
    connect(refreshCatalog_, &QAction::triggered, this,
            [this] { QMetaObject::invokeMethod(this, [this] { refreshCatalog(); }, Qt::QueuedConnection); });

    label_ = QString::fromStdString(shown.label) +
             (refreshingCatalog_ ? QString::fromUtf8(" \u00B7 refreshing\u2026") : QString());
    help_ = QString::fromStdString(shown.help);
    fitLabel();
    setEnabled(shown.enabled);
}

void ModelPickerMenu::revealBrowser() {
    // Pages replaced a moment ago linger hidden until deleted: the shown settings view is the one.
    // Found by name: the view has no meta-object of its own for a typed search.
    for (QWidget* found : window()->findChildren<QWidget*>("generalSettings")) {
        auto* view = dynamic_cast<GeneralSettingsView*>(found);
        if (view != nullptr && view->isVisible()) {
            view->revealModelBrowser();
            return;
        }
    }
}

void ModelPickerMenu::refreshCatalog() {
    if (refreshingCatalog_) return;
    // The catalogue may take seconds: the item and the label say it is on its way meanwhile.
    refreshingCatalog_ = true;
    refresh();
    QPointer<ModelPickerMenu> self(this);
    library_->refreshCatalog([self] {
        if (!self) return;
        self->refreshingCatalog_ = false;
        self->refresh();
    });
}

bool ModelPickerMenu::eventFilter(QObject* watched, QEvent* event) {
    if (watched != menu_ || refreshCatalog_ == nullptr) return QToolButton::eventFilter(watched, event);
    bool chosen = false;
    if (event->type() == QEvent::MouseButtonRelease) {
        chosen = menu_->actionAt(static_cast<QMouseEvent*>(event)->position().toPoint()) == refreshCatalog_;
    } else if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        chosen = (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) &&
                 menu_->activeAction() == refreshCatalog_;
    }
    if (!chosen) return QToolButton::eventFilter(watched, event);
    // Taken here, the choice does not close the menu: the check's outcome shows in it.
    if (refreshCatalog_->isEnabled()) refreshCatalog_->trigger();
    return true;
}

void ModelPickerMenu::fitLabel() {
    // The label is one line; a long model name is elided in the middle, to the room the style
    // leaves beside the menu's arrow. It is fitted again at every resize: the width the button
    // had when the label last changed may be gone once the sidebar has been laid out.
    QStyleOptionToolButton option;
    initStyleOption(&option);
    option.text.clear();
    const int chrome = style()->sizeFromContents(QStyle::CT_ToolButton, &option, QSize(0, 0), this).width() +
                       style()->pixelMetric(QStyle::PM_MenuButtonIndicator, &option, this);
    const int room = std::max(fontMetrics().averageCharWidth() * 3, width() - chrome);
    QString shown = fontMetrics().elidedText(label_, Qt::ElideMiddle, room);
    shown.replace('&', "&&");
    if (text() != shown) setText(shown);
    // Tool tips guess at rich text: the help (which names the live model in full) is escaped
    // inside a rich frame so that it shows as it was written, tags and all.
    const QString richTip = help_.isEmpty() ? QString() : "<qt>" + help_.toHtmlEscaped().replace('\n', "<br>") + "</qt>";
    if (toolTip() != richTip) setToolTip(richTip);
}

QSize ModelPickerMenu::sizeHint() const {
    const QSize hint = QToolButton::sizeHint();
    return {std::min(hint.width(), fontMetrics().averageCharWidth() * 16), hint.height()};
}

QSize ModelPickerMenu::minimumSizeHint() const {
    const QSize hint = QToolButton::minimumSizeHint();
    return {std::min(hint.width(), fontMetrics().averageCharWidth() * 6), hint.height()};
}

void ModelPickerMenu::resizeEvent(QResizeEvent* event) {
    QToolButton::resizeEvent(event);
    fitLabel();
}

void ModelPickerMenu::addItem(QMenu* menu, const ModelListing::Menu::Item& item) {
    // Model names come from outside: shown as plain text (an action's text is never rich), and
    // "&" kept from becoming a shortcut marker.
    QString text = QString::fromStdString(item.text);
    text.replace('&', "&&");
    QAction* action = menu->addAction(text);
    action->setObjectName(QString::fromStdString("model:" + item.entry.id));
    if (item.checkable) {
        action->setCheckable(true);
        action->setChecked(item.checked);
    } else if (item.isNew) {
        action->setIcon(newIcon_);
    } else {
        action->setIcon(downloadIcon_);
    }
    connect(action, &QAction::triggered, this, [this, entry = item.entry] {
        ModelListing::use(entry, [controlled = controlled_]() -> ControlledController* { return controlled.get(); }, *library_, chosenByHand_);
        refresh();
    });
}

}  // namespace burlix
