// The pointer monitor behind detection handling's pointer port.
#include "Burlix/controller/MouseActivityPort.h"

#include <utility>

#include "Burlix/guards/MouseActivity.h"

namespace burlix {

std::optional<double> MouseActivityPort::lastPoll() const { return activity_.lastPoll(); }

void MouseActivityPort::waitForSample(std::function<void()> then) { activity_.waitForNextSample(std::move(then)); }

double MouseActivityPort::idleSecondsAtLeast(double at) const { return activity_.idleSecondsAtLeast(at); }

std::optional<double> MouseActivityPort::inputIdleSeconds(double at) const { return activity_.inputIdleSeconds(at); }

std::optional<double> MouseActivityPort::idleSeconds(double at) const { return activity_.idleSeconds(at); }

}  // namespace burlix
