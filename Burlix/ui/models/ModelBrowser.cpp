#include "Burlix/ui/models/ModelBrowser.h"

#include <algorithm>

#include <QFrame>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStyledItemDelegate>
#include <QToolTip>
#include <QVBoxLayout>

#include "Burlix/app/SessionControlledController.h"
#include "Burlix/controller/BurlixController.h"
#include "Burlix/models/ModelUsage.h"
#include "Burlix/ui/PublishedAdapter.h"
#include "Burlix/ui/QtText.h"
#include "Burlix/ui/Theme.h"
#include "BurlixCore/library/ModelLibrary.h"
#include "BurlixCore/sound/RoviroSound.h"

namespace burlix {

namespace {

constexpr int browserListWidth = 250;
constexpr int browserHeight = 360;
constexpr int browserMarkSide = 14;

enum BrowserRole { browserIdRole = Qt::UserRole, browserDateRole, browserMarksRole, browserHeaderRole };
enum BrowserMark { browserLiveMark = 1, browserHeldMark = 2, browserNotDownloadedMark = 4 };

// The marks in the order a row shows them, with their colours and tooltips.
struct BrowserMarkLook {
    BrowserMark mark;
    const char* tooltip;
};
constexpr BrowserMarkLook browserMarkLooks[] = {
    {browserLiveMark, "Live"},
    {browserHeldMark, "Held from auto-latest"},
    {browserNotDownloadedMark, "Not downloaded"},
};

QColor browserMarkColour(BrowserMark mark, const QPalette& palette) {
    switch (mark) {
        case browserLiveMark: return Theme::colour(Theme::Colour::green, palette);
        case browserHeldMark: return Theme::colour(Theme::Colour::orange, palette);
        case browserNotDownloadedMark: break;
    }
    return Theme::text(Theme::TextTier::secondary, palette);
}

// A filled circle with a check, a ringed pause, or a ringed downward arrow.
void drawBrowserMark(QPainter& painter, const QRectF& box, BrowserMark mark, const QColor& colour) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF circle = box.adjusted(1, 1, -1, -1);
    const double unit = circle.width();
    QPen pen(colour, std::max(1.2, unit / 10));
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    if (mark == browserLiveMark) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        painter.drawEllipse(circle);
        QPainterPath tick;
        tick.moveTo(circle.left() + unit * 0.27, circle.top() + unit * 0.52);
        tick.lineTo(circle.left() + unit * 0.44, circle.top() + unit * 0.68);
        tick.lineTo(circle.left() + unit * 0.74, circle.top() + unit * 0.34);
        pen.setColor(Qt::white);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(tick);
    } else {
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(circle);
        const QPointF centre = circle.center();
        if (mark == browserHeldMark) {
            painter.drawLine(QPointF(centre.x() - unit * 0.12, centre.y() - unit * 0.2),
                             QPointF(centre.x() - unit * 0.12, centre.y() + unit * 0.2));
            painter.drawLine(QPointF(centre.x() + unit * 0.12, centre.y() - unit * 0.2),
                             QPointF(centre.x() + unit * 0.12, centre.y() + unit * 0.2));
        } else {
            painter.drawLine(QPointF(centre.x(), centre.y() - unit * 0.24), QPointF(centre.x(), centre.y() + unit * 0.2));
            painter.drawLine(QPointF(centre.x() - unit * 0.16, centre.y() + unit * 0.04),
                             QPointF(centre.x(), centre.y() + unit * 0.2));
            painter.drawLine(QPointF(centre.x() + unit * 0.16, centre.y() + unit * 0.04),
                             QPointF(centre.x(), centre.y() + unit * 0.2));
        }
    }
    painter.restore();
}

