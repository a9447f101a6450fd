#include "tests/Burlix/ui/LayoutWholeness.h"

#include <algorithm>
#include <cmath>

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionFrame>
#include <QTabBar>
#include <QTextDocument>
#include <QToolButton>
#include <QWidget>

#include "Burlix/ui/ElidedLabel.h"

namespace burlix {
namespace layout_wholeness_tests {
namespace {

// A shown widget: where it lies in the root's coordinates, where it lies once the widgets around
// it below its scroll area's view have clipped it (its place on the page), and what of it can be seen.
struct Placed {
    QWidget* widget = nullptr;
    QRect whole;
    QRect onPage;
    QRect seen;
    const QWidget* view = nullptr;  // the viewport of the scroll area it scrolls in, if any
};

bool isScrollView(const QWidget* widget) {
    const auto* area = widget->parentWidget() == nullptr ? nullptr : qobject_cast<const QAbstractScrollArea*>(widget->parentWidget());
    return area != nullptr && area->viewport() == widget;
}

bool shownIn(const QWidget* widget, const QWidget* root) {
    return !widget->isWindow() && widget->isVisibleTo(root) && !widget->size().isEmpty();
}

std::string describe(const QWidget* widget) {
    std::string text = widget->metaObject()->className();
    if (!widget->objectName().isEmpty()) text += " \"" + widget->objectName().toStdString() + "\"";
    QString shown;
    if (const auto* label = qobject_cast<const QLabel*>(widget)) shown = label->text();
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) shown = button->text();
    if (!shown.isEmpty()) text += " '" + shown.left(40).toStdString() + (shown.size() > 40 ? "…'" : "'");
    // The nearest named widget around it, to tell alike widgets apart.
    for (const QWidget* above = widget->parentWidget(); above != nullptr; above = above->parentWidget()) {
        if (!above->objectName().isEmpty() && !above->objectName().startsWith("qt_")) {
            text += " in \"" + above->objectName().toStdString() + "\"";
            break;
        }
    }
    return text;
}

std::string geometry(const QRect& rect) {
    return std::to_string(rect.width()) + "x" + std::to_string(rect.height()) + " at " + std::to_string(rect.x()) + "," +
           std::to_string(rect.y());
}

Placed place(QWidget* widget, QWidget& root, std::vector<std::string>& faults) {
    Placed placed;
    placed.widget = widget;
    placed.whole = QRect(widget->mapTo(&root, QPoint(0, 0)), widget->size());
    placed.onPage = placed.whole;
    placed.seen = placed.whole;
    bool cut = false;
    for (QWidget* around = widget->parentWidget(); around != nullptr; around = around->parentWidget()) {
        const QRect area(around->mapTo(&root, QPoint(0, 0)), around->size());
        if (placed.view == nullptr && isScrollView(around)) placed.view = around;
        const bool sideways = placed.whole.left() < area.left() || placed.whole.right() > area.right();
        const bool upOrDown = placed.whole.top() < area.top() || placed.whole.bottom() > area.bottom();
        if (!cut && (sideways || (upOrDown && placed.view == nullptr))) {
            faults.push_back(describe(widget) + " (" + geometry(placed.whole) + ") is cut by " + describe(around) + " (" +
                             geometry(area) + ")");
            cut = true;
        }
        placed.seen &= area;
        if (placed.view == nullptr) placed.onPage &= area;
        if (around == &root) break;
    }
    return placed;
}

// The room a button's style leaves for its text and icon, and what they need.
std::pair<int, int> buttonRoom(QAbstractButton& button) {
    const QFontMetrics metrics = button.fontMetrics();
    QString text = button.text();
    text.replace("&&", QString(QChar(1))).remove('&').replace(QChar(1), "&");
    const bool icon = !button.icon().isNull();
    int needed = 0;
    for (const QString& line : text.split('\n')) needed = std::max(needed, metrics.horizontalAdvance(line));
    QStyleOptionButton option;
    option.initFrom(&button);
    option.text = button.text();
    option.icon = button.icon();
    option.iconSize = button.iconSize();
    QStyle* style = button.style();
    if (qobject_cast<QCheckBox*>(&button) != nullptr || qobject_cast<QRadioButton*>(&button) != nullptr) {
        const bool check = qobject_cast<QCheckBox*>(&button) != nullptr;
        const QRect contents =
            style->subElementRect(check ? QStyle::SE_CheckBoxContents : QStyle::SE_RadioButtonContents, &option, &button);
        if (icon) needed += button.iconSize().width() + 4;
        return {contents.width(), needed};
    }
    if (auto* push = qobject_cast<QPushButton*>(&button)) {
        if (push->isFlat()) option.features |= QStyleOptionButton::Flat;
        const QRect contents = style->subElementRect(QStyle::SE_PushButtonContents, &option, &button);
        if (icon) needed += button.iconSize().width() + 4;
        return {contents.width(), needed};
    }
    auto* tool = qobject_cast<QToolButton*>(&button);
    const bool iconShown = icon && tool != nullptr && tool->toolButtonStyle() != Qt::ToolButtonTextOnly;
    if (iconShown) needed += button.iconSize().width() + 4;
    const int frame = style->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, &button);
    return {button.width() - 2 * frame, needed};
}

void checkText(QWidget* widget, std::vector<std::string>& faults) {
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        if (label->text().isEmpty() || dynamic_cast<ElidedLabel*>(label) != nullptr) return;
        const int margin = label->margin();
        const QRect room = label->contentsRect().adjusted(margin, margin, -margin, -margin);
        const bool rich = label->textFormat() == Qt::RichText ||
                          (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
        QSize needed;
        if (rich) {
            QTextDocument document;
            document.setDefaultFont(label->font());
            document.setDocumentMargin(0);
            document.setHtml(label->text());
            if (label->wordWrap()) document.setTextWidth(room.width());
            needed = QSize(int(std::ceil(document.idealWidth())), int(std::ceil(document.size().height())));
        } else {
            const int flags = int(label->alignment()) | (label->wordWrap() ? int(Qt::TextWordWrap) : 0);
            needed = label->fontMetrics().boundingRect(QRect(0, 0, room.width(), 1'000'000), flags, label->text()).size();
        }
        // A line's last pixel of leading below its descent is no cut.
        if (needed.width() > room.width() || needed.height() > room.height() + 1) {
            faults.push_back(describe(label) + " needs " + std::to_string(needed.width()) + "x" +
                             std::to_string(needed.height()) + " and has " + std::to_string(room.width()) + "x" +
                             std::to_string(room.height()));
        }
        return;
    }
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        if (button->text().isEmpty()) return;
        const auto [room, needed] = buttonRoom(*button);
        if (needed > room) {
            faults.push_back(describe(button) + " needs " + std::to_string(needed) + " px for its text and has " +
                             std::to_string(room));
        }
        return;
    }
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
        if (edit->text().isEmpty() || edit->echoMode() != QLineEdit::Normal) return;
        // The style's frame, the edit's own margin of 2 pixels a side and its text margins.
        QStyleOptionFrame option;
        option.initFrom(edit);
        option.lineWidth = edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit) : 0;
        const QRect contents = edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit);
        const QMargins margins = edit->textMargins();
        const int room = contents.width() - 4 - margins.left() - margins.right();
        const int needed = edit->fontMetrics().horizontalAdvance(edit->text());
        if (needed > room) {
            faults.push_back(describe(edit) + " '" + edit->text().toStdString() + "' needs " + std::to_string(needed) +
                             " px for its text and has " + std::to_string(room));
        }
        return;
    }
    if (auto* bar = qobject_cast<QTabBar*>(widget)) {
        for (int index = 0; index < bar->count(); ++index) {
            if (bar->isTabVisible(index) && !bar->rect().contains(bar->tabRect(index))) {
                faults.push_back(describe(bar) + ": tab '" + bar->tabText(index).toStdString() + "' is out of sight");
            }
        }
    }
}

}  // namespace
}  // namespace layout_wholeness_tests

