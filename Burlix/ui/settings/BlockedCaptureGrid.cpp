#include "Burlix/ui/settings/BlockedCaptureGrid.h"

#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/clips/ModelUsageRecords.h"
#include "Burlix/settings/BlockedCaptureGridModel.h"
#include "Burlix/ui/PrefRow.h"
#include "Burlix/ui/Theme.h"
#include "Burlix/ui/settings/SettingsEnvironment.h"
#include "Platform/Clock.h"

namespace burlix {

namespace {

std::string cellName(const RoviroSound& sound, BlockedCaptureCategory category) {
    return "blocked_" + sound.rawValue() + "_" + std::string(rawValue(category));
}

QLabel* caption(const std::string& text) {
    auto* label = new QLabel(QString::fromStdString(text));
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

}  // namespace

BlockedCaptureGrid::BlockedCaptureGrid(std::weak_ptr<BurlixController> controller, const SettingsEnvironment& environment,
                                       QWidget* parent)
    : QWidget(parent), controller_(std::move(controller)), environment_(environment) {
    setObjectName("blockedCaptureGrid");
    setToolTip(QString::fromStdString(BlockedCaptureGridModel::help()));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    lines_ = new QWidget;
    grid_ = new QGridLayout(lines_);
    grid_->setContentsMargins(0, 0, 0, 0);
    grid_->setHorizontalSpacing(12);
    grid_->setVerticalSpacing(4);
    column->addWidget(lines_, 0, Qt::AlignLeft);
    // The hover line keeps one line's height also when empty, so the grid never moves.
    hover_ = new PrefNote(" ");
    hover_->setObjectName("blockedHover");
    hover_->setWordWrap(false);
    hover_->setMinimumHeight(hover_->sizeHint().height());
    hover_->setText("");
    column->addWidget(hover_);
    refresh();
}

QWidget* BlockedCaptureGrid::cell(const RoviroSound& sound, BlockedCaptureCategory category) const {
    return lines_->findChild<QWidget*>(QString::fromStdString(cellName(sound, category)));
}

QLabel* BlockedCaptureGrid::title(const RoviroSound& sound) const {
    return lines_->findChild<QLabel*>(QString::fromStdString("blocked_" + sound.rawValue()));
}

void BlockedCaptureGrid::hoverable(QWidget* widget, std::function<std::string()> text) {
    widget->setAttribute(Qt::WA_Hover);
    widget->installEventFilter(this);
    hoverTexts_[widget] = std::move(text);
}

bool BlockedCaptureGrid::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Enter || event->type() == QEvent::HoverEnter) {
        if (hoverTexts_.contains(watched)) {
            hovered_ = watched;
            showHover();
        }
    } else if (event->type() == QEvent::Leave || event->type() == QEvent::HoverLeave) {
        if (hoverTexts_.contains(watched)) {
            hovered_ = nullptr;
            showHover();
        }
    }
    return QWidget::eventFilter(watched, event);
}

void BlockedCaptureGrid::showHover() {
    const auto found = hoverTexts_.find(hovered_);
    hover_->setText(found == hoverTexts_.end() ? QString() : QString::fromStdString(found->second()));
}

void BlockedCaptureGrid::place(QWidget* widget, int row, int column, Qt::Alignment alignment) {
    grid_->addWidget(widget, row, column, alignment);
    // A widget added to a shown grid would otherwise appear only once the event loop turns again,
    // leaving the lines blank (and the page growing under the pointer) while it is busy.
    widget->show();
}

void BlockedCaptureGrid::refresh() {
    hoverTexts_.clear();
    hovered_ = nullptr;
    while (QLayoutItem* item = grid_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const auto controller = controller_.lock();
    place(caption("Blocked by"), 0, 0);
    const auto categories = allCases<BlockedCaptureCategory>();
    for (std::size_t column = 0; column < categories.size(); ++column) {
        place(caption(std::string(BlockedCapture::title(categories[column]))), 0, static_cast<int>(column) + 1,
              Qt::AlignHCenter);
    }
    if (!controller) return;
    int row = 1;
    for (const RoviroSound& sound : BlockedCaptureGridModel::sounds(*controller->roviroModel, controller->modelCompoundSounds)) {
        auto* name = new QLabel(QString::fromStdString(sound.title()));
        name->setObjectName(QString::fromStdString("blocked_" + sound.rawValue()));
        // A long name ("Blow through lips") takes two lines where the page is narrow.
        name->setWordWrap(true);
        hoverable(name, [this, sound] { return BlockedCaptureGridModel::countText(sound, counts_); });
        place(name, row, 0);
        for (std::size_t column = 0; column < categories.size(); ++column) {
            const BlockedCaptureCategory category = categories[column];
            const BlockedCaptureGridModel::Cell shown = BlockedCaptureGridModel::cell(*controller, sound, category);
            QWidget* widget = nullptr;
            if (shown.reason) {
                auto* dash = new QLabel(QString::fromUtf8("\u2013"));
                dash->setMinimumWidth(16);
                dash->setAlignment(Qt::AlignCenter);
                dash->setForegroundRole(QPalette::PlaceholderText);
                hoverable(dash, [reason = *shown.reason] { return reason; });
                widget = dash;
            } else {
                auto* box = new QCheckBox;
                box->setAccessibleName(QString::fromStdString(std::string(BlockedCapture::title(category))));
                box->setChecked(shown.checked);
                hoverable(box, [this, sound, category] { return BlockedCaptureGridModel::checkboxHover(sound, category, counts_); });
                connect(box, &QCheckBox::toggled, this, [this, sound, category](bool on) {
                    if (const auto c = controller_.lock()) BlockedCaptureGridModel::setCaptured(*c, sound, category, on);
                    // Rebuilding under the box's own signal would delete it mid-call.
                    QMetaObject::invokeMethod(this, [this] { refresh(); }, Qt::QueuedConnection);
                });
                widget = box;
            }
            widget->setObjectName(QString::fromStdString(cellName(sound, category)));
            place(widget, row, static_cast<int>(column) + 1, Qt::AlignHCenter);
        }
        ++row;
    }
}

void BlockedCaptureGrid::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    refresh();
    loadCounts();
}

void BlockedCaptureGrid::loadCounts() {
    if (!environment_.runInBackground) return;
    QPointer<BlockedCaptureGrid> grid(this);
    const std::string today = ModelUsageDay::dayString(Clock::system().now());
    environment_.runInBackground([grid, today, clips = environment_.clipsFolder] {
        BlockedClipCounts::Counts counted = BlockedClipCounts::scan(clips, today);
        // A grid closed meanwhile drops the result.
        QMetaObject::invokeMethod(
            qApp,
            [grid, counted = std::move(counted)] {
                if (!grid) return;
                grid->counts_ = counted;
                grid->showHover();
            },
            Qt::QueuedConnection);
    });
}

}  // namespace burlix
