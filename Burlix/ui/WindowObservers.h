#pragma once
// WindowFocusObserver and WindowVisibilityObserver: what the main window needs to know to decide
// which live work runs. Each watches one window and reports a Boolean through its callback:
// whether the window is the focused window of the active application, and whether the user can
// actually see it (shown, not minimised, exposed, and not wholly covered by another window).
//
// They report after every window event that may change the answer (activation, show and hide,
// expose, move, resize, minimise, close) and every change of the application's state; the
// visibility observer also checks every 2 s, since another program's window may cover ours
// without telling us. Each report is evaluated on a later turn of the event loop and always
// calls back (callers compare with what they had); a window gone by then reports nothing more.
// X11 has no hidden application, so only the application's active state counts.
//
// Main thread only. The observers are children of the window they watch.
#include <functional>

#include <QObject>
#include <QPointer>
#include <QWidget>

class QTimer;

namespace burlix {

class InputEvents;

class WindowFocusObserver final : public QObject {
public:
    WindowFocusObserver(QWidget* window, std::function<void(bool)> onChange);

    // Evaluates on the next turn of the event loop.
    void report();
    // The window is visible, not minimised, the active window, and the application is active.
    static bool isFocused(const QWidget* window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> window_;
    std::function<void(bool)> onChange_;
};

class WindowVisibilityObserver final : public QObject {
public:
    static constexpr int coverCheckMilliseconds = 2000;

    // `windows` gives the display's stacking list for the covered test; null (no display, or
    // offscreen) never counts the window as covered. It must outlive the observer.
    WindowVisibilityObserver(QWidget* window, std::function<void(bool)> onChange, InputEvents* windows);

    void report();
    // Whether the user can see the window now.
    bool isVisible() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void watchNativeWindow();

    QPointer<QWidget> window_;
    std::function<void(bool)> onChange_;
    InputEvents* windows_;
    QTimer* coverTimer_ = nullptr;
};

}  // namespace burlix
