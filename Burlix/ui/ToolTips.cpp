#include "Burlix/ui/ToolTips.h"

#include <algorithm>

#include <QApplication>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QTextDocument>
#include <QToolTip>
#include <QWidget>

namespace burlix::ToolTips {

namespace {

constexpr int readableCharacters = 60;

class WrappingFilter final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::ToolTip || !watched->isWidgetType()) return false;
        auto* widget = static_cast<QWidget*>(watched);
        const QString tip = widget->toolTip();
        if (tip.isEmpty() || Qt::mightBeRichText(tip)) return false;
        const QFontMetrics metrics(QToolTip::font());
        int widest = 0;
        for (const QString& line : tip.split('\n')) widest = std::max(widest, metrics.horizontalAdvance(line));
        if (widest <= readableWidth()) return false;
        // A table of the readable width holds the text: the tip label lays rich text out at that
        // width, each paragraph of the help its own.
        const QString wrapped = QStringLiteral("<table width=\"%1\" cellspacing=\"0\" cellpadding=\"0\"><tr><td>%2</td></tr></table>")
                                    .arg(readableWidth())
                                    .arg(Qt::convertFromPlainText(tip, Qt::WhiteSpaceNormal));
        QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), wrapped, widget, QRect(), widget->toolTipDuration());
        return true;
    }
};

}  // namespace

int readableWidth() { return QFontMetrics(QToolTip::font()).averageCharWidth() * readableCharacters; }

void wrapLongTips(QApplication& application) {
    if (application.findChild<WrappingFilter*>(QString(), Qt::FindDirectChildrenOnly) != nullptr) return;
    application.installEventFilter(new WrappingFilter(&application));
}

}  // namespace burlix::ToolTips