QPixmap browserMarkPixmap(BrowserMark mark, const QPalette& palette) {
    QPixmap pixmap(browserMarkSide * 2, browserMarkSide * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    drawBrowserMark(painter, QRectF(0, 0, browserMarkSide, browserMarkSide), mark, browserMarkColour(mark, palette));
    return pixmap;
}

// Where a row's marks sit: right-aligned, 6 points apart, in the row's order.
std::vector<std::pair<BrowserMark, QRect>> browserMarkPlaces(const QRect& row, int marks) {
    std::vector<std::pair<BrowserMark, QRect>> places;
    int right = row.right() - 8;
    for (auto look = std::rbegin(browserMarkLooks); look != std::rend(browserMarkLooks); ++look) {
        if ((marks & look->mark) == 0) continue;
        places.emplace_back(look->mark, QRect(right - browserMarkSide + 1, row.center().y() - browserMarkSide / 2, browserMarkSide, browserMarkSide));
        right -= browserMarkSide + 6;
    }
    std::reverse(places.begin(), places.end());
    return places;
}

// Paints a section header, or a row: the name elided in the middle over its date in the caption
// font, the marks at the trailing edge.
class BrowserRowDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const QFontMetrics name(option.font);
        if (index.data(browserHeaderRole).toBool()) return {browserListWidth, name.height() + 12};
        const QFontMetrics caption(Theme::font(Theme::FontStyle::caption));
        return {browserListWidth, name.height() + 1 + caption.height() + 10};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const QPalette& palette = option.palette;
        if (index.data(browserHeaderRole).toBool()) {
            painter->save();
            QFont font = Theme::font(Theme::FontStyle::caption);
            font.setWeight(QFont::DemiBold);
            painter->setFont(font);
            painter->setPen(Theme::text(Theme::TextTier::secondary, palette));
            painter->drawText(option.rect.adjusted(8, 4, -8, 0), Qt::AlignLeft | Qt::AlignBottom,
                              index.data(Qt::DisplayRole).toString());
            painter->restore();
            return;
        }
        QStyleOptionViewItem plain = option;
        initStyleOption(&plain, index);
        plain.text.clear();
        option.widget->style()->drawPrimitive(QStyle::PE_PanelItemViewItem, &plain, painter, option.widget);

        const int marks = index.data(browserMarksRole).toInt();
        const auto places = browserMarkPlaces(option.rect, marks);
        const int textRight = places.empty() ? option.rect.right() - 8 : places.front().second.left() - 4;
        const QRect textBox(option.rect.left() + 10, option.rect.top() + 5, textRight - option.rect.left() - 10,
                            option.rect.height() - 10);
        const bool selected = (option.state & QStyle::State_Selected) != 0;
        painter->save();
        painter->setFont(option.font);
        painter->setPen(selected ? palette.color(QPalette::HighlightedText) : palette.color(QPalette::Text));
        const QFontMetrics nameMetrics(option.font);
        const QString name = nameMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideMiddle, textBox.width());
        painter->drawText(textBox, Qt::AlignLeft | Qt::AlignTop, name);
        const QFont captionFont = Theme::font(Theme::FontStyle::caption);
        painter->setFont(captionFont);
        painter->setPen(selected ? palette.color(QPalette::HighlightedText) : Theme::text(Theme::TextTier::secondary, palette));
        painter->drawText(textBox.adjusted(0, nameMetrics.height() + 1, 0, 0), Qt::AlignLeft | Qt::AlignTop,
                          QFontMetrics(captionFont).elidedText(index.data(browserDateRole).toString(), Qt::ElideRight, textBox.width()));
        for (const auto& [mark, box] : places) drawBrowserMark(*painter, box, mark, browserMarkColour(mark, palette));
        painter->restore();
    }

    // A mark's tooltip over the mark, the name over the rest of the row.
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override {
        if (event->type() != QEvent::ToolTip || index.data(browserHeaderRole).toBool()) {
            return QStyledItemDelegate::helpEvent(event, view, option, index);
        }
        for (const auto& [mark, box] : browserMarkPlaces(option.rect, index.data(browserMarksRole).toInt())) {
            if (!box.adjusted(-2, -2, 2, 2).contains(event->pos())) continue;
            for (const BrowserMarkLook& look : browserMarkLooks) {
                if (look.mark == mark) QToolTip::showText(event->globalPos(), QString::fromLatin1(look.tooltip), view);
            }
            return true;
        }
        // Tooltips guess at rich text: escaped inside a rich frame, a name shows as written.
        QToolTip::showText(event->globalPos(), "<qt>" + index.data(Qt::DisplayRole).toString().toHtmlEscaped() + "</qt>", view);
        return true;
    }
};

