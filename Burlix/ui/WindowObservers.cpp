#include "Burlix/ui/WindowObservers.h"

#include <QEvent>
#include <QGuiApplication>
#include <QTimer>
#include <QWindow>

#include "Burlix/views/WindowCover.h"
#include "Platform/InputEvents.h"

namespace burlix {

namespace {

bool reportsOn(QEvent::Type type) {
    switch (type) {
        case QEvent::WindowActivate:
        case QEvent::WindowDeactivate:
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::Expose:
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::WindowStateChange:
        case QEvent::Close: return true;
        default: return false;
    }
}

bool applicationIsActive() { return QGuiApplication::applicationState() == Qt::ApplicationActive; }

}  // namespace

WindowFocusObserver::WindowFocusObserver(QWidget* window, std::function<void(bool)> onChange)
    : QObject(window), window_(window), onChange_(std::move(onChange)) {
    window->installEventFilter(this);
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this] { report(); });
    report();
}

bool WindowFocusObserver::isFocused(const QWidget* window) {
    return window != nullptr && window->isActiveWindow() && window->isVisible() && !window->isMinimized() &&
           applicationIsActive();
}

void WindowFocusObserver::report() {
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (window_ && onChange_) onChange_(isFocused(window_));
        },
        Qt::QueuedConnection);
}

bool WindowFocusObserver::eventFilter(QObject* watched, QEvent* event) {
    if (reportsOn(event->type())) report();
    return QObject::eventFilter(watched, event);
}

WindowVisibilityObserver::WindowVisibilityObserver(QWidget* window, std::function<void(bool)> onChange,
                                                   InputEvents* windows)
    : QObject(window), window_(window), onChange_(std::move(onChange)), windows_(windows) {
    window->installEventFilter(this);
    watchNativeWindow();
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this] { report(); });
    coverTimer_ = new QTimer(this);
    coverTimer_->setTimerType(Qt::CoarseTimer);
    connect(coverTimer_, &QTimer::timeout, this, [this] { report(); });
    coverTimer_->start(coverCheckMilliseconds);
    report();
}

void WindowVisibilityObserver::watchNativeWindow() {
    // Exposure is told to the native window, not the widget.
    if (window_ && window_->windowHandle() != nullptr) window_->windowHandle()->installEventFilter(this);
}

bool WindowVisibilityObserver::isVisible() const {
    if (!window_) return false;
    const QWindow* native = window_->windowHandle();
    if (!window_->isVisible() || window_->isMinimized() || native == nullptr || !native->isExposed()) return false;
    if (windows_ == nullptr) return true;
    const bool frontmost = window_->isActiveWindow() && applicationIsActive();
    return !WindowCover::isCovered(window_->winId(), frontmost, windows_->windowStack());
}

void WindowVisibilityObserver::report() {
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Without a window nothing is reported.
            if (window_ && onChange_) onChange_(isVisible());
        },
        Qt::QueuedConnection);
}

bool WindowVisibilityObserver::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Show) watchNativeWindow();
    if (reportsOn(event->type())) report();
    return QObject::eventFilter(watched, event);
}

}  // namespace burlix
