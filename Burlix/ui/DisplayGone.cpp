#include "Burlix/ui/DisplayGone.h"

#include <atomic>
#include <cstdio>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QThread>
#include <QtGui/qguiapplication_platform.h>

#include "Burlix/app/ApplicationShell.h"
#include "Burlix/ui/QtMainExecutor.h"
#include "Platform/Dispatch.h"
#include "Platform/InputEvents.h"

namespace burlix {

namespace {

// What Qt's xcb platform says on the main thread when its connection broke, right before it
// calls exit(1) there.
constexpr const char* brokenConnectionWarning = "The X11 connection broke";

// The watch's state: read and written on the main thread alone, except `previousHandler`, which
// every thread's messages read.
struct Watching {
    ApplicationShell* shell = nullptr;
    QtMainExecutor* executor = nullptr;
    DisplayGoneWatch* watch = nullptr;
    std::atomic<QtMessageHandler> previousHandler = nullptr;
    bool handlerInstalled = false;
};

Watching& watching() {
    // Never destroyed: messages of other threads may come until the process ends.
    static Watching* const state = new Watching;
    return *state;
}

bool onMainThread() {
    const QCoreApplication* application = QCoreApplication::instance();
    return application != nullptr && QThread::currentThread() == application->thread();
}

// Qt's connection is gone and Qt's loop would end the process the moment it turned again: the
// quit runs from here, on the main actor's work alone, and the process ends once it decided.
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
    if (type == QtWarningMsg && onMainThread() && state.shell != nullptr &&
        message.startsWith(QLatin1String(brokenConnectionWarning)))
        takeOver(state);
}

}  // namespace

DisplayGoneWatch::DisplayGoneWatch(ApplicationShell& shell, QtMainExecutor& executor) {
    Watching& state = watching();
    state.shell = &shell;
    state.executor = &executor;
    state.watch = this;
    // A break met by any thread on the program's own connections: the quit is asked on the main
    // actor (set once; it finds no shell once the watch stopped).
    xConnectionLostStatus = ApplicationShell::displayGoneStatus;
    if (!xConnectionLost) {
        xConnectionLost = [] {
            MainActor::async([] {
                if (ApplicationShell* watched = watching().shell) watched->leaveWithoutDisplay();
            });
        };
    }
    // Qt set its own Xlib handlers when it opened its display: the program's go back in place,
    // and a break of Qt's Xlib display counts as the program's own.
    reclaimXlibHandlers();
    if (const auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr) {
        if (Display* display = x11->display()) watchForLoss(display, nullptr);
    }
    if (!state.handlerInstalled) {
        state.handlerInstalled = true;
        state.previousHandler.store(qInstallMessageHandler(handleMessage));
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
