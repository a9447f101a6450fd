#include "Burlix/ui/main/ContentView.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <QApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QSplitter>
#include <QStyle>
#include <QStyleOptionButton>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include "Burlix/app/AppUpdater.h"
#include "Burlix/controller/BurlixController.h"
#include "Burlix/ui/PublishedAdapter.h"
#include "Burlix/ui/ScrollWheelGuard.h"
#include "Burlix/ui/Theme.h"
#include "Burlix/ui/WindowObservers.h"
#include "Burlix/ui/main/PopRunawayBanner.h"
#include "Burlix/views/BurlixTabTiming.h"
#include "Burlix/ui/live/RoviroLiveView.h"
#include "Burlix/controller/LiveWorkSwitch.h"
#include "Platform/InputEvents.h"

namespace burlix {

namespace {

// Sidebar column widths, in points. The page column takes what the window's least width leaves
// beside the narrowest sidebar: in a narrow window the sidebar gives way to the page, whose rows
// would otherwise be cut at the window's edge. The narrowest sidebar is as wide as its rows need
// for their whole titles (without their symbols, on two lines where they have words to break
// between) beside the sound list's scroll bar, within the least and the ideal width.
constexpr int sidebarMinimumWidth = 125;
constexpr int sidebarIdealWidth = 165;
constexpr int sidebarMaximumWidth = 220;
constexpr int soundListMargin = 7;  // left and right of the sound rows

QLabel* captionLabel(const QString& text) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setFont(Theme::font(Theme::FontStyle::caption));
    QPalette shades = label->palette();
    shades.setColor(QPalette::WindowText, Theme::text(Theme::TextTier::secondary, shades));
    label->setPalette(shades);
    return label;
}

// The sidebar's look: the primary colour at 3.5 % over the window under the whole column (the
// sound list's scroll area lets it through), and rows whose selection is the accent at 20 %.
QString sidebarStyle(const QPalette& palette) {
    const QColor window = palette.color(QPalette::Window);
    const QColor primary = palette.color(QPalette::WindowText);
    constexpr double tint = 0.035;
    const auto mix = [&](double from, double to) { return int(std::lround((from + (to - from) * tint) * 255)); };
    QColor selected = Theme::colour(Theme::Colour::accent, palette);
    selected.setAlphaF(0.2f);
    return QString("QWidget#burlixSidebar { background: rgb(%1, %2, %3); }"
                   " QScrollArea#roviroSoundSidebar, QWidget#roviroSoundList, QWidget#qt_scrollarea_viewport"
                   " { background: transparent; }"
                   " QPushButton { text-align: left; padding: 6px 8px; border: none; border-radius: 5px;"
                   " background: transparent; }"
                   " QPushButton:checked { background: rgba(%4, %5, %6, %7); }")
        .arg(mix(window.redF(), primary.redF()))
        .arg(mix(window.greenF(), primary.greenF()))
        .arg(mix(window.blueF(), primary.blueF()))
        .arg(selected.red())
        .arg(selected.green())
        .arg(selected.blue())
        .arg(selected.alphaF());
}

// A sidebar row: its whole title, with its symbol when it has one. Where the row is too narrow
// for both on one line, the symbol goes first (the symbols of its neighbours with it, so that the
// rows stay alike), then the title takes two lines, broken between words; only a title that fits
// neither way is elided. Never read as a mnemonic (names come from models).
class SidebarRowButton final : public QPushButton {
public:
    explicit SidebarRowButton(QString title, QWidget* parent) : QPushButton(parent), title_(std::move(title)) { fitTitle(); }

