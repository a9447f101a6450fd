#include "Burlix/ui/BurlixRow.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>

namespace burlix {

namespace {

// The row's two parts: the title in its column beside the controls where the row has room for
// both, else the title on a line of its own with the controls under it across the row's width,
// so that a narrow window shows every control whole instead of cutting the row at its edge. A
// title too long for its column always stands above the controls, wrapped where it must.
class TitledRowLayout final : public QLayout {
public:
    static constexpr int stackedSpacing = 4;  // points between a title and the controls under it

    TitledRowLayout(QWidget* row, QLabel* title) : QLayout(row) {
        setContentsMargins(0, 0, 0, 0);
        addChildWidget(title);
        title_ = new QWidgetItem(title);
        controls_ = new QHBoxLayout;
        controls_->setContentsMargins(0, 0, 0, 0);
        controls_->setSpacing(BurlixRow::spacing);
        addChildLayout(controls_);
    }
    ~TitledRowLayout() override {
        delete title_;
        delete controls_;
    }

    QHBoxLayout* controls() const { return controls_; }

    void addItem(QLayoutItem*) override {}  // the row adds to its controls only
    int count() const override { return (title_ != nullptr) + (controls_ != nullptr); }
    QLayoutItem* itemAt(int index) const override {
        if (index == 0) return title_ != nullptr ? static_cast<QLayoutItem*>(title_) : controls_;
        return index == 1 && title_ != nullptr ? controls_ : nullptr;
    }
    QLayoutItem* takeAt(int index) override {
        QLayoutItem* taken = itemAt(index);
        if (taken == title_) title_ = nullptr;
        if (taken == controls_) controls_ = nullptr;
        return taken;
    }
    Qt::Orientations expandingDirections() const override {
        return controls_ != nullptr ? controls_->expandingDirections() : Qt::Orientations();
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        const int beside = width - BurlixRow::titleWidth - BurlixRow::spacing;
        if (sideBySide(width)) return std::max(titleHeight(BurlixRow::titleWidth), controlsHeight(beside));
        const int title = titleHeight(width);
        const int controls = controlsHeight(width);
        return title == 0 || controls == 0 ? title + controls : title + stackedSpacing + controls;
    }
    QSize minimumSize() const override {
        const QSize controls = controls_ != nullptr ? controls_->minimumSize() : QSize();
        const int title = shownTitle() ? std::min(title_->sizeHint().width(), BurlixRow::titleWidth) : 0;
        return {std::max(title, controls.width()), std::max(titleHeight(BurlixRow::titleWidth), controls.height())};
    }
    QSize sizeHint() const override {
        const QSize controls = controls_ != nullptr ? controls_->sizeHint() : QSize();
        if (!shownTitle()) return controls;
        return {BurlixRow::titleWidth + BurlixRow::spacing + controls.width(),
                std::max(titleHeight(BurlixRow::titleWidth), controls.height())};
    }
    void setGeometry(const QRect& rect) override {
        QLayout::setGeometry(rect);
        if (controls_ == nullptr) return;
        if (!shownTitle()) {
            controls_->setGeometry(rect);
            return;
        }
        if (sideBySide(rect.width())) {
            const int height = titleHeight(BurlixRow::titleWidth);
            title_->setGeometry(QRect(rect.x(), rect.y() + (rect.height() - height) / 2, BurlixRow::titleWidth, height));
            const int beside = BurlixRow::titleWidth + BurlixRow::spacing;
            controls_->setGeometry(QRect(rect.x() + beside, rect.y(), rect.width() - beside, rect.height()));
            return;
        }
        const int titleWidth = std::min(rect.width(), std::max(title_->sizeHint().width(), title_->minimumSize().width()));
        const int height = titleHeight(rect.width());
        title_->setGeometry(QRect(rect.x(), rect.y(), titleWidth, height));
        const int top = height + stackedSpacing;
        controls_->setGeometry(QRect(rect.x(), rect.y() + top, rect.width(), std::max(rect.height() - top, 0)));
    }

private:
    bool shownTitle() const { return title_ != nullptr && !title_->isEmpty(); }
    bool sideBySide(int width) const {
        if (!shownTitle()) return false;
        const bool titleFits = title_->sizeHint().width() <= BurlixRow::titleWidth;
        const int controls = controls_ != nullptr ? controls_->minimumSize().width() : 0;
        return titleFits && width >= BurlixRow::titleWidth + BurlixRow::spacing + controls;
    }
    int titleHeight(int width) const {
        if (!shownTitle()) return 0;
        return title_->hasHeightForWidth() ? title_->heightForWidth(width) : title_->sizeHint().height();
    }
    int controlsHeight(int width) const {
        if (controls_ == nullptr || controls_->isEmpty()) return 0;
        const int least = controls_->minimumSize().height();
        return std::max(least, controls_->hasHeightForWidth() ? controls_->heightForWidth(width) : controls_->sizeHint().height());
    }

    QWidgetItem* title_ = nullptr;
    QHBoxLayout* controls_ = nullptr;
};

}  // namespace

BurlixRow::BurlixRow(const std::string& title, const std::string& help, QWidget* content, QWidget* parent)
    : QWidget(parent) {
    title_ = new QLabel(QString::fromStdString(title));
    title_->setTextFormat(Qt::PlainText);
    title_->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    // A title that fits its column keeps the column's width wherever it stands, so that the rows
    // line up; a longer one wraps above its controls.
    title_->setWordWrap(title_->sizeHint().width() > titleWidth);
    if (!title_->wordWrap()) title_->setFixedWidth(titleWidth);
    auto* layout = new TitledRowLayout(this, title_);
    layout_ = layout->controls();
    setHelp(help);
    if (content != nullptr) addContent(content);
}

void BurlixRow::addContent(QWidget* widget) { layout_->addWidget(widget, 0, Qt::AlignVCenter); }

void BurlixRow::addStretch() { layout_->addStretch(1); }

void BurlixRow::setHelp(const std::string& help) {
    // Plain text: a help that holds "<" must not turn into markup.
    title_->setToolTip(help.empty() ? QString() : Qt::convertFromPlainText(QString::fromStdString(help)));
    title_->setAccessibleDescription(QString::fromStdString(help));
}

std::string BurlixRow::help() const { return title_->accessibleDescription().toStdString(); }

}  // namespace burlix