QLabel* browserLabel(QWidget* parent, const char* objectName) {
    auto* label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);  // names, holds and purposes come from the catalogue
    return label;
}

void setBrowserSecondary(QLabel* label, bool secondary) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Theme::text(secondary ? Theme::TextTier::secondary : Theme::TextTier::primary));
    label->setPalette(palette);
}

QLabel* browserHeading(const char* text) {
    auto* label = new QLabel(QString::fromLatin1(text));
    QFont font = Theme::font(Theme::FontStyle::caption);
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    setBrowserSecondary(label, true);
    return label;
}

// A tooltip shown exactly as written.
QString browserTooltip(const std::string& text) {
    return text.empty() ? QString() : "<qt>" + qs(text).toHtmlEscaped() + "</qt>";
}

}  // namespace

ModelBrowser::ModelBrowser(std::shared_ptr<BurlixController> controller, std::shared_ptr<ModelLibrary> library,
                           std::shared_ptr<ModelUsage> usage, std::function<void()> chosenByHand, QWidget* parent)
    : QWidget(parent),
      controller_(std::move(controller)),
      library_(std::move(library)),
      usage_(std::move(usage)),
      chosenByHand_(std::move(chosenByHand)),
      controlled_(std::make_shared<SessionControlledController>(controller_)),
      model_(library_, usage_.get()) {
    setObjectName("modelBrowser");
    setAccessibleName("modelBrowser");
    setFixedHeight(browserHeight);

    auto* frame = new QFrame(this);
    frame->setObjectName("modelBrowserFrame");
    // The rounded, faintly bordered box that holds both panes.
    QColor border = palette().color(QPalette::WindowText);
    border.setAlphaF(0.12f);
    frame->setStyleSheet(QString("#modelBrowserFrame { border: 1px solid %1; border-radius: 8px; }").arg(border.name(QColor::HexArgb)));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(frame);
    auto* panes = new QHBoxLayout(frame);
    panes->setContentsMargins(1, 1, 1, 1);
    panes->setSpacing(0);

    list_ = new QListWidget;
    list_->setObjectName("modelBrowserList");
    list_->setAccessibleName("Models");
    list_->setFixedWidth(browserListWidth);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setUniformItemSizes(false);
    list_->setItemDelegate(new BrowserRowDelegate(list_));
    list_->setMouseTracking(true);
    connect(list_, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
        if (item == nullptr || item->data(browserHeaderRole).toBool()) return;
        model_.select(item->data(browserIdRole).toString().toStdString());
        refresh();
    });
    panes->addWidget(list_);

    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::VLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setFixedWidth(1);
    panes->addWidget(divider);

    detailArea_ = new QScrollArea;
    detailArea_->setObjectName("modelBrowserDetailArea");
    detailArea_->setFrameShape(QFrame::NoFrame);
    detailArea_->setWidgetResizable(true);
    detailArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    detailArea_->setBackgroundRole(QPalette::Base);
    panes->addWidget(detailArea_, 1);
    buildDetail();

    adapter_ = new PublishedAdapter(this);
    adapter_->watch(controller_, controller_->roviroModel);
    adapter_->watch(library_, library_->installed);
    adapter_->watch(library_, library_->catalog);
    adapter_->watch(library_, library_->downloading);
    adapter_->watch(library_, library_->error);
    adapter_->watch(library_, library_->changed);
    if (usage_) {
        adapter_->watch(usage_, usage_->events);
        adapter_->watch(usage_, usage_->clipDays);
        adapter_->watch(usage_, usage_->countedAt);
    }
    adapter_->changed.subscribe([this] { refresh(); });
    refresh();
}

ModelBrowser::~ModelBrowser() = default;