    void setSymbol(const QIcon& symbol) {
        symbol_ = symbol;
        fitTitle();
    }
    // The symbol shows only where the widest title beside one, `width` points, fits with it.
    void setWidestTitleBesideASymbol(int width) {
        widestTitleBesideASymbol_ = width;
        fitTitle();
    }
    bool hasSymbol() const { return !symbol_.isNull(); }
    int titleWidth() const { return lineWidth(title_); }
    // The least width that shows the whole title: without the symbol, on two lines where it has
    // words to break between.
    int leastWholeWidth() const { return padding + std::min(lineWidth(title_), twoLines().second) + 1; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QPushButton::resizeEvent(event);
        fitTitle();
    }

private:
    static constexpr int padding = 16;  // the row's, left and right together
    int symbolWidth() const { return symbol_.isNull() ? 0 : iconSize().width() + 6; }
    int lineWidth(const QString& line) const { return fontMetrics().horizontalAdvance(line); }
    // The title broken at the space that makes its longer line shortest, and that line's width;
    // the title itself when it has no space.
    std::pair<QString, int> twoLines() const {
        std::pair<QString, int> best{title_, lineWidth(title_)};
        for (qsizetype at = title_.indexOf(' '); at >= 0; at = title_.indexOf(' ', at + 1)) {
            const int longer = std::max(lineWidth(title_.left(at)), lineWidth(title_.mid(at + 1)));
            if (longer < best.second) best = {title_.left(at) + '\n' + title_.mid(at + 1), longer};
        }
        return best;
    }
    void fitTitle() {
        const int room = width() - padding;
        const auto [broken, brokenWidth] = twoLines();
        const bool withSymbol = std::max(lineWidth(title_), widestTitleBesideASymbol_) + symbolWidth() <= room;
        QString shown = title_;
        if (!withSymbol) {
            if (lineWidth(title_) > room) {
                shown = brokenWidth <= room ? broken
                                            : fontMetrics().elidedText(title_, Qt::ElideRight,
                                                                       std::max(room, fontMetrics().averageCharWidth() * 3));
            }
        }
        setIcon(withSymbol ? symbol_ : QIcon());
        shown.replace('&', "&&");
        if (text() != shown) setText(shown);
    }
    QString title_;
    QIcon symbol_;
    int widestTitleBesideASymbol_ = 0;
};

// The update button: "Restart to Update", or "Update" alone when the sidebar is too narrow.
class UpdateButton final : public QPushButton {
public:
    UpdateButton() {
        setObjectName("restartToUpdate");
        setAccessibleName("Restart to Update");
        setIcon(style()->standardIcon(QStyle::SP_ArrowDown));
        setDefault(true);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        setMinimumWidth(0);
        fitLabel();
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QPushButton::resizeEvent(event);
        fitLabel();
    }

private:
    void fitLabel() {
        const QString full = "Restart to Update";
        QStyleOptionButton option;
        initStyleOption(&option);
        option.text = full;
        const QSize label(fontMetrics().horizontalAdvance(full) + iconSize().width() + 4, fontMetrics().height());
        const int needed = style()->sizeFromContents(QStyle::CT_PushButton, &option, label, this).width();
        const QString fitting = needed <= width() ? full : QString("Update");
        if (text() != fitting) setText(fitting);
    }
};

}  // namespace

