#include "Burlix/ui/ToolTips.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QToolTip>

#include "tests/support/Screenshot.h"

namespace burlix {
namespace tool_tips_tests {
namespace {

// The label Qt shows a tip in, when one shows.
QLabel* shownTip() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->objectName() == "qtooltip_label" && window->isVisible()) return qobject_cast<QLabel*>(window);
    }
    return nullptr;
}

// Runs the event loop until `done` holds or ten seconds pass; whether it holds.
bool waitFor(const std::function<bool()>& done) {
    QDeadlineTimer deadline(10'000);
    while (!done() && !deadline.hasExpired()) QApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

QString wordsAtLeast(int pixels, const QFontMetrics& metrics) {
    QString text;
    while (metrics.horizontalAdvance(text) < pixels) text += "a help text that reads on and on ";
    return text.trimmed();
}

class ToolTipsTest : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        application = std::make_unique<QApplication>(argc, argv);
        test::useScreenshotLook();
        ToolTips::install(*application);
        ToolTips::install(*application);  // a second call adds nothing
    }
    void TearDown() override {
        QToolTip::hideText();
        application.reset();
    }

    int argc = 1;
    char name[9] = "ui_tests";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> application;
};

// Tips of several widths shown over a button: the long plain ones wrap at the readable width
// (one shorter than the offscreen screen, which Qt itself would leave on one line, and one
// wider); a short one and a rich one are Qt's own.
TEST_F(ToolTipsTest, LongPlainTipsWrapAtAReadableWidth) {
    const QFontMetrics metrics(QToolTip::font());
    const int readable = ToolTips::readableWidth();
    ASSERT_GT(readable, 300);
    const int screenWidth = QApplication::primaryScreen()->geometry().width();
    ASSERT_GT(screenWidth - 60, readable + 60) << "the offscreen screen leaves room for a tip Qt would not wrap";
    struct Case {
        const char* what;
        QString tip;
        bool wraps;
    };
    const Case cases[] = {
        {"narrower than the screen", wordsAtLeast(screenWidth - 80, metrics), true},
        {"wider than the screen", wordsAtLeast(screenWidth * 2, metrics), true},
        {"short", "Starts listening", false},
        {"rich", "<b>Bold</b> and short", false},
    };
    QPushButton button("Help");
    button.resize(120, 30);
    button.show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QToolTip::hideText();
        button.setToolTip(c.tip);
        QHelpEvent help(QEvent::ToolTip, QPoint(10, 10), button.mapToGlobal(QPoint(10, 10)));
        QApplication::sendEvent(&button, &help);
        QLabel* tip = shownTip();
        ASSERT_NE(tip, nullptr);
        if (c.wraps) {
            EXPECT_LE(tip->width(), readable + 2 * metrics.averageCharWidth() + tip->contentsMargins().left() * 2 + 8);
            EXPECT_GE(tip->height(), 2 * metrics.lineSpacing()) << "more than one line";
            EXPECT_NE(tip->text().indexOf("a help text"), -1) << "the whole text is shown";
        } else {
            EXPECT_LT(tip->height(), 2 * metrics.lineSpacing()) << "one line, as Qt shows it";
        }
    }
}

// Qt wakes a tip only over the active window or over a window marked to show tips always. Every
// window shown once the filter is in place is marked, whatever made it: a plain widget made a
// window, a dialog, a main window, a popup menu, a frameless tool window, and a child taken out of
// its window to stand alone.
TEST_F(ToolTipsTest, EveryWindowShownAfterwardsShowsTipsWhileInactive) {
    QWidget other;
    other.resize(200, 100);
    other.show();
    other.activateWindow();
    waitFor([&] { return other.isActiveWindow(); });

    QWidget plain;
    QDialog dialog;
    QMainWindow main;
    QMenu menu;
    menu.addAction("Browse Models\u2026");
    QWidget tool(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
    QWidget holder;
    auto* child = new QPushButton("Alone", &holder);
    const std::vector<std::pair<const char*, QWidget*>> windows{
        {"plain", &plain}, {"dialog", &dialog}, {"main window", &main}, {"menu", &menu}, {"tool", &tool}, {"child", child}};
    for (const auto& [what, window] : windows) {
        SCOPED_TRACE(what);
        if (window == child) child->setParent(nullptr, Qt::Window);
        EXPECT_FALSE(window->testAttribute(Qt::WA_AlwaysShowToolTips)) << "marked before it was shown";
        window->resize(160, 80);
        window->show();
        EXPECT_TRUE(window->testAttribute(Qt::WA_AlwaysShowToolTips));
        window->hide();
    }
    delete child;
    // Not every widget: a child inside its window follows its window.
    auto* button = new QPushButton("Inside", &plain);
    plain.show();
    EXPECT_FALSE(button->testAttribute(Qt::WA_AlwaysShowToolTips));
}

}  // namespace
}  // namespace tool_tips_tests
}  // namespace burlix
