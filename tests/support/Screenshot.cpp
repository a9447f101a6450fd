#include "tests/support/Screenshot.h"

#include <system_error>

#include <gtest/gtest.h>

#include <QApplication>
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

std::filesystem::path saveRootScreenshot(const std::string& displayName, const std::string& suffix) {
    Display* display = XOpenDisplay(displayName.c_str());
    if (display == nullptr) return {};
    const Window root = DefaultRootWindow(display);
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, root, &attributes);
    XImage* pixels = XGetImage(display, root, 0, 0, unsigned(attributes.width), unsigned(attributes.height), AllPlanes,
                               ZPixmap);
    std::filesystem::path written;
    if (pixels != nullptr) {
        QImage image(attributes.width, attributes.height, QImage::Format_RGB32);
        for (int y = 0; y < attributes.height; ++y) {
            for (int x = 0; x < attributes.width; ++x) {
                const unsigned long pixel = XGetPixel(pixels, x, y);
                image.setPixel(x, y, qRgb(int((pixel >> 16) & 0xff), int((pixel >> 8) & 0xff), int(pixel & 0xff)));
            }
        }
        XDestroyImage(pixels);
        const auto path = screenshotPath(suffix);
        if (!path.empty() && image.save(QString::fromStdString(path.string()), "PNG")) written = path;
    }
    XCloseDisplay(display);
    return written;
}

}  // namespace burlix::test
