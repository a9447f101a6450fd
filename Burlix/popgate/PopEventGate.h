#pragma once
// PopEventGate: folds the reports of several recognisers into logical pops. A repeat of the same
// recogniser within the echo window is its own echo; reports of different recognisers within the
// match window of a logical pop's first report are that one pop, and the first recogniser wins.
// Nothing is merged later: a late report carrying an earlier time still loses.
//
// Thread-safe: every member takes the gate's own lock (after the bridge's click lock).
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "BurlixCore/recognizer/PopEventSource.h"

namespace burlix {

// Which recogniser heard a pop. Printed by its case name.
enum class PopRecognizerIdentity { bridgedRoviro, nativeRoviro, korvath, talon };

std::string_view caseName(PopRecognizerIdentity identity);
// The identity a report without one stands for: roviro → bridgedRoviro, talon → talon,
// native → korvath.
PopRecognizerIdentity derivedIdentity(PopEventSource source);

class PopEventGate {
public:
    struct Decision {
        enum class Kind {
            accepted,   // a new logical pop; this report acts
            echo,       // a repeat of the same recogniser's own report
            duplicate,  // another recogniser already reported this logical pop
        };
        Kind kind = Kind::accepted;
        PopRecognizerIdentity first = PopRecognizerIdentity::bridgedRoviro;  // for `duplicate`

        static Decision accepted() { return {Kind::accepted, PopRecognizerIdentity::bridgedRoviro}; }
        static Decision echo() { return {Kind::echo, PopRecognizerIdentity::bridgedRoviro}; }
        static Decision duplicate(PopRecognizerIdentity first) { return {Kind::duplicate, first}; }
        bool operator==(const Decision&) const = default;
    };

    // Windows in seconds; the system's gate uses 0.125 s and 0.05 s.
    explicit PopEventGate(double matchWindow = 0.125, double sameSourceEchoWindow = 0.05);
    PopEventGate(const PopEventGate&) = delete;
    PopEventGate& operator=(const PopEventGate&) = delete;

    // Admits one report (identity given, else derived from the source).
    Decision admit(PopEventSource source, double detectedAt, std::optional<PopRecognizerIdentity> identity);
    // Withdraws a report that was admitted as a new logical pop and then refused, so that it
    // neither blocks the other recognisers' reports of the same pop nor makes the recogniser's
    // next report look like an echo. Does nothing when no such lone report exists.
    void discardUnclickedPop(PopEventSource source, double detectedAt, std::optional<PopRecognizerIdentity> identity);

private:
    struct LogicalPop {
        double detectedAt;                    // the first report's time
        std::optional<double> previousReport; // the reporter's report time before this one
        std::uint8_t recognizers;             // bit per identity
        PopRecognizerIdentity firstRecognizer;
    };

    const double matchWindow_;
    const double sameSourceEchoWindow_;
    std::mutex lock_;
    std::vector<LogicalPop> recentPops_;                              // guarded by lock_
    std::map<PopRecognizerIdentity, double> lastReportByRecognizer_;  // guarded by lock_
};

}  // namespace burlix