void ModelBrowser::buildDetail() {
    auto* holder = new QWidget;
    holder->setObjectName("modelBrowserDetailHolder");
    holder->setAutoFillBackground(false);
    auto* holderLayout = new QVBoxLayout(holder);
    holderLayout->setContentsMargins(0, 0, 0, 0);

    detail_ = new QWidget;
    detail_->setObjectName("modelBrowserDetail");
    auto* column = new QVBoxLayout(detail_);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(12);

    auto* header = new QVBoxLayout;
    header->setSpacing(3);
    name_ = browserLabel(detail_, "modelBrowserName");
    QFont titleFont = Theme::font(Theme::FontStyle::title2);
    titleFont.setPointSizeF(15);
    titleFont.setWeight(QFont::DemiBold);
    name_->setFont(titleFont);
    name_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    metadata_ = browserLabel(detail_, "modelBrowserMetadata");
    metadata_->setFont(Theme::font(Theme::FontStyle::caption));
    metadata_->setWordWrap(true);
    setBrowserSecondary(metadata_, true);
    header->addWidget(name_);
    header->addWidget(metadata_);
    column->addLayout(header);

    auto* action = new QHBoxLayout;
    action->setSpacing(8);
    live_ = new QLabel("Live");
    live_->setObjectName("modelBrowserLive");
    {
        QPalette palette = live_->palette();
        palette.setColor(QPalette::WindowText, Theme::colour(Theme::Colour::green));
        live_->setPalette(palette);
    }
    auto* liveRow = new QWidget(detail_);
    auto* liveLayout = new QHBoxLayout(liveRow);
    liveLayout->setContentsMargins(0, 0, 0, 0);
    liveLayout->setSpacing(4);
    auto* liveMarkLabel = new QLabel(liveRow);
    liveMarkLabel->setPixmap(browserMarkPixmap(browserLiveMark, palette()));
    liveLayout->addWidget(liveMarkLabel);
    liveLayout->addWidget(live_);
    use_ = new QPushButton(detail_);
    use_->setObjectName("modelBrowserUse");
    connect(use_, &QPushButton::clicked, this, [this] { useSelected(); });
    progress_ = new QProgressBar(detail_);
    progress_->setObjectName("modelBrowserProgress");
    progress_->setRange(0, 0);  // busy: the library tells no fraction
    progress_->setFixedSize(60, 8);
    progress_->setTextVisible(false);
    action->addWidget(liveRow);
    action->addWidget(use_);
    action->addWidget(progress_);
    action->addStretch(1);
    column->addLayout(action);

    hold_ = browserLabel(detail_, "modelBrowserHold");
    hold_->setWordWrap(true);
    hold_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    hold_->setToolTip("Held from auto-latest");
    {
        QPalette palette = hold_->palette();
        palette.setColor(QPalette::WindowText, Theme::colour(Theme::Colour::orange));
        hold_->setPalette(palette);
    }
    auto* holdRow = new QWidget(detail_);
    holdRow->setObjectName("modelBrowserHoldRow");
    auto* holdLayout = new QHBoxLayout(holdRow);
    holdLayout->setContentsMargins(0, 0, 0, 0);
    holdLayout->setSpacing(6);
    auto* holdMark = new QLabel(holdRow);
    holdMark->setPixmap(browserMarkPixmap(browserHeldMark, palette()));
    holdMark->setToolTip("Held from auto-latest");
    holdLayout->addWidget(holdMark, 0, Qt::AlignTop);
    holdLayout->addWidget(hold_, 1);
    column->addWidget(holdRow);

    description_ = browserLabel(detail_, "modelBrowserDescription");
    description_->setWordWrap(true);
    description_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(description_);

    usageBlock_ = new QWidget(detail_);
    usageBlock_->setObjectName("modelBrowserUsage");
    auto* usageLayout = new QVBoxLayout(usageBlock_);
    usageLayout->setContentsMargins(0, 0, 0, 0);
    usageLayout->setSpacing(3);
    usageLayout->addWidget(browserHeading("On this computer"));
    usageLines_ = browserLabel(usageBlock_, "modelBrowserUsageLines");
    usageLines_->setWordWrap(true);
    usageLayout->addWidget(usageLines_);
    column->addWidget(usageBlock_);

    soundsBlock_ = new QWidget(detail_);
    soundsBlock_->setObjectName("modelBrowserSounds");
    auto* soundsLayout = new QVBoxLayout(soundsBlock_);
    soundsLayout->setContentsMargins(0, 0, 0, 0);
    soundsLayout->setSpacing(3);
    soundsLayout->addWidget(browserHeading("Sounds"));
    sounds_ = browserLabel(soundsBlock_, "modelBrowserSoundList");
    sounds_->setWordWrap(true);
    soundsLayout->addWidget(sounds_);
    column->addWidget(soundsBlock_);

    holderLayout->addWidget(detail_);
    holderLayout->addStretch(1);
    detailArea_->setWidget(holder);
}

