#include "tests/support/Screenshot.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QFont>
#include <QImage>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

// After every Qt header: Xlib's macros collide with Qt's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace burlix::test {

void useScreenshotLook() {
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    QApplication::setPalette(QApplication::style()->standardPalette());
    QFont font("DejaVu Sans");
    font.setPointSize(10);
    QApplication::setFont(font);
}

std::filesystem::path screenshotFolder() {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    // <build>/tests/<area>_tests
    const auto folder = program.parent_path().parent_path() / "screenshots";
    std::filesystem::create_directories(folder, error);
    return error ? std::filesystem::path() : folder;
}

std::filesystem::path screenshotPath(const std::string& suffix) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto folder = screenshotFolder();
    if (test == nullptr || folder.empty()) return {};
    std::string name = std::string(test->test_suite_name()) + "_" + test->name() + suffix;
    for (char& c : name) {
        if (c == '/') c = '_';  // parameterised names
    }
    return folder / (name + ".png");
}

std::filesystem::path saveScreenshot(QWidget& widget, QSize size, const std::string& suffix) {
    widget.resize(size);
    widget.ensurePolished();
    const auto path = screenshotPath(suffix);
    if (path.empty()) return {};
    return widget.grab().toImage().save(QString::fromStdString(path.string()), "PNG") ? path : std::filesystem::path();
}

namespace {

// The root window's pixels inside `area` (the whole root when empty); null when unreadable.
QImage rootPixels(Display* display, XRectangle area) {
    const Window root = DefaultRootWindow(display);
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, root, &attributes);
    if (area.width == 0 || area.height == 0) area = {0, 0, (unsigned short)(attributes.width), (unsigned short)(attributes.height)};
    const int width = std::min<int>(area.width, attributes.width - area.x);
    const int height = std::min<int>(area.height, attributes.height - area.y);
    if (area.x < 0 || area.y < 0 || width <= 0 || height <= 0) return {};
    XImage* pixels = XGetImage(display, root, area.x, area.y, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    if (pixels == nullptr) return {};
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const unsigned long pixel = XGetPixel(pixels, x, y);
            image.setPixel(x, y, qRgb(int((pixel >> 16) & 0xff), int((pixel >> 8) & 0xff), int(pixel & 0xff)));
        }
    }
    XDestroyImage(pixels);
    return image;
}

// The root window's pixels inside `area` (the whole root when empty) written as the running
// test's picture.
std::filesystem::path saveRootArea(Display* display, XRectangle area, const std::string& suffix) {
    const QImage image = rootPixels(display, area);
    const auto path = screenshotPath(suffix);
    return !image.isNull() && !path.empty() && image.save(QString::fromStdString(path.string()), "PNG") ? path
                                                                                                       : std::filesystem::path();
}

}  // namespace

std::filesystem::path saveRootScreenshot(const std::string& displayName, const std::string& suffix) {
    Display* display = XOpenDisplay(displayName.c_str());
    if (display == nullptr) return {};
    const auto written = saveRootArea(display, {}, suffix);
    XCloseDisplay(display);
    return written;
}

bool screenShowsWithin(const std::string& displayName, const std::function<bool(const QImage& screen)>& shows) {
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);;) {
        QCoreApplication::processEvents();
        const auto written = saveRootScreenshot(displayName);
        if (written.empty()) return false;
        const QImage screen(QString::fromStdString(written.string()));
        if (screen.isNull()) return false;
        if (shows(screen)) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
    }
}

std::filesystem::path saveWindowScreenshot(const std::string& displayName, unsigned long window, const std::string& suffix) {
    Display* display = XOpenDisplay(displayName.c_str());
    if (display == nullptr) return {};
    std::filesystem::path written;
    XWindowAttributes attributes{};
    int x = 0, y = 0;
    Window child = 0;
    if (XGetWindowAttributes(display, window, &attributes) != 0 &&
        XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child) != 0) {
        written = saveRootArea(display, {short(x), short(y), (unsigned short)(attributes.width), (unsigned short)(attributes.height)},
                               suffix);
    }
    XCloseDisplay(display);
    return written;
}

struct ScreenAtMap::Watch {
    Display* display = nullptr;
    std::thread thread;
    QImage picture;  // written by the thread, read once it has ended
};

ScreenAtMap::ScreenAtMap(const std::string& displayName, unsigned long window, QRect area) : watch_(std::make_unique<Watch>()) {
    Watch& watch = *watch_;
    watch.display = XOpenDisplay(displayName.c_str());
    if (watch.display == nullptr) return;
    // Selected, and known to the server, before the caller can show the window.
    XSelectInput(watch.display, DefaultRootWindow(watch.display), SubstructureNotifyMask);
    XSync(watch.display, False);
    const XRectangle rectangle{short(area.x()), short(area.y()), (unsigned short)(area.width()), (unsigned short)(area.height())};
    watch.thread = std::thread([&watch, window, rectangle] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        pollfd connection{ConnectionNumber(watch.display), POLLIN, 0};
        while (std::chrono::steady_clock::now() < deadline) {
            if (XPending(watch.display) == 0) {
                ::poll(&connection, 1, 100);
                continue;
            }
            XEvent event;
            XNextEvent(watch.display, &event);
            if (event.type == MapNotify && (window == 0 || event.xmap.window == window)) {
                watch.picture = rootPixels(watch.display, rectangle);
                break;
            }
        }
    });
}

ScreenAtMap::~ScreenAtMap() {
    if (watch_->thread.joinable()) watch_->thread.join();
    if (watch_->display != nullptr) XCloseDisplay(watch_->display);
}

QImage ScreenAtMap::picture() {
    if (watch_->thread.joinable()) watch_->thread.join();
    return watch_->picture;
}

}  // namespace burlix::test
