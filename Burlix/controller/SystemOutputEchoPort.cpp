// The echo guard behind detection handling's echo check.
#include "Burlix/controller/SystemOutputEchoPort.h"

#include <utility>

#include "Burlix/audio/SystemOutputEcho.h"

namespace burlix {

bool SystemOutputEchoPort::isActive(double at) const { return echo_.isActive(at); }

void SystemOutputEchoPort::check(const std::string& label, double at, std::function<void(bool ignore)> completion) {
    echo_.check(label, at, std::move(completion));
}

bool SystemOutputEchoPort::heard(const std::string& label, double at) const { return echo_.heard(label, at); }

}  // namespace burlix
