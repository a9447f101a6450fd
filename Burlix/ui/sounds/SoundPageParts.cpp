#include "Burlix/ui/sounds/SoundPageParts.h"

#include <algorithm>

#include <QButtonGroup>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QSignalBlocker>

#include "Burlix/controller/BurlixController.h"
#include "Burlix/ui/Theme.h"
#include "Burlix/ui/QtText.h"
#include "Burlix/views/SoundPageModel.h"

namespace burlix::SoundPageParts {


void setThresholdsFromPlot(const std::weak_ptr<BurlixController>& controller, const RoviroSound& sound,
                           bool tuningContinuation, float confidence, float power) {
    const auto owner = controller.lock();
    if (!owner) return;
    const auto changed =
        SoundPageModel::thresholdsFromPlot(sound, owner->settingsFor(sound), tuningContinuation, confidence, power);
    if (changed) owner->setRoviroSoundSettings(*changed, sound, false);
}

QLabel* secondaryLabel(const std::string& objectName, bool callout, QLabel* styled) {
    QLabel* label = styled != nullptr ? styled : new QLabel;
    label->setObjectName(qs(objectName));
    label->setTextFormat(Qt::PlainText);
    label->setFont(Theme::font(callout ? Theme::FontStyle::callout : Theme::FontStyle::caption));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Theme::text(Theme::TextTier::secondary, palette));
    label->setPalette(palette);
    return label;
}

Segmented::Segmented(const std::string& objectName, const std::string& accessibleName,
                     const std::vector<std::string>& titles, std::function<void(int index)> chosen, QWidget* parent)
    : QWidget(parent) {
    setObjectName(qs(objectName));
    setAccessibleName(qs(accessibleName));
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(0);
    group_ = new QButtonGroup(this);
    group_->setExclusive(true);
    for (std::size_t index = 0; index < titles.size(); ++index) {
        auto* button = new QPushButton(qs(titles[index]));
        button->setObjectName(qs(objectName + "_" + titles[index]));
        button->setCheckable(true);
        button->setAccessibleName(qs(titles[index]));
        group_->addButton(button, static_cast<int>(index));
        line->addWidget(button);
        buttons_.push_back(button);
    }
    line->addStretch(1);
    QObject::connect(group_, &QButtonGroup::idClicked, this, [chosen = std::move(chosen)](int index) {
        if (chosen) chosen(index);
    });
}

void Segmented::show(int index) {
    const QSignalBlocker blocker(group_);
    if (index < 0 || index >= static_cast<int>(buttons_.size())) {
        // An exclusive group keeps one button checked: lift the rule to show none.
        group_->setExclusive(false);
        for (QPushButton* button : buttons_) button->setChecked(false);
        group_->setExclusive(true);
        return;
    }
    buttons_[static_cast<std::size_t>(index)]->setChecked(true);
}

int Segmented::shown() const { return group_->checkedId(); }

QPushButton* Segmented::button(int index) const { return buttons_.at(static_cast<std::size_t>(index)); }

AdaptiveGrid::AdaptiveGrid(int minimumColumnWidth, QWidget* parent)
    : QWidget(parent), minimumColumnWidth_(std::max(1, minimumColumnWidth)) {
    grid_ = new QGridLayout(this);
    grid_->setContentsMargins(0, 0, 0, 0);
    grid_->setHorizontalSpacing(8);
    grid_->setVerticalSpacing(6);
    grid_->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    // The columns follow the width given; they never hold the page wider than that.
    grid_->setSizeConstraint(QLayout::SetNoConstraint);
    setMinimumWidth(minimumColumnWidth_);
}

void AdaptiveGrid::addCell(QWidget* cell) {
    cells_.push_back(cell);
    columns_ = 0;  // lay out anew
    layOut();
}

void AdaptiveGrid::clear() {
    for (QWidget* cell : cells_) delete cell;
    cells_.clear();
    columns_ = 0;
}

void AdaptiveGrid::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layOut();
}

bool AdaptiveGrid::event(QEvent* event) {
    // A cell that grew (its rule text got longer) may no longer fit beside the others.
    if (event->type() == QEvent::LayoutRequest) layOut();
    return QWidget::event(event);
}

int AdaptiveGrid::columnWidth() const {
    int widest = minimumColumnWidth_;
    // As a layout sizes a cell: its hint, but never under its minimum nor over its maximum.
    for (const QWidget* cell : cells_) {
        widest = std::max(widest, cell->sizeHint().expandedTo(cell->minimumSize()).boundedTo(cell->maximumSize()).width());
    }
    return widest;
}

void AdaptiveGrid::layOut() {
    // Counted by what the cells need, not by the minimum alone: a second column of cells wider
    // than the minimum reached past the page's edge, cut off behind a sideways scroll bar.
    const int needed = columnWidth();
    const int columns = std::max(1, (width() + grid_->horizontalSpacing()) / (needed + grid_->horizontalSpacing()));
    setMinimumWidth(needed);
    if (columns == columns_) return;
    columns_ = columns;
    for (QWidget* cell : cells_) grid_->removeWidget(cell);
    for (int column = 0; column < grid_->columnCount(); ++column) grid_->setColumnMinimumWidth(column, 0);
    for (std::size_t index = 0; index < cells_.size(); ++index) {
        const int at = static_cast<int>(index);
        grid_->addWidget(cells_[index], at / columns, at % columns, Qt::AlignLeading | Qt::AlignVCenter);
    }
    for (int column = 0; column < columns; ++column) grid_->setColumnMinimumWidth(column, minimumColumnWidth_);
}

Stepper::Stepper(const std::string& objectName, long long minimum, long long maximum, long long step,
                 std::function<void(long long value)> stepped, QWidget* parent)
    : QWidget(parent), minimum_(minimum), maximum_(maximum), step_(step), stepped_(std::move(stepped)) {
    setObjectName(qs(objectName));
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(4);
    label_ = new QLabel;
    label_->setObjectName(qs(objectName + "Label"));
    label_->setTextFormat(Qt::PlainText);
    label_->setFont(Theme::monospacedDigits(label_->font()));
    line->addWidget(label_);
    down_ = new QPushButton(QStringLiteral("−"));
    down_->setObjectName(qs(objectName + "Down"));
    down_->setAccessibleName(QStringLiteral("Decrement"));
    down_->setFixedWidth(26);
    up_ = new QPushButton(QStringLiteral("+"));
    up_->setObjectName(qs(objectName + "Up"));
    up_->setAccessibleName(QStringLiteral("Increment"));
    up_->setFixedWidth(26);
    line->addWidget(down_);
    line->addWidget(up_);
    // A value off the range first steps to the nearer bound.
    QObject::connect(down_, &QPushButton::clicked, this, [this] {
        if (stepped_) stepped_(std::clamp(value_ - step_, minimum_, maximum_));
    });
    QObject::connect(up_, &QPushButton::clicked, this, [this] {
        if (stepped_) stepped_(std::clamp(value_ + step_, minimum_, maximum_));
    });
}

void Stepper::show(long long value, const std::string& label) {
    value_ = value;
    label_->setText(qs(label));
    setAccessibleName(qs(label));
    down_->setEnabled(value > minimum_);
    up_->setEnabled(value < maximum_);
}

}  // namespace burlix::SoundPageParts
