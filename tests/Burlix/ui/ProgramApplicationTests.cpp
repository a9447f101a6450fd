// The program's application keeps an open menu when it is told, late, that it went inactive.
#include "Burlix/ui/ProgramApplication.h"

#include <gtest/gtest.h>

#include <QEvent>
#include <QMenu>

namespace burlix {
namespace program_application_tests {
namespace {

// Counts the deactivations that reach the application's filters.
class DeactivationCount final : public QObject {
public:
    int seen = 0;

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::ApplicationDeactivate) ++seen;
        return QObject::eventFilter(watched, event);
    }
};

// A menu opened just after the program's window lost the focus (the tray's, right-clicked at
// once): the news of the lost focus comes after the menu opened, and the menu stays open for the
// user to choose from. The application still hears the news.
TEST(ProgramApplication, AnOpenMenuOutlivesTheNewsThatTheApplicationWentInactive) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char name[9] = "ui_tests";
    char* argv[2] = {name, nullptr};
    ProgramApplication application(argc, argv);
    DeactivationCount count;
    application.installEventFilter(&count);

    QMenu menu;
    menu.addAction("Show Burlix");
    menu.popup(QPoint(100, 100));
    ASSERT_EQ(QApplication::activePopupWidget(), &menu);

    QEvent deactivated(QEvent::ApplicationDeactivate);
    QCoreApplication::sendEvent(&application, &deactivated);
    EXPECT_TRUE(menu.isVisible()) << "the menu closed as the application went inactive";
    EXPECT_EQ(count.seen, 1);

    menu.close();
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
}

}  // namespace
}  // namespace program_application_tests
}  // namespace burlix
