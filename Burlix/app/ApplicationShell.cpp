#include "Burlix/app/ApplicationShell.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "Burlix/actions/ActionQueues.h"
#include "Burlix/app/BurlixControlServer.h"
#include "Burlix/clips/ClipMetadataRecovery.h"
#include "Burlix/guards/RoviroKeyboardMonitor.h"
#include "Burlix/review/CaptureTicket.h"
#include "BurlixCore/telemetry/CPULedger.h"
#include "Burlix/persistence/InstanceLock.h"
#include "Burlix/app/MainLoopObservers.h"
#include "Platform/Dispatch.h"
#include "Platform/InputEvents.h"
#include "Platform/Log.h"
#include "Platform/Sockets.h"

namespace burlix {

namespace {

// The write end of the signal pipe; the handler only writes one byte to it.
int signalPipeWriteEnd = -1;

// The thread that turns the pipe's bytes into quit requests, and the eventfd that ends it. The
// pipe itself stays open to the end of the process: the handler may still write to it, and a
// closed pipe would end the process with SIGPIPE or reach a file opened later under its number.
// Never destroyed, so that a process that ends without the quit never destroys a running thread.
struct SignalReader {
    std::mutex lock;
    std::thread thread;  // guarded by lock
    int stop = -1;       // guarded by lock
};

SignalReader& signalReader() {
    static SignalReader* const reader = new SignalReader();
    return *reader;
}

extern "C" void forwardSignal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipeWriteEnd, &byte, 1);
    errno = saved;
}

// Asks the running application, over its control socket, to bring its window forward, and waits
// a few seconds for its answer so that the window is up before this launch says it is running.
// Nothing is said when it cannot be asked: the launch's own line says enough.
void askRunningApplicationToShowItsWindow() {
    auto connected = sockets::connect(BurlixControlServer::socketURL(), sockets::kernelPathLimit());
    if (!connected) return;
    const int fd = connected->get();
    constexpr double answerSeconds = 5;
    if (!sockets::setTimeouts(fd, answerSeconds, answerSeconds) || !sockets::sendAll(fd, "{\"cmd\":\"show\"}\n")) return;
    std::string reply;
    char chunk[256];
    while (reply.find('\n') == std::string::npos) {
        const auto received = sockets::receive(fd, chunk);
        if (received && *received == 0) return;
        if (!received) {
            if (received.error().code == EINTR) continue;
            return;
        }
        reply.append(chunk, *received);
    }
}

}  // namespace

ApplicationShell::ApplicationShell(std::function<void()> endEventLoop) : endEventLoop_(std::move(endEventLoop)) {}

void ApplicationShell::terminate() {
    if (delegate_ == nullptr || terminated_) return;
    if (delegate_->applicationShouldTerminate() == BurlixAppDelegate::TerminateReply::now) finish();
}

void ApplicationShell::replyToApplicationShouldTerminate(bool terminate) {
    if (terminate) finish();
}

void ApplicationShell::showAlert(const std::string& message, const std::vector<std::string>&,
                                 std::function<void(int)> respond) {
    if (!displayGone_) {
        Log::line(message + " (no display: quit again to retry)");
        return;
    }
    // Nobody is left to answer: the quit's own answers, its first button ("Retry") while tries
    // remain, then its second ("Force Quit").
    const bool retry = alertsAnsweredWithoutDisplay_++ < displayGoneRetries;
    Log::line(message + (retry ? " (display gone: trying again)" : " (display gone: quitting without them)"));
    MainActor::async([respond = std::move(respond), retry] { respond(retry ? 1000 : 1001); });
}

void ApplicationShell::leaveWithoutDisplay() {
    if (displayGone_) return;
    displayGone_ = true;
    Log::line("Display gone: quitting");
    terminate();
}