ContentView::ContentView(const std::shared_ptr<BurlixController>& controller, AppUpdater& updater,
                         UserDefaults& defaults, MainWindowPages pages, InputEvents* windows, QWidget* parent)
    : QWidget(parent),
      controller_(controller),
      updater_(updater),
      defaults_(defaults),
      pages_(std::move(pages)),
      windows_(windows),
      selectedTab_(MainWindowModel::storedTab(defaults)) {
    setObjectName("content");
    fitLeastSize();
    // Every page but the live monitor scrolls: the wheel moves the page, not the setting under it.
    ScrollWheelGuard::install();
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* split = splitter_ = new QSplitter(Qt::Horizontal);
    split->setObjectName("burlixSplitter");
    split->setChildrenCollapsible(false);
    outer->addWidget(split);

    // Sidebar column: header with the model menu, the sound list with the update button pinned
    // under it, a divider and the three fixed rows.
    auto* sidebar = sidebar_ = new QWidget;
    sidebar->setObjectName("burlixSidebar");
    sidebar->setMinimumWidth(sidebarMinimumWidth);
    sidebar->setMaximumWidth(sidebarMaximumWidth);
    sidebar->setStyleSheet(sidebarStyle(sidebar->palette()));
    auto* column = new QVBoxLayout(sidebar);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QWidget;
    auto* headerLayout = new QVBoxLayout(header);
    headerLayout->setContentsMargins(10, 10, 10, 10);
    headerLayout->setSpacing(5);
    headerLayout->addWidget(captionLabel("Roviro model"));
    modelMenuSlot_ = new QWidget;
    modelMenuSlot_->setObjectName("modelMenuSlot");
    modelMenuLayout_ = new QVBoxLayout(modelMenuSlot_);
    modelMenuLayout_->setContentsMargins(0, 0, 0, 0);
    headerLayout->addWidget(modelMenuSlot_);
    column->addWidget(header);

    auto* soundScroll = new QScrollArea;
    soundScroll->setObjectName("roviroSoundSidebar");
    soundScroll->setAccessibleName("roviroSoundSidebar");
    soundScroll->setWidgetResizable(true);
    soundScroll->setFrameShape(QFrame::NoFrame);
    soundScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    soundScroll->viewport()->setAutoFillBackground(false);
    soundList_ = new QWidget;
    soundList_->setObjectName("roviroSoundList");
    soundRows_ = new QVBoxLayout(soundList_);
    soundRows_->setContentsMargins(soundListMargin, 4, soundListMargin, 4);
    soundRows_->setSpacing(2);
    soundScroll->setWidget(soundList_);
    soundList_->setAutoFillBackground(false);  // the column's tint shows through
    column->addWidget(soundScroll, 1);

    auto* updateBar = new QWidget;
    auto* updateLayout = new QVBoxLayout(updateBar);
    updateLayout->setContentsMargins(7, 7, 7, 7);
    updateButton_ = new UpdateButton;
    updateButton_->setStyleSheet("QPushButton { text-align: center; padding: 4px 6px; }");
    updateLayout->addWidget(updateButton_);
    connect(updateButton_, &QPushButton::clicked, this, [this] { updater_.restartToUpdate(); });
    column->addWidget(updateBar);
    updateBar->setObjectName("updateBar");

    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);
    for (const auto& row : MainWindowModel::sidebar(RoviroModelChoice::standard, {}).fixed) {
        auto* holder = new QWidget;
        auto* holderLayout = new QVBoxLayout(holder);
        holderLayout->setContentsMargins(7, 7, 7, 7);
        holderLayout->addWidget(sidebarButton(row, holder));
        column->addWidget(holder);
    }
    split->addWidget(sidebar);

    pageColumn_ = new QWidget;
    pageColumn_->setObjectName("burlixPageColumn");
    auto* pageLayout = new QVBoxLayout(pageColumn_);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    split->addWidget(pageColumn_);
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    split->setSizes({sidebarIdealWidth, 10'000});

    // The controller's news, at most once per event-loop turn.
    adapter_ = new PublishedAdapter(this);
    adapter_->watch(controller, controller->roviroModel);
    adapter_->watch(controller, controller->isPopRunawayStopped);
    adapter_->changed.subscribe([this] { refreshFromController(); });
    readyVersionToken_ = updater_.readyVersion.subscribe([this](const auto&) { refreshUpdateButton(); });
    // The selection's other writers (the Settings menu item, the model menu); a write made on
    // another thread is followed on this one.
    QPointer<ContentView> self(this);
    tabObserver_ = defaults_.observe(MainWindowModel::selectedTabKey, [self](std::string_view) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self] {
                if (self) self->followStoredTab();
            },
            QThread::currentThread() == QCoreApplication::instance()->thread() ? Qt::DirectConnection
                                                                                 : Qt::QueuedConnection);
    });
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this] { updateVisualizationVisibility(); });

    shownModel_ = *controller->roviroModel;
    buildSidebar();
    refreshUpdateButton();
    // The page is built when the content appears, once the stored selection has been checked.
}

