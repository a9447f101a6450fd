#pragma once
// MouseActivityPort: the pointer monitor as detection handling asks it, for the pop cards'
// "whenStill" rule (no card while the pointer moved lately), the records' pointer idle time and
// the cards' input idle time. The monitor must outlive the port. Main actor.
#include <functional>
#include <optional>

#include "Burlix/controller/DetectionPorts.h"

namespace burlix {

class MouseActivity;

class MouseActivityPort final : public PointerActivityPort {
public:
    explicit MouseActivityPort(MouseActivity& activity) : activity_(activity) {}

    std::optional<double> lastPoll() const override;
    void waitForSample(std::function<void()> then) override;
    double idleSecondsAtLeast(double at) const override;
    std::optional<double> inputIdleSeconds(double at) const override;
    std::optional<double> idleSeconds(double at) const override;

private:
    MouseActivity& activity_;
};

}  // namespace burlix
