#pragma once
// SystemOutputEchoPort: the echo guard as detection handling asks it. Every counted sound, not
// only the pop, is checked against what the computer's own speakers played: the controller asks
// whether the guard is active at the detection's time and, when it is, waits for its decision
// on the guard's delivery queue. The guard must outlive the port.
//
// Threads: as the guard's (any thread; `check`'s completion runs on the guard's delivery queue).
#include <functional>
#include <string>

#include "Burlix/controller/DetectionPorts.h"

namespace burlix {

class SystemOutputEcho;

class SystemOutputEchoPort final : public OutputEchoCheck {
public:
    explicit SystemOutputEchoPort(SystemOutputEcho& echo) : echo_(echo) {}

    bool isActive(double at) const override;
    void check(const std::string& label, double at, std::function<void(bool ignore)> completion) override;
    bool heard(const std::string& label, double at) const override;

private:
    SystemOutputEcho& echo_;
};

}  // namespace burlix
