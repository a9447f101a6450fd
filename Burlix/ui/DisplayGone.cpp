#include "Burlix/ui/DisplayGone.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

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

// --- a display that goes while Qt sets itself up ---
//
// Qt's xcb platform reads the replies of its first requests without checking them all: a display
// that goes while it sets itself up (in the QApplication's making) can make it dereference null.
// Until the watch lives (or the program goes on without a display), a fault on the main thread
// while the display cannot be reached is the display's going, and ends the process as one; any
// other fault stays the fault it was.

// The display's local socket, abstract and on disk ("/tmp/.X11-unix/X0" for ":0"), made before
// any fault: the handler only connects. Empty for a display elsewhere, whose going is not told.
struct DisplaySocket {
    sockaddr_un abstract{};
    sockaddr_un path{};
    socklen_t abstractLength = 0;
    socklen_t pathLength = 0;
};
DisplaySocket displaySocket;
// The line and the status of a fault taken for the display's going.
constexpr char faultLine[] = "[Burlix] Display gone: quitting at-once=true fault=true status=3\n";
static_assert(ApplicationShell::displayGoneStatus == 3, "the fault line says the status");
struct sigaction previousFaultAction[2];
constexpr int guardedFaults[2] = {SIGSEGV, SIGBUS};

void findDisplaySocket() {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr) return;
    std::string_view display(name);
    if (display.starts_with("unix:")) display.remove_prefix(4);
    if (!display.starts_with(':')) return;
    display.remove_prefix(1);
    const std::string number(display.substr(0, display.find('.')));
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return;
    const std::string file = "/tmp/.X11-unix/X" + number;
    if (file.size() + 1 >= sizeof displaySocket.path.sun_path) return;
    displaySocket.path.sun_family = AF_UNIX;
    std::memcpy(displaySocket.path.sun_path, file.c_str(), file.size() + 1);
    displaySocket.pathLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + file.size() + 1);
    displaySocket.abstract.sun_family = AF_UNIX;
    std::memcpy(displaySocket.abstract.sun_path + 1, file.c_str(), file.size());
    displaySocket.abstractLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + file.size());
}

// Whether the display's server still answers: it takes a connection and replies to the opening of
// one (whatever the reply: a refusal for want of a cookie is an answer too) within a few seconds.
// A dead server's socket may still take connections for a moment, held by a helper it started
// (the keymap compiler). True for a display whose socket is not known. Only calls that are safe in
// a signal handler.
bool displayReachable() {
    if (displaySocket.pathLength == 0) return true;
    // The opening of a connection, least significant byte first, protocol 11.0, no authorisation.
    constexpr unsigned char opening[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    constexpr int answerMilliseconds = 5000;
    for (const auto& [address, length] : {std::pair{&displaySocket.abstract, displaySocket.abstractLength},
                                          std::pair{&displaySocket.path, displaySocket.pathLength}}) {
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe < 0) return true;
        bool answered = false;
        if (::connect(probe, reinterpret_cast<const sockaddr*>(address), length) == 0 &&
            ::send(probe, opening, sizeof opening, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof opening)) {
            pollfd reply{probe, POLLIN, 0};
            unsigned char first = 0;
            answered = ::poll(&reply, 1, answerMilliseconds) == 1 && ::recv(probe, &first, 1, 0) == 1;
        }
        ::close(probe);
        if (answered) return true;
    }
    return false;
}

extern "C" void faultWhileQtSetsUp(int) {
    // SA_RESETHAND put the default action back: a fault that is not the display's happens again
    // when this returns, and ends the process as it would have.
    if (::gettid() != ::getpid() || displayReachable()) return;
    (void)!::write(STDERR_FILENO, faultLine, sizeof faultLine - 1);
    ::_exit(ApplicationShell::displayGoneStatus);
}

// libxcb writes to the server's socket without MSG_NOSIGNAL: a write after the server went away
// would end the process by SIGPIPE before the connection could be found broken. A handler that
// does nothing leaves the write its EPIPE, which xcb takes for the broken connection; unlike an
// ignored signal, a handler does not pass on to the programs the process starts.
extern "C" void keepBrokenPipeAWriteError(int) {}

void catchBrokenPipes() {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;
    struct sigaction action {};
    action.sa_handler = keepBrokenPipeAWriteError;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGPIPE, &action, nullptr);
}

void guardQtSetUp() {
    findDisplaySocket();
    struct sigaction action {};
    action.sa_handler = faultWhileQtSetsUp;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (int index = 0; index < 2; ++index) ::sigaction(guardedFaults[index], &action, &previousFaultAction[index]);
}

void endQtSetUpGuard() {
    for (int index = 0; index < 2; ++index) ::sigaction(guardedFaults[index], &previousFaultAction[index], nullptr);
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
    // Qt gives up (it found no platform to run on, having just been refused the display the
    // program could open before it, say) where the display went away: no fault of the
    // installation, and no abort.
    if (type == QtFatalMsg && (state.connectionRefused || !displayReachable())) leaveForLostConnection();
}

}  // namespace

void DisplayGoneWatch::prepare() {
    Watching& state = watching();
    if (state.prepared) return;
    state.prepared = true;
    xConnectionLostStatus = ApplicationShell::displayGoneStatus;
    xConnectionLostGraceSeconds = ApplicationShell::displayGoneGraceSeconds;
    prepareXlib();
    catchBrokenPipes();
    guardQtSetUp();
    state.previousHandler.store(qInstallMessageHandler(handleMessage));
}

void DisplayGoneWatch::goOnWithoutDisplay() {
    prepare();
    endQtSetUpGuard();
}

DisplayGoneWatch::DisplayGoneWatch(ApplicationShell& shell, QtMainExecutor& executor) {
    prepare();
    endQtSetUpGuard();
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
