#include "Burlix/ui/QtMainLoop.h"

#include <QAbstractEventDispatcher>
#include <QApplication>

#include "BurlixCore/telemetry/CPULedger.h"
#include "Burlix/app/MainLoopObservers.h"
#include "Burlix/app/MainThreadWatch.h"

namespace burlix::QtMainLoop {

namespace {

// Tells the ledger when the main loop is about to block and when it has work again. The
// dispatcher's own "awake" is not enough: the glib dispatcher delivers what woke it before it
// says so, and the plain one fires timers after its poll without saying it. So the first event
// delivered on the main thread after a block (every event passes the application's filters)
// counts as the wake-up too.
class LoopListener final : public QObject {
public:
    LoopListener(CPULedger& ledger, QObject* parent) : QObject(parent), ledger_(ledger) {}

    // The main-thread watch hears the same: a loop that waits answers a probe at once.
    void blocks() {
        ledger_.recordMainRunLoopActivity(CPULedger::RunLoopActivity::beforeWaiting);
        asleep_ = true;
        MainThreadWatch::shared().noteMainWaiting(true);
    }
    void wakes() {
        if (!asleep_) return;
        asleep_ = false;
        MainThreadWatch::shared().noteMainWaiting(false);
        ledger_.recordMainRunLoopActivity(CPULedger::RunLoopActivity::afterWaiting);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (asleep_) wakes();
        return QObject::eventFilter(watched, event);
    }

private:
    CPULedger& ledger_;
    bool asleep_ = false;
};

}  // namespace

void observeForLedger() {
    MainLoopObservers::install = [](CPULedger& ledger) {
        ledger.recordMainRunLoopActivity(CPULedger::RunLoopActivity::entry);
        QCoreApplication* application = QCoreApplication::instance();
        QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(application->thread());
        auto* listener = new LoopListener(ledger, application);
        application->installEventFilter(listener);
        if (dispatcher == nullptr) return;
        QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, listener, [listener] { listener->blocks(); });
        QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, listener, [listener] { listener->wakes(); });
    };
}

int exec() {
    const int code = QApplication::exec();
    MainLoopObservers::loopEnded(CPULedger::shared());
    return code;
}

}  // namespace burlix::QtMainLoop
