#include "Burlix/ui/ToolTips.h"

#include <algorithm>

#include <QApplication>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QStringList>
#include <QTextDocument>
#include <QToolTip>
#include <QWidget>

namespace burlix::ToolTips {

namespace {

constexpr int readableCharacters = 60;

class ToolTipFilter final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!watched->isWidgetType()) return false;
        auto* widget = static_cast<QWidget*>(watched);
        if (event->type() == QEvent::Show) {
            // Before the pointer can rest on it: Qt wakes a tip only over the active window or
            // over a window that asks for tips always.
            if (widget->isWindow() && !widget->testAttribute(Qt::WA_AlwaysShowToolTips)) {
                widget->setAttribute(Qt::WA_AlwaysShowToolTips);
            }
            return false;
        }
        if (event->type() != QEvent::ToolTip) return false;
        const QString tip = widget->toolTip();
        if (tip.isEmpty() || Qt::mightBeRichText(tip)) return false;
        const QFontMetrics metrics(QToolTip::font());
        int widest = 0;
        for (const QString& line : tip.split('\n')) widest = std::max(widest, metrics.horizontalAdvance(line));
        if (widest <= readableWidth()) return false;
        // Broken into lines here: the tip stays plain text (shown as written), only narrower.
        const QString wrapped = wrappedLines(tip, metrics, readableWidth());
        QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), wrapped, widget, QRect(), widget->toolTipDuration());
        return true;
    }
};

}  // namespace

int readableWidth() { return QFontMetrics(QToolTip::font()).averageCharWidth() * readableCharacters; }

void install(QApplication& application) {
    // Found by name: the filter has no meta-object of its own for a typed search.
    static constexpr const char* filterName = "burlixToolTips";
    if (application.findChild<QObject*>(filterName, Qt::FindDirectChildrenOnly) != nullptr) return;
    auto* filter = new ToolTipFilter(&application);
    filter->setObjectName(filterName);
    application.installEventFilter(filter);
}

QString wrappedLines(const QString& text, const QFontMetrics& metrics, int width) {
    QStringList lines;
    for (const QString& paragraph : text.split('\n')) {
        QString line;
        for (const QString& word : paragraph.split(' ', Qt::SkipEmptyParts)) {
            const QString longer = line.isEmpty() ? word : line + ' ' + word;
            if (!line.isEmpty() && metrics.horizontalAdvance(longer) > width) {
                lines.append(line);
                line = word;
            } else {
                line = longer;
            }
        }
        lines.append(line);
    }
    return lines.join('\n');
}

}  // namespace burlix::ToolTips
