#pragma once
// Screenshots for people to look at, never asserted: each lands in
// build/<config>/screenshots/<Suite>_<Case>.png (the folder beside the test programs' own
// "tests" folder), named after the running test.
//
//     test::useScreenshotLook();                 // Fusion, DejaVu Sans 10 pt; after the QApplication
//     test::saveScreenshot(widget, {480, 360});  // a widget at a fixed size, offscreen or not
//     test::saveRootScreenshot(display.name());  // everything on a private Xvfb
//     test::saveWindowScreenshot(display.name(), id);  // one window's area of it
//
// Only the UI tests include it (the burlix_test_screens library, on Qt Widgets). It declares no
// X11: the root window is read in Screenshot.cpp, so that includers batch with their neighbours.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <QImage>
#include <QRect>
#include <QSize>

class QWidget;

namespace burlix::test {

// The one look every screenshot is taken in, whatever the machine's desktop.
void useScreenshotLook();

// build/<config>/screenshots, made when missing; empty when the test program's place is unknown.
std::filesystem::path screenshotFolder();

std::filesystem::path screenshotPath(const std::string& suffix = {});

// Lays `widget` out at `size` and writes what it draws; the path written, empty on failure.
std::filesystem::path saveScreenshot(QWidget& widget, QSize size, const std::string& suffix = {});

// Writes the whole root window of an X display (a private Xvfb); the path, empty on failure.
std::filesystem::path saveRootScreenshot(const std::string& displayName, const std::string& suffix = {});

// Looks at the whole root window of an X display, as `saveRootScreenshot` writes it, again and
// again until `shows` accepts the picture or 20 s pass: the server draws in its own time, and only
// a fault reaches the limit. Qt's pending events are handled before each look. False when no
// picture was accepted or none could be taken; what the judge noted of the last one is the test's.
bool screenShowsWithin(const std::string& displayName, const std::function<bool(const QImage& screen)>& shows);

// Writes what the screen shows where X window `window` (an XID) stands, as the root window's
// pixels: whatever covers the window shows too. The path, empty on failure.
std::filesystem::path saveWindowScreenshot(const std::string& displayName, unsigned long window, const std::string& suffix = {});

// What the screen shows at the moment the X server maps one window: made before the window is
// shown, it watches the root window on a connection and thread of its own, and as soon as the
// server reports `window` (an XID) mapped it reads the root window's pixels in `area` (root
// coordinates), before the program that mapped it can draw anything more. For windows that
// bypass the window manager (their map is reported on the root window). A `window` of 0 watches
// for the first window mapped after the watch began, for windows the program makes as it shows them.
class ScreenAtMap {
public:
    ScreenAtMap(const std::string& displayName, unsigned long window, QRect area);
    ~ScreenAtMap();
    ScreenAtMap(const ScreenAtMap&) = delete;
    ScreenAtMap& operator=(const ScreenAtMap&) = delete;

    // Waits for the picture (the watch gives up after 20 s without the map); null when none was
    // taken.
    QImage picture();

private:
    struct Watch;
    std::unique_ptr<Watch> watch_;
};

}  // namespace burlix::test