void ModelBrowser::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    model_.appeared(*controller_->roviroModel);
    refresh();
}

void ModelBrowser::select(const std::string& id) {
    model_.select(id);
    refresh();
}

void ModelBrowser::refresh() {
    const ModelBrowserModel::Page page = model_.page(*controller_->roviroModel, clock->now());
    {
        const QSignalBlocker quiet(list_);
        const int scrolled = list_->verticalScrollBar() ? list_->verticalScrollBar()->value() : 0;
        list_->clear();
        QListWidgetItem* current = nullptr;
        for (const auto& section : page.sections) {
            auto* header = new QListWidgetItem(qs(section.title), list_);
            header->setData(browserHeaderRole, true);
            header->setFlags(Qt::ItemIsEnabled);
            for (const auto& row : section.rows) {
                auto* item = new QListWidgetItem(qs(row.name), list_);
                item->setData(browserIdRole, qs(row.id));
                item->setData(browserDateRole, qs(row.dateText));
                item->setData(browserMarksRole, (row.live ? browserLiveMark : 0) | (row.held ? browserHeldMark : 0) |
                                             (row.notDownloaded ? browserNotDownloadedMark : 0));
                item->setData(Qt::AccessibleTextRole, qs(row.name));
                if (model_.selection() && *model_.selection() == row.id) current = item;
            }
        }
        // A selection whose entry is gone highlights nothing.
        list_->setCurrentItem(current);
        if (current == nullptr) list_->clearSelection();
        list_->verticalScrollBar()->setValue(scrolled);
    }
    showDetail(page.detail ? &*page.detail : nullptr);
}

void ModelBrowser::showDetail(const ModelBrowserModel::Detail* detail) {
    detail_->setVisible(detail != nullptr);
    if (detail == nullptr) return;
    const QSignalBlocker quiet(use_);
    name_->setText(qs(detail->name));
    metadata_->setText(qs(detail->metadata));
    metadata_->setVisible(!detail->metadata.empty());

    live_->parentWidget()->setVisible(detail->live);
    use_->setVisible(!detail->live);
    use_->setText(qs(detail->actionTitle));
    use_->setAccessibleName(qs(detail->actionTitle));
    use_->setEnabled(detail->actionEnabled);
    progress_->setVisible(detail->showsProgress);

    hold_->parentWidget()->setVisible(detail->hold.has_value());
    hold_->setText(qs(detail->hold.value_or("")));

    description_->setText(qs(detail->description));
    setBrowserSecondary(description_, detail->descriptionIsPlaceholder);

    usageBlock_->setVisible(!detail->usageLines.empty());
    std::string lines;
    for (const std::string& line : detail->usageLines) lines += (lines.empty() ? "" : "\n") + line;
    usageLines_->setText(qs(lines));
    usageBlock_->setToolTip(browserTooltip(detail->usageTooltip));

    soundsBlock_->setVisible(!detail->sounds.empty());
    std::string sounds;
    // Shown by their names in a sentence ("horse call", "rolling R"), never as raw labels.
    for (const std::string& sound : detail->sounds) sounds += (sounds.empty() ? "" : ", ") + RoviroSound(sound).plotName();
    sounds_->setText(qs(sounds));
}

void ModelBrowser::useSelected() {
    const std::optional<ModelListing::Entry> entry = model_.selected();
    if (!entry) return;
    ModelListing::use(*entry, [controlled = controlled_]() -> ControlledController* { return controlled.get(); }, *library_,
                      chosenByHand_);
    refresh();
}

}  // namespace burlix
