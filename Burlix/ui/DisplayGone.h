#pragma once
// DisplayGone: the application's end when its X display goes away (the server ends at a logout,
// or crashes). Left to themselves, Xlib and Qt's xcb platform each end the process on the spot,
// from whichever thread met the broken connection, while the program's threads still run: static
// objects were then destroyed underneath them, some from a thread that did not own them, and the
// process sometimes died by a signal, with captures still waiting in memory.
//
// While a watch lives, the program quits as a quit does instead (`ApplicationShell::
// leaveWithoutDisplay`), from its main thread, and ends with `ApplicationShell::displayGoneStatus`:
// - a break of one of the program's own connections (the input layers, the hot key) met on any
//   thread, or of Qt's Xlib display met on a thread other than the main one, is handed over by
//   Platform's `xConnectionLost`: the quit is asked on the main actor, through Qt's loop while it
//   still turns;
// - a break of Qt's own connection Qt announces on the main thread ("The X11 connection broke")
//   right before it would exit there, and a break of Qt's Xlib display met on the main thread
//   (inside one of Qt's requests, which would go on over the dead connection) Platform hands over
//   there (`xConnectionLostOnMainThread`). The watch takes over and never returns to Qt: the main
//   actor's work goes on without Qt's loop (`QtMainExecutor::runAlone`) until the quit has
//   decided, then `afterLoop` runs and the process ends (`ApplicationShell::endProcess`).
// Before a watch lives (from `prepare` on, while Qt opens its display and the application is
// made), and after it stopped, nothing waits to be saved: a display that goes ends the process at
// once with the same status and line (Platform's `leaveForLostConnection`), also when it went
// before Qt could connect to it, where Qt would abort. A fault on the main thread while the
// display cannot be reached counts as the display's going only during that start-up: until the
// watch lives, or until the program goes on without a display (`goOnWithoutDisplay`).
//
// Main thread only (the QApplication's); the watch must not outlive the shell or the executor.
#include <functional>

namespace burlix {

class ApplicationShell;
class QtMainExecutor;

class DisplayGoneWatch {
public:
    // Makes ready for the display's loss before any display opens (Qt's included): the status,
    // the program's Xlib handlers and the message handler that catches Qt's news of a broken or
    // refused connection. Once per process, on the main thread.
    static void prepare();
    // The launch found no display and the program runs without one: its start-up's X calls are
    // done, and from now on a fault is the fault it is, ended by its own signal with its evidence
    // (a dead server named by DISPLAY no longer turns every crash into the display's going).
    static void goOnWithoutDisplay();

    // Starts watching; the QApplication must exist and the shell have its delegate. Only one watch
    // lives at a time. Calls `prepare`.
    DisplayGoneWatch(ApplicationShell& shell, QtMainExecutor& executor);
    ~DisplayGoneWatch();
    DisplayGoneWatch(const DisplayGoneWatch&) = delete;
    DisplayGoneWatch& operator=(const DisplayGoneWatch&) = delete;

    // What the application does once its loop has returned that matters at a quit (where the
    // window stood), done too before a process whose loop could turn no more ends.
    std::function<void()> afterLoop;

    // Stops watching, for the application's end after its loop returned; a break from now on is
    // left to the platform. Done by the destructor too.
    void stop();
};

}  // namespace burlix
