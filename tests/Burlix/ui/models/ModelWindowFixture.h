#pragma once
// What the model windows' offscreen tests share: a Qt application in the screenshot look over a
// real model library whose catalogue a loopback server serves, and a controller for the windows.
#include <QApplication>

#include <memory>
#include <string>

#include "BurlixCore/library/ModelLibraryFixture.h"
#include "tests/Burlix/ui/WindowController.h"
// Last: it brings X11's macros.
#include "support/Screenshot.h"

namespace burlix::test {

class ModelWindowTest : public ModelLibraryTest {
protected:
    // The offscreen application in the screenshot look.
    void startApplication() {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        application = std::make_unique<QApplication>(argc, argv);
        useScreenshotLook();
    }
    // The application, the catalogue serving `index` (a JSON array of cards), the library started
    // and read, and the window controller.
    void startWindow(const std::string& index) {
        startApplication();
        serve("/index.json", {.body = index});
        start();
        refresh();
        window = std::make_unique<WindowController>();
    }
    // After the test's own widgets are gone: the controller, its last main-actor work, the
    // application.
    void stopWindow() {
        window.reset();
        main_->manual().runUntilIdle();
        application.reset();
    }

    int argc = 1;
    char name[8] = "burlix";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> application;
    std::unique_ptr<WindowController> window;
};

}  // namespace burlix::test
