#include "Burlix/views/BurlixTabTiming.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include "Platform/Bundle.h"
#include "Platform/Clock.h"
#include "Platform/Log.h"

namespace burlix {

std::function<double()> BurlixTabTiming::uptime = [] { return Clock::system().uptime(); };

void BurlixTabTiming::pressed() {
    pressedAt_ = uptime();
    marks_.clear();
}

void BurlixTabTiming::mark(std::string label) {
    if (!pressedAt_) return;
    marks_.emplace_back(std::move(label), uptime());
}

void BurlixTabTiming::shown(std::string_view tab) {
    if (!pressedAt_) return;
    const double start = *std::exchange(pressedAt_, std::nullopt);
    const double now = uptime();
    std::string steps;
    for (const auto& [label, at] : marks_) {
        if (!steps.empty()) steps += " \u00B7 ";
        steps += fmt::sprintf("%s %.1f", label, (at - start) * 1000);
    }
    static const Log log(std::string(Bundle::identifier), "tabs");
    log.notice(fmt::sprintf("tab %s shown in %.1f ms (%s)", std::string(tab), (now - start) * 1000, steps));
}

}  // namespace burlix