ContentView::~ContentView() {
    defaults_.removeObserver(tabObserver_);
    updater_.readyVersion.unsubscribe(readyVersionToken_);
    delete focusObserver_.data();
    delete visibilityObserver_.data();
}

QAbstractButton* ContentView::sidebarButton(const MainWindowModel::SidebarRow& row, QWidget* parent) {
    auto* button = new SidebarRowButton(QString::fromStdString(row.title), parent);
    button->setObjectName(QString::fromStdString(row.identifier));
    button->setAccessibleName(QString::fromStdString(row.title));
    button->setCheckable(true);
    button->setFlat(true);
    button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    if (row.systemImage) {
        const bool speech = *row.systemImage == "waveform";
        button->setSymbol(Theme::symbol(*row.systemImage, [speech](QPainter& painter, const QRectF& box) {
            // A few bars: a waveform for speech, a speaker's cone for the background.
            const double step = box.width() / 6;
            for (int bar = 0; bar < 5; ++bar) {
                const double height = speech ? box.height() * (0.3 + 0.14 * (bar % 3 + 1)) : box.height() * (0.25 + 0.12 * bar);
                painter.fillRect(QRectF(box.left() + step * (bar + 0.5), box.center().y() - height / 2, step * 0.6, height),
                                 painter.pen().color());
            }
        }));
    }
    if (row.help) button->setToolTip(QString::fromStdString(*row.help));
    button->setChecked(row.tab == selectedTab_);
    button->setProperty("burlixTab", QString::fromStdString(row.tab.rawValue()));
    connect(button, &QPushButton::clicked, this, [this, button, tab = row.tab] {
        // A press never unchecks: the checked state always mirrors the selection.
        button->setChecked(tab == selectedTab_);
        press(tab);
    });
    rows_.push_back(button);
    return button;
}

