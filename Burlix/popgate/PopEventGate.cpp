#include "Burlix/popgate/PopEventGate.h"

#include <algorithm>
#include <cmath>

namespace burlix {

namespace {

std::uint8_t bit(PopRecognizerIdentity identity) { return static_cast<std::uint8_t>(1u << static_cast<int>(identity)); }

}  // namespace

std::string_view caseName(PopRecognizerIdentity identity) {
    switch (identity) {
        case PopRecognizerIdentity::bridgedRoviro: return "bridgedRoviro";
        case PopRecognizerIdentity::nativeRoviro: return "nativeRoviro";
        case PopRecognizerIdentity::korvath: return "korvath";
        case PopRecognizerIdentity::talon: return "talon";
    }
    return "bridgedRoviro";
}

PopRecognizerIdentity derivedIdentity(PopEventSource source) {
    switch (source) {
        case PopEventSource::roviro: return PopRecognizerIdentity::bridgedRoviro;
        case PopEventSource::talon: return PopRecognizerIdentity::talon;
        case PopEventSource::native: return PopRecognizerIdentity::korvath;
    }
    return PopRecognizerIdentity::bridgedRoviro;
}

PopEventGate::PopEventGate(double matchWindow, double sameSourceEchoWindow)
    : matchWindow_(matchWindow), sameSourceEchoWindow_(sameSourceEchoWindow) {}

PopEventGate::Decision PopEventGate::admit(PopEventSource source, double detectedAt,
                                           std::optional<PopRecognizerIdentity> identity) {
    const auto reporter = identity.value_or(derivedIdentity(source));
    std::lock_guard guard(lock_);

    std::optional<double> previousReport;
    if (auto found = lastReportByRecognizer_.find(reporter); found != lastReportByRecognizer_.end()) {
        const double previous = found->second;
        // Each report within the echo window of the one before stays an echo, however long the chain.
        if (previous <= detectedAt && detectedAt - previous <= sameSourceEchoWindow_) {
            found->second = detectedAt;
            return Decision::echo();
        }
        previousReport = previous;
    }
    lastReportByRecognizer_[reporter] = detectedAt;

    std::erase_if(recentPops_, [&](const LogicalPop& pop) { return detectedAt - pop.detectedAt > matchWindow_; });
    for (auto& pop : recentPops_) {
        // A recogniser never joins its own logical pop: its second report is a pop of its own.
        if (std::fabs(detectedAt - pop.detectedAt) <= matchWindow_ && (pop.recognizers & bit(reporter)) == 0) {
            pop.recognizers |= bit(reporter);
            return Decision::duplicate(pop.firstRecognizer);
        }
    }
    recentPops_.push_back(LogicalPop{detectedAt, previousReport, bit(reporter), reporter});
    return Decision::accepted();
}

void PopEventGate::discardUnclickedPop(PopEventSource source, double detectedAt,
                                       std::optional<PopRecognizerIdentity> identity) {
    const auto reporter = identity.value_or(derivedIdentity(source));
    std::lock_guard guard(lock_);
    const auto found = std::ranges::find_if(recentPops_, [&](const LogicalPop& pop) {
        return pop.detectedAt == detectedAt && pop.recognizers == bit(reporter);
    });
    if (found == recentPops_.end()) return;
    const auto previousReport = found->previousReport;
    recentPops_.erase(found);
    if (auto last = lastReportByRecognizer_.find(reporter);
        last != lastReportByRecognizer_.end() && last->second == detectedAt) {
        if (previousReport)
            last->second = *previousReport;
        else
            lastReportByRecognizer_.erase(last);
    }
}

}  // namespace burlix
