#pragma once
// ApplicationShell: the platform's side of running the application, shared by the headless run
// loop and the Qt application: the one-instance lock, the termination protocol between the
// platform and BurlixAppDelegate (terminate now, later or not at all), SIGTERM and SIGINT as quit
// requests, and the headless run itself. Once termination is decided the delegate is told, and
// the work the control commands left running off the main actor is stopped and waited for.
//
// Threads: the shell lives on the main actor; `terminate` and the replies run there.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Burlix/app/BurlixAppDelegate.h"
#include "Platform/Files.h"

namespace burlix {

class ApplicationShell : public BurlixAppDelegate::Application {
public:
    // `endEventLoop` ends the event loop that `run` (or the Qt application) turns; the process
    // then ends with status 0.
    explicit ApplicationShell(std::function<void()> endEventLoop);

    // The delegate that termination requests are put to; set once before the event loop runs.
    void attach(BurlixAppDelegate& delegate) { delegate_ = &delegate; }

    void terminate() override;
    void replyToApplicationShouldTerminate(bool terminate) override;
    // Headless: a log line; no answer comes, so the application stays up and the next quit
    // request starts the flush again, as "Retry" would. Once the display went away, the answer
    // `leaveWithoutDisplay` gives.
    void showAlert(const std::string& message, const std::vector<std::string>& buttons,
                   std::function<void(int)> respond) override;

    // Whether termination has been decided (applicationWillTerminate has run).
    bool hasTerminated() const { return terminated_; }

    // --- the display gone ---

    // The process's exit status when its display went away while it ran (docs/using.md).
    static constexpr int displayGoneStatus = 3;
    // How many times a quit refused for unsaved changes is tried again once the display is gone,
    // where nobody can answer "Can't save N changes"; the next refusal quits as Force Quit does.
    static constexpr int displayGoneRetries = 3;
    // The longest that quit takes: its first round and each try again find changes unsaved, each
    // waits out the flush's deadline and the settling (read one step late at most), and the last
    // quits as Force Quit does. About 12 s.
    static constexpr double displayGoneQuitSeconds =
        (displayGoneRetries + 1) * (PersistenceFlush::quitTimeoutSeconds + BurlixAppDelegate::quitSettleSeconds +
                                    BurlixAppDelegate::quitSettleIntervalSeconds);
    // How long a thread that met the display's break and cannot go on waits for that quit to end
    // the process before it ends the process itself (Platform's `xConnectionLostGraceSeconds`):
    // the whole quit, and room for a busy main thread and for the quit's last steps (the services'
    // threads stopped and waited for), so that it never cuts the quit's last round short.
    static constexpr double displayGoneGraceSeconds = displayGoneQuitSeconds + 8;

    // The display went away: says so in the log and asks the delegate to terminate, as any quit
    // does. From then on the quit's alert is only logged and answered by itself, "Retry" up to
    // `displayGoneRetries` times, then "Force Quit". Later calls do nothing.
    void leaveWithoutDisplay();
    bool displayGone() const { return displayGone_; }
    // The status the process ends with: `displayGoneStatus` once the display went away, else 0.
    int exitStatus() const { return displayGone_ ? displayGoneStatus : 0; }

    // Ends the process with `status` once the application's run has returned, without running
    // static destructors underneath the threads the application's services keep to the end.
    [[noreturn]] static void endProcess(int status);

    // --- process set-up ---

    // Takes the one-instance lock (InstanceLock) for the life of the process; when another
    // application holds it, asks that one to bring its window forward ("show" on its control
    // socket, waiting a few seconds at most for the answer), says so on standard error
    // ("[Burlix] Burlix is already running") and answers false.
    static bool takeInstanceLock();
    // Turns SIGTERM and SIGINT into `onSignal` on the main actor (which must be installed), each
    // time one arrives, on a thread of its own ("Burlix signals"). Once per process.
    static void forwardTerminationSignals(std::function<void()> onSignal);
    // Ends that thread and waits for it (the quit does); later signals are ignored. Any thread.
    static void stopForwardingTerminationSignals();

    // Runs the application without a display: says so in one line, installs a run-loop main
    // actor on the calling (main) thread, launches the delegate with `services`, and turns the
    // loop until the application terminates. The control server's requests and the signals
    // quit through the delegate; so does a break of an X connection a layer opened all the same
    // (`leaveWithoutDisplay`). Returns the process status (`exitStatus`).
    static int runHeadless(BurlixAppDelegate::Services services);

    // The line said when no display can be used.
    static constexpr const char* headlessLine =
        "No display: windows, menus and clicks are unavailable; listening and the control socket run headless";

private:
    void finish();

    std::function<void()> endEventLoop_;
    BurlixAppDelegate* delegate_ = nullptr;
    bool terminated_ = false;
    bool displayGone_ = false;
    int alertsAnsweredWithoutDisplay_ = 0;
};

}  // namespace burlix