void ContentView::buildSidebar() {
    const auto controller = controller_.lock();
    if (!controller) return;
    std::erase_if(rows_, [this](QAbstractButton* row) { return soundList_->isAncestorOf(row); });
    while (QLayoutItem* item = soundRows_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const auto bar = MainWindowModel::sidebar(*controller->roviroModel, controller->modelCompoundSounds);
    shownSounds_ = bar.sounds;
    shownBlockers_ = bar.blockers;
    std::vector<SidebarRowButton*> listed;
    const auto add = [&](const MainWindowModel::SidebarRow& row) {
        auto* button = static_cast<SidebarRowButton*>(sidebarButton(row, soundList_));
        soundRows_->addWidget(button);
        listed.push_back(button);
    };
    for (const auto& row : bar.sounds) add(row);
    add(bar.korvathHiss);
    if (!bar.blockers.empty()) {
        auto* header = captionLabel("Blockers");
        header->setObjectName("blockersHeader");
        header->setToolTip(MainWindowModel::blockersHelp);
        header->setContentsMargins(8, 10, 8, 2);
        soundRows_->addWidget(header);
        for (const auto& row : bar.blockers) add(row);
    }
    soundRows_->addStretch();

    // The narrowest sidebar shows every row whole beside the list's scroll bar (the list scrolls
    // in a short window); the page column takes the rest of the window's least width.
    int widestBesideASymbol = 0;
    for (const SidebarRowButton* row : listed) {
        if (row->hasSymbol()) widestBesideASymbol = std::max(widestBesideASymbol, row->titleWidth());
    }
    for (SidebarRowButton* row : listed) row->setWidestTitleBesideASymbol(widestBesideASymbol);
    int widest = 0;
    for (const SidebarRowButton* row : listed) widest = std::max(widest, row->leastWholeWidth());
    const int scrollBar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, soundList_);
    const int narrowest = std::clamp(widest + 2 * soundListMargin + scrollBar, sidebarMinimumWidth, sidebarIdealWidth);
    sidebar_->setMinimumWidth(narrowest);
    pageColumn_->setMinimumWidth(minimumWidth - narrowest - splitter_->handleWidth());

    while (QLayoutItem* item = modelMenuLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    modelMenuLayout_->addWidget(pages_.make(MainWindowPages::Entry::modelMenu, {controller, selectedTab_, std::nullopt}));
}

void ContentView::press(const BurlixTab& tab) {
    if (tab == selectedTab_) return;
    BurlixTabTiming::pressed();
    (void)defaults_.set(MainWindowModel::selectedTabKey, tab.rawValue());
    // A store that could not be written still holds the value in memory and has told its
    // observers; a refused one has not, and the press still selects the tab.
    if (!(selectedTab_ == tab)) {
        selectedTab_ = tab;
        tabChanged();
    }
}

void ContentView::followStoredTab() {
    const BurlixTab stored = MainWindowModel::storedTab(defaults_);
    if (stored == selectedTab_) return;
    selectedTab_ = stored;
    tabChanged();
}

void ContentView::tabChanged() {
    for (QAbstractButton* row : rows_) row->setChecked(row->property("burlixTab").toString().toStdString() == selectedTab_.rawValue());
    BurlixTabTiming::mark("tab state changed");
    updateVisualizationVisibility();
    BurlixTabTiming::mark("controller updated");
    buildPage();
    tellPageWhetherSeen();
    // Logged once the new page has been built and laid out, on the event loop's next turn.
    QTimer::singleShot(0, [tab = selectedTab_.rawValue()] { BurlixTabTiming::shown(tab); });
}

void ContentView::buildPage() {
    const auto controller = controller_.lock();
    if (!controller) return;
    const MainWindowModel::Page page = MainWindowModel::page(selectedTab_);
    BurlixTabTiming::mark("body");

    // The page stack: the safety banner while Roviro pops are stopped, then the tab's page.
    auto* stack = new QWidget;
    stack->setObjectName("burlixPageStack");
    auto* layout = new QVBoxLayout(stack);
    layout->setContentsMargins(16, 22, 16, 22);
    layout->setSpacing(16);
    banner_ = new PopRunawayBanner(controller_, stack);
    banner_->setVisible(*controller->isPopRunawayStopped);
    layout->addWidget(banner_);
    const bool scrolls = MainWindowModel::scrolls(page);
    if (page != MainWindowModel::Page::none) {
        QWidget* content = pages_.make(MainWindowPages::entry(page), {controller, selectedTab_, selectedTab_.sound()});
        layout->addWidget(content, scrolls ? 0 : 1);
        page_ = content;
    }
    if (scrolls) layout->addStretch(1);

    // The live monitor lays itself out in the column's exact size, its lanes scrolling in an area
    // of their own; in a page that scrolls as a whole they would run under the window's edge.
    QWidget* holder = stack;
    if (scrolls) {
        auto* scroll = new QScrollArea;
        scroll->setObjectName("burlixDetailScroll");
        scroll->setAccessibleName("burlixDetailScroll");
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        // A page narrower than its controls scrolls sideways rather than cutting them off.
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        scroll->setWidget(stack);
        holder = scroll;
    }
    if (pageHolder_ != nullptr) {
        pageColumn_->layout()->removeWidget(pageHolder_);
        pageHolder_->deleteLater();
        pageHolder_->hide();
    }
    pageHolder_ = holder;
    pageColumn_->layout()->addWidget(holder);
}

void ContentView::refreshFromController() {
    const auto controller = controller_.lock();
    if (!controller) return;
    if (banner_) banner_->setVisible(*controller->isPopRunawayStopped);
    // One trained model replacing another keeps the choice but changes the sounds: the sidebar
    // follows the sound rows, not only the choice.
    const auto bar = MainWindowModel::sidebar(*controller->roviroModel, controller->modelCompoundSounds);
    if (shownModel_ != *controller->roviroModel || shownSounds_ != bar.sounds || shownBlockers_ != bar.blockers) {
        shownModel_ = *controller->roviroModel;
        buildSidebar();
        validateSelectedTab();
        updateVisualizationVisibility();
    }
}

void ContentView::refreshUpdateButton() {
    const auto& version = *updater_.readyVersion;
    updateButton_->parentWidget()->setVisible(version.has_value());
    if (version) updateButton_->setToolTip(QString::fromStdString("Install Burlix " + *version + " and relaunch"));
}

void ContentView::validateSelectedTab() {
    const auto controller = controller_.lock();
    if (!controller) return;
    const auto sounds = MainWindowModel::modelSounds(*controller->roviroModel, controller->modelCompoundSounds);
    const BurlixTab checked = MainWindowModel::checkedTab(selectedTab_, sounds);
    if (checked == selectedTab_) return;
    (void)defaults_.set(MainWindowModel::selectedTabKey, checked.rawValue());
    followStoredTab();  // in case the store refused the value
}

void ContentView::updateVisualizationVisibility() {
    const auto controller = controller_.lock();
    if (!controller) return;
    // X11 has no hidden application: only its active state counts.
    LiveWorkSwitch::update(*controller, LiveWorkSwitch::WindowState{
                                            .selectedTab = selectedTab_,
                                            .windowVisible = windowVisible_,
                                            .windowFocused = windowFocused_,
                                            .applicationHidden = false,
                                            .applicationActive = QGuiApplication::applicationState() == Qt::ApplicationActive,
                                        });
    tellPageWhetherSeen();
}

void ContentView::tellPageWhetherSeen() {
    const auto controller = controller_.lock();
    // The live page draws and counts only while the controller does its live work for it.
    if (auto* live = dynamic_cast<RoviroLiveView*>(page_.data())) live->setShown(controller && controller->liveSoundsShown());
}

void ContentView::hideVisualization() {
    if (const auto controller = controller_.lock()) LiveWorkSwitch::hide(*controller);
    tellPageWhetherSeen();
}

void ContentView::setWindowFocused(bool focused) {
    if (focused == windowFocused_) return;
    windowFocused_ = focused;
    updateVisualizationVisibility();
}

void ContentView::setWindowVisible(bool visible) {
    if (visible == windowVisible_) return;
    windowVisible_ = visible;
    updateVisualizationVisibility();
}

void ContentView::watchWindow() {
    QWidget* top = window();
    if (top == this || focusObserver_) return;
    QPointer<ContentView> self(this);
    focusObserver_ = new WindowFocusObserver(top, [self](bool focused) {
        if (self) self->setWindowFocused(focused);
    });
    visibilityObserver_ = new WindowVisibilityObserver(top, [self](bool visible) {
        if (self) self->setWindowVisible(visible);
    }, windows_);
}

void ContentView::fitLeastSize() {
    // The menu bar of the window the content fills takes its line of the window's least height.
    int menuBar = 0;
    if (const auto* main = qobject_cast<const QMainWindow*>(parentWidget()); main != nullptr && main->menuWidget() != nullptr) {
        if (!main->menuWidget()->isHidden()) menuBar = main->menuWidget()->sizeHint().height();
    }
    setMinimumSize(minimumWidth, minimumHeight - menuBar);
}

bool ContentView::event(QEvent* event) {
    // Placed in a window: its menu bar is known from then on.
    if (event->type() == QEvent::ParentChange) fitLeastSize();
    return QWidget::event(event);
}

void ContentView::showEvent(QShowEvent* event) {
    fitLeastSize();
    QWidget::showEvent(event);
    watchWindow();
    appeared_ = true;
    validateSelectedTab();
    if (pageHolder_ == nullptr) buildPage();
    updateVisualizationVisibility();
}

void ContentView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (!appeared_) return;
    appeared_ = false;
    hideVisualization();
}

}  // namespace burlix
