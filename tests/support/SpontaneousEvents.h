#pragma once
// Delivers an input event to a widget as if the window system had sent it. Qt gives some rules
// only to such events (the wheel's focus and propagation, the tool tips that a resting pointer
// wakes), and QApplication::sendEvent always delivers an event as the program's own.
//
// Header only: QtTest's marker is inline, so no test library is linked for it.
#include <QApplication>
#include <QtTest/QSpontaneKeyEvent>

namespace burlix::test {

inline bool deliverFromWindowSystem(QObject* target, QEvent& event) {
    QSpontaneKeyEvent::setSpontaneous(&event);
    return QApplication::instance()->notify(target, &event);
}

}  // namespace burlix::test
