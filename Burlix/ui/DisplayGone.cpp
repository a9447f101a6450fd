#include "Burlix/ui/DisplayGone.h"

#include <atomic>
#include <cstdio>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include "Burlix/app/ApplicationShell.h"
#include "Burlix/ui/QtMainExecutor.h"
#include "Platform/Dispatch.h"
#include "Platform/InputEvents.h"
#include "Platform/LostXConnection.h"

namespace burlix {

namespace {

// What Qt's xcb platform says when its connection broke, right before it calls exit(1): on the
// main thread when its loop finds the connection broken, on the thread that met it when its Xlib
// handler still stands.
constexpr const char* brokenConnectionWarning = "The X11 connection broke";
// What Qt's xcb platform says when it cannot open the display, before it aborts the process for
// want of a platform.
constexpr const char* refusedConnectionWarning = "could not connect to display";

// The watch's state: read and written on the main thread alone, except `previousHandler`, which
// every thread's messages read.
struct Watching {
    ApplicationShell* shell = nullptr;
    QtMainExecutor* executor = nullptr;
    DisplayGoneWatch* watch = nullptr;
    std::atomic<QtMessageHandler> previousHandler = nullptr;
    bool prepared = false;
    // Qt could not open the display that was there a moment before.
    std::atomic<bool> connectionRefused = false;
};

Watching& watching() {
    // Never destroyed: messages of other threads may come until the process ends.
    static Watching* const state = new Watching;
    return *state;
}

// Qt's connection is gone and Qt's loop would end the process the moment it turned again (or a
// request of Qt's, further up this thread, would go on over the dead connection): the quit runs
// from here, on the main actor's work alone, and the process ends once it decided.
[[noreturn]] void takeOver(Watching& state) {
    ApplicationShell& shell = *state.shell;
    MainActor::async([&shell] { shell.leaveWithoutDisplay(); });
    if (!shell.hasTerminated()) state.executor->runAlone();
    if (state.watch != nullptr && state.watch->afterLoop) state.watch->afterLoop();
    ApplicationShell::endProcess(shell.exitStatus());
}

void handleMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    Watching& state = watching();
    if (const QtMessageHandler previous = state.previousHandler.load()) {
        previous(type, context, message);
    } else {
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    }
    if (type == QtWarningMsg && message.startsWith(QLatin1String(brokenConnectionWarning))) {
        // Qt exits the moment this returns: the program leaves its own way instead.
        leaveForLostConnection();
    }
    if (type == QtWarningMsg && message.startsWith(QLatin1String(refusedConnectionWarning))) {
        state.connectionRefused = true;
    }
    // Qt found no platform to run on, having just been refused the display the program could
    // open before it: the display went away at the start, which is no fault of the installation.
    if (type == QtFatalMsg && state.connectionRefused) leaveForLostConnection();
}

}  // namespace

void DisplayGoneWatch::prepare() {
    Watching& state = watching();
    if (state.prepared) return;
    state.prepared = true;
    xConnectionLostStatus = ApplicationShell::displayGoneStatus;
    prepareXlib();
    state.previousHandler.store(qInstallMessageHandler(handleMessage));
}

DisplayGoneWatch::DisplayGoneWatch(ApplicationShell& shell, QtMainExecutor& executor) {
    prepare();
    Watching& state = watching();
    state.shell = &shell;
    state.executor = &executor;
    state.watch = this;
    // A break met by any thread on the program's own connections: the quit is asked on the main
    // actor (set once; it finds no shell once the watch stopped).
    if (!xConnectionLost) {
        xConnectionLost = [] {
            MainActor::async([] {
                if (ApplicationShell* watched = watching().shell) watched->leaveWithoutDisplay();
            });
        };
    }
    // A break the main thread met inside one of Qt's requests: the quit runs from there (set
    // once; with no watch the process ends at once).
    if (!xConnectionLostOnMainThread) {
        xConnectionLostOnMainThread = [] {
            Watching& watched = watching();
            if (watched.shell != nullptr) takeOver(watched);
        };
    }
    // Qt set its own Xlib handlers when it opened its display: the program's go back in place,
    // and a break of Qt's Xlib display counts as the program's own.
    reclaimXlibHandlers();
    if (const auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr) {
        if (Display* display = x11->display()) watchForLoss(display, nullptr);
    }
}

DisplayGoneWatch::~DisplayGoneWatch() { stop(); }

void DisplayGoneWatch::stop() {
    Watching& state = watching();
    if (state.watch != this) return;
    state.shell = nullptr;
    state.executor = nullptr;
    state.watch = nullptr;
}

}  // namespace burlix
