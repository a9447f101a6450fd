#pragma once
// BurlixTabTiming: how long the main window took to show a tab the user pressed in the sidebar,
// written as one log line per press ("tabs" category) with the steps marked on the way:
//
//     tab Verdicts shown in 12.3 ms (tab state changed 0.8 · controller updated 5.2 · body 7.9)
//
// Idle until `pressed`; `mark` records steps only while timing; the first `shown` after a press
// logs and returns to idle, any later one logs nothing. A second press before `shown` starts
// the timing afresh.
//
// Process-wide state, main thread only (no lock).
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace burlix {

class BurlixTabTiming {
public:
    // The uptime clock, in seconds; the real one unless a test replaces it.
    static std::function<double()> uptime;

    // A sidebar press on a tab other than the selected one.
    static void pressed();
    static void mark(std::string label);
    // The tab `tab` (its raw value) has been shown.
    static void shown(std::string_view tab);

    static bool isTiming() { return pressedAt_.has_value(); }
    static const std::vector<std::pair<std::string, double>>& marks() { return marks_; }

private:
    static inline std::optional<double> pressedAt_;
    static inline std::vector<std::pair<std::string, double>> marks_;
};

}  // namespace burlix
