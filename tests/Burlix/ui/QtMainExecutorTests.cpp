#include "Burlix/ui/QtMainExecutor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QObject>
#include <QTimer>

#include "Platform/Dispatch.h"

namespace burlix {
namespace qt_main_executor_tests {
namespace {

// Once the window system is gone, Qt's loop must not turn again (Qt would end the process at its
// next pass): the main actor's work goes on alone. What was posted before runs first, in order;
// later posts from any thread and delayed work as it falls due; a cancel holds; nothing else of
// Qt's is delivered meanwhile. A stop that came first (the quit had decided before Qt's loop
// could turn no more) ends the run at once.
TEST(QtMainExecutor, RunningAloneRunsTheMainActorsWorkWithoutQtsLoop) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char name[9] = "ui_tests";
    char* argv[2] = {name, nullptr};
    QApplication application(argc, argv);
    auto executor = std::make_shared<QtMainExecutor>();
    MainActor::install(executor);

    std::vector<std::string> ran;
    bool qtDelivered = false;
    QObject other;
    QMetaObject::invokeMethod(&other, [&qtDelivered] { qtDelivered = true; }, Qt::QueuedConnection);
    QTimer::singleShot(0, &other, [&qtDelivered] { qtDelivered = true; });

    MainActor::async([&ran] { ran.push_back("posted before"); });
    MainActor::asyncAfter(0.05, [&ran] { ran.push_back("due before"); });
    const DelayedWorkId cancelled = MainActor::asyncAfter(0.01, [&ran] { ran.push_back("cancelled"); });
    EXPECT_TRUE(executor->cancel(cancelled));
    MainActor::asyncAfter(1e9, [&ran] { ran.push_back("never due"); });
    MainActor::async([&ran, executor] {
        ran.push_back("posted before, second");
        MainActor::async([&ran] { ran.push_back("posted while alone"); });
        std::thread([executor] {
            MainActor::async([] {});
            MainActor::asyncAfter(0.1, [executor] { executor->stopRunningAlone(); });
        }).join();
    });
    executor->runAlone();
    EXPECT_EQ(ran, (std::vector<std::string>{"posted before", "posted before, second", "posted while alone", "due before"}));
    EXPECT_FALSE(qtDelivered) << "Qt's own events wait for a loop that never turns again";

    QtMainExecutor stoppedFirst;
    bool ranAfterTheStop = false;
    stoppedFirst.stopRunningAlone();
    stoppedFirst.post([&ranAfterTheStop] { ranAfterTheStop = true; });
    stoppedFirst.runAlone();
    EXPECT_FALSE(ranAfterTheStop);
    MainActor::install(nullptr);
}

}  // namespace
}  // namespace qt_main_executor_tests
}  // namespace burlix
