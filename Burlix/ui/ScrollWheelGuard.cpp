#include "Burlix/ui/ScrollWheelGuard.h"

#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QPointer>
#include <QScrollBar>

namespace burlix::ScrollWheelGuard {

namespace {

// Controls whose value the wheel changes; a scroll bar only scrolls.
bool changesWithWheel(const QWidget* widget) {
    if (qobject_cast<const QScrollBar*>(widget) != nullptr) return false;
    return qobject_cast<const QComboBox*>(widget) != nullptr || qobject_cast<const QAbstractSpinBox*>(widget) != nullptr ||
           qobject_cast<const QAbstractSlider*>(widget) != nullptr;
}

QAbstractScrollArea* enclosingScrollArea(QWidget* widget) {
    for (QWidget* up = widget->parentWidget(); up != nullptr && !up->isWindow(); up = up->parentWidget()) {
        if (auto* area = qobject_cast<QAbstractScrollArea*>(up)) return area;
    }
    return nullptr;
}

class Filter final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Polish && event->type() != QEvent::Wheel) return false;
        auto* widget = qobject_cast<QWidget*>(watched);
        if (widget == nullptr || !changesWithWheel(widget)) return false;
        if (event->type() == QEvent::Polish) {
            // The wheel must not hand such a control the focus on its way past.
            if ((widget->focusPolicy() & Qt::WheelFocus) == Qt::WheelFocus) widget->setFocusPolicy(Qt::StrongFocus);
            return false;
        }
        if (widget->hasFocus()) return false;
        QAbstractScrollArea* area = enclosingScrollArea(widget);
        if (area == nullptr) return false;
        // The page scrolls as if the pointer were over its empty space.
        QCoreApplication::sendEvent(area->viewport(), event);
        return true;
    }
};

}  // namespace

void install() {
    static QPointer<Filter> installed;
    if (installed || qApp == nullptr) return;
    installed = new Filter(qApp);
    qApp->installEventFilter(installed);
}

}  // namespace burlix::ScrollWheelGuard