std::vector<std::string> test::layoutFaults(QWidget& root) {
    using namespace layout_wholeness_tests;
    std::vector<std::string> faults;
    std::vector<QWidget*> shown;
    for (QWidget* widget : root.findChildren<QWidget*>()) {
        if (shownIn(widget, &root)) shown.push_back(widget);
    }
    std::vector<Placed> leaves;
    for (QWidget* widget : shown) {
        checkText(widget, faults);
        if (auto* bar = qobject_cast<QScrollBar*>(widget); bar != nullptr && bar->orientation() == Qt::Horizontal) {
            faults.push_back(describe(bar) + " is shown: the page scrolls sideways");
        }
        if (auto* area = qobject_cast<QAbstractScrollArea*>(widget); area != nullptr && area->horizontalScrollBar()->maximum() > 0) {
            faults.push_back(describe(area) + " holds content " + std::to_string(area->horizontalScrollBar()->maximum()) +
                             " px wider than its view");
        }
        const auto children = widget->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
        const bool leaf = std::none_of(children.begin(), children.end(), [&](QWidget* child) { return shownIn(child, &root); });
        if (leaf) leaves.push_back(place(widget, root, faults));
    }
    for (std::size_t first = 0; first < leaves.size(); ++first) {
        for (std::size_t second = first + 1; second < leaves.size(); ++second) {
            const Placed& a = leaves[first];
            const Placed& b = leaves[second];
            const bool onOnePage = a.view != nullptr && a.view == b.view;
            const QRect common = onOnePage ? (a.onPage & b.onPage) : (a.seen & b.seen);
            if (!common.isEmpty()) {
                faults.push_back(describe(a.widget) + " (" + geometry(a.whole) + ") overlaps " + describe(b.widget) + " (" +
                                 geometry(b.whole) + ")");
            }
        }
    }
    return faults;
}

}  // namespace burlix
