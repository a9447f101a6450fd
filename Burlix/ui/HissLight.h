#pragma once
// HissLight: the small horizontal bar near the bottom-left corner of the first screen that lights
// up while a hiss holds dictation open. Its fill, in 16 steps, shows how strong the hiss is; it
// goes out 0.1 s after the levels fall to 0. The pointer passes through it.
//
// Main thread only (the controller calls it on the main actor; the delayed hide runs there too).
// States: hidden (no window) → lit (window, 1 … 16 steps) on a positive level → empty (0 steps,
// hide pending) on a level of 0 or below → hidden 0.1 s later, unless a positive level comes
// first. While disabled, levels change nothing.
#include <memory>
#include <optional>

#include "Burlix/controller/ControllerPorts.h"
#include "Platform/Dispatch.h"

class QRect;
class QWidget;

namespace burlix {

class HissLight final : public HissLightSwitch {
public:
    // Points from the visible frame's left and bottom edges, and the bar's size.
    static constexpr int leftInset = 28;
    static constexpr int bottomInset = 10;
    static constexpr int width = 60;
    static constexpr int height = 8;
    static constexpr int stepCount = 16;
    static constexpr double hideDelaySeconds = 0.1;

    HissLight();
    ~HissLight() override;
    HissLight(const HissLight&) = delete;
    HissLight& operator=(const HissLight&) = delete;

    void setEnabled(bool enabled) override { enabled_ = enabled; }
    // Removes the light at once and forgets any pending hide.
    void hide() override;
    void update(float level) override;

    // The steps a positive level lights: min(level, 1) × 16 rounded half away from zero, at
    // least 1.
    static int steps(float level);
    // Where the bar goes on a screen whose visible area is `visibleFrame` (Qt's coordinates).
    static QRect frame(const QRect& visibleFrame);

    // The bar's window while it is shown, and the steps drawn last (none: no window).
    QWidget* window() const;
    std::optional<int> shownSteps() const { return shown_; }

private:
    void show();
    void setFill(int steps);

    bool enabled_ = false;
    std::unique_ptr<QWidget> panel_;
    std::optional<int> shown_;
    std::optional<DelayedWorkId> hideTask_;
    // Lets a pending hide see that the light is gone.
    std::shared_ptr<HissLight*> self_ = std::make_shared<HissLight*>(this);
};

}  // namespace burlix
