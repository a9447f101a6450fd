#pragma once
// PopRunawayBanner: the safety banner that heads every page of the main window while pop safety
// has stopped Roviro pops. "Resume Roviro pops" restores Roviro to what it was before the stop:
// back on when it was on (which also completes the rearm), else the stop is cleared alone and
// Roviro pops stay off. A press after the stop was already cleared does nothing.
//
// Main thread only. It holds the controller weakly: once the controller is gone a press does
// nothing.
#include <memory>

#include <QFrame>

namespace burlix {

class BurlixController;

class PopRunawayBanner final : public QFrame {
public:
    explicit PopRunawayBanner(std::weak_ptr<BurlixController> controller, QWidget* parent = nullptr);

    // The resume action (what the button runs).
    void resume();
    // "Resume Roviro pops": nothing when the stop was already cleared; when Roviro pops were on
    // before the stop they come back on (which rearms); otherwise the stop is cleared and they
    // stay off.
    static void resumeRoviroPops(BurlixController& controller);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::weak_ptr<BurlixController> controller_;
};

}  // namespace burlix