void ApplicationShell::endProcess(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

void ApplicationShell::finish() {
    if (terminated_) return;
    terminated_ = true;
    if (delegate_ != nullptr) delegate_->applicationWillTerminate();
    // The control commands' passes over the clip folder stop at their next clip; none may run on
    // into the exit, where the registries they read are destroyed. Nor may the sound actions'
    // exchanges (each ends by its deadline), a maintenance of the recovery copies, a keyboard
    // thread whose monitor was let go on that thread, or a queue's thread let go by its own work.
    BurlixControlServer::commandThreads().stopAndWait();
    ActionQueues::waitForExchanges();
    DetectionHistory::CaptureTicket::maintenanceThreads().stopAndWait();
    ClipMetadataRecovery::maintenanceThreads().stopAndWait();
    RoviroKeyboardMonitor::releasedThreads().stopAndWait();
    ThreadExecutor::releasedThreads().stopAndWait();
    // Signals that come from now on find the pipe but no reader: the quit is under way.
    stopForwardingTerminationSignals();
    if (endEventLoop_) endEventLoop_();
}

bool ApplicationShell::takeInstanceLock() {
    auto lock = InstanceLock::tryAcquire();
    if (!lock) {
        if (lock.error().code == EAGAIN) {
            askRunningApplicationToShowItsWindow();
            Log::line("Burlix is already running");
        } else {
            Log::line("Instance lock failed: " + lock.error().describe());
        }
        return false;
    }
    // Held until the process ends; never destroyed, so that no exit path can let it go early.
    [[maybe_unused]] static FileLock* const held = new FileLock(std::move(*lock));
    return true;
}

void ApplicationShell::forwardTerminationSignals(std::function<void()> onSignal) {
    SignalReader& reader = signalReader();
    std::lock_guard guard(reader.lock);
    if (reader.thread.joinable()) return;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        Log::line("Signal pipe failed");
        return;
    }
    const int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop < 0) {
        Log::line("Signal pipe failed");
        ::close(ends[0]);
        ::close(ends[1]);
        return;
    }
    signalPipeWriteEnd = ends[1];
    ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
    struct sigaction action {};
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    reader.stop = stop;
    reader.thread = std::thread([readEnd = ends[0], stop, onSignal = std::move(onSignal)] {
        pthread_setname_np(pthread_self(), "Burlix signals");
        for (;;) {
            pollfd descriptors[2] = {{readEnd, POLLIN, 0}, {stop, POLLIN, 0}};
            if (::poll(descriptors, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if ((descriptors[1].revents & POLLIN) != 0) return;
            char byte = 0;
            const ssize_t got = ::read(readEnd, &byte, 1);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return;
            MainActor::async([onSignal] { onSignal(); });
        }
    });
}

void ApplicationShell::stopForwardingTerminationSignals() {
    SignalReader& reader = signalReader();
    std::lock_guard guard(reader.lock);
    if (!reader.thread.joinable()) return;
    const std::uint64_t one = 1;
    (void)!::write(reader.stop, &one, sizeof one);
    reader.thread.join();
    ::close(reader.stop);
    reader.stop = -1;
}

namespace {
// The headless run's shell, while its loop turns; read and written on the main actor alone.
ApplicationShell* headlessShell = nullptr;
}  // namespace

int ApplicationShell::runHeadless(BurlixAppDelegate::Services services) {
    Log::line(headlessLine);
    auto loop = std::make_shared<RunLoopExecutor>();
    MainActor::install(loop);
    ApplicationShell shell([loop] { loop->stop(); });
    // The launch found no display, but a layer reached one a moment later (it came up late, or
    // went while the layer opened it) and met its break: the display went away, and the program
    // leaves as a quit does. Told on the thread that met the break: handed to the main actor.
    headlessShell = &shell;
    if (!xConnectionLost) {
        xConnectionLost = [] {
            MainActor::async([] {
                if (headlessShell != nullptr) headlessShell->leaveWithoutDisplay();
            });
        };
    }
    BurlixAppDelegate delegate(shell, std::move(services));
    shell.attach(delegate);
    BurlixControlServer::requestTermination = [&shell] { shell.terminate(); };
    forwardTerminationSignals([&shell] { shell.terminate(); });
    MainLoopObservers::useRunLoop();
    MainActor::async([&delegate] { delegate.applicationDidFinishLaunching(); });
    loop->run();
    headlessShell = nullptr;
    MainLoopObservers::loopEnded(CPULedger::shared());
    BurlixControlServer::requestTermination = nullptr;
    return shell.exitStatus();
}

}  // namespace burlix
