#include "Burlix/ui/ToolTips.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QLabel>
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

QString wordsAtLeast(int pixels, const QFontMetrics& metrics) {
    QString text;
    while (metrics.horizontalAdvance(text) < pixels) text += "a help text that reads on and on ";
    return text.trimmed();
}

// Tips of several widths shown over a button: the long plain ones wrap at the readable width
// (one shorter than the offscreen screen, which Qt itself would leave on one line, and one
// wider); a short one and a rich one are Qt's own.
TEST(ToolTips, LongPlainTipsWrapAtAReadableWidth) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char name[9] = "ui_tests";
    char* argv[2] = {name, nullptr};
    QApplication application(argc, argv);
    test::useScreenshotLook();
    ToolTips::wrapLongTips(application);
    ToolTips::wrapLongTips(application);  // a second call adds nothing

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
    QToolTip::hideText();
}

}  // namespace
}  // namespace tool_tips_tests
}  // namespace burlix
