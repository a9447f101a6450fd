#pragma once
// PartnerSequence: groups horse calls into doubles when the quiet second call of a double shows
// only as a partner frame beside the loud one. It takes the times of heard calls (`noteCall`), the
// recogniser's lookback reports for those calls (`noteReport`) and a clock that moves forward
// (`advance`), and returns one Step for every call or partner frame it consumed, saying how the
// call counter reacted and which calls completed a double or were discarded.
//
// A plain value without locks: the controller's instance lives on the main actor; the offline
// replay drives a private one on its own thread with no partner predicate. Times are seconds on
// one clock (the uptime clock in the controller). No operation fails: non-finite times are ignored.
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "Burlix/popgate/SoundSequence.h"
#include "BurlixCore/recognizer/PartnerLookback.h"
#include "BurlixCore/sound/RoviroSoundSettings.h"

namespace burlix {

struct PartnerSequence {
    // One consumed event.
    struct Step {
        double at = 0;                          // the event's time
        SoundSequence::Result result;           // as the call counter returned it for this event
        std::vector<double> callTimes;          // heard calls of the pending group after this event
        std::vector<double> eventTimes;         // all events of the pending group after this event
        std::vector<double> discardedCallTimes; // heard calls this event dropped from an abandoned group
        std::optional<double> span;             // the counter's lastSpan after this event
        std::optional<double> miss;             // the counter's lastMiss after this event

        bool operator==(const Step&) const = default;
    };

    // Asked last about each otherwise qualifying partner frame time.
    using PartnerPredicate = std::function<bool(double frameAt)>;

    // The rule that qualifies a partner frame; the caller overwrites it with its current sanitised
    // settings before each `advance`.
    PartnerLookbackSettings lookback;

    PartnerSequence();

    // Forgets every call, report, group and de-duplication time, and starts afresh at `at`: later
    // calls must be later than it, reports and frames at or before it are ignored. Keeps `lookback`.
    void reset(double at);

    // Records a heard call at `at`, unless it is not finite, not later than the watermark, or
    // within 1e-6 s of a noted call. A report stored early under exactly `at` attaches to it.
    void noteCall(double at);

    // Attaches the lookback report of the call at `at`: to the first noted call within 1e-6 s,
    // else (when later than the watermark) keeps it until a call is noted at exactly `at`.
    void noteReport(const PartnerLookback::Report& report, double at);

    // Times of the heard calls of the group under way, oldest first.
    std::vector<double> pendingCallTimes() const;

    // The event times of the completed double whose call time lies strictly within `tolerance`
    // of `at`, or none.
    std::optional<std::vector<double>> completedEventTimes(double at, double tolerance) const;

    // Consumes every call and partner frame up to `now` and returns the steps in order; nothing
    // when `now` is not finite or not later than the watermark. Of `settings` only `requiredCalls`
    // and `callWindowSeconds` count. Without a predicate every qualifying frame is allowed.
    std::vector<Step> advance(double now, const RoviroSoundSettings& settings, double cooldown,
                              const PartnerPredicate& partnerAllowed = {});

    double watermark() const { return watermark_; }
    double epochStart() const { return epochStart_; }
    const std::vector<double>& completedCalls() const { return completedCalls_; }
    const std::map<double, std::vector<double>>& completedGroups() const { return completedGroups_; }
    const SoundSequence& sequence() const { return sequence_; }
    std::size_t anchorCount() const { return anchors_.size(); }
    std::size_t earlyReportCount() const { return earlyReports_.size(); }

private:
    struct Anchor {
        double at = 0;
        std::optional<PartnerLookback::Report> report;
    };
    struct Event {
        double at = 0;
        bool strict = false;  // a heard call; else a partner frame
    };

    std::vector<Anchor> anchors_;                              // noted calls, in noting order
    std::map<double, PartnerLookback::Report> earlyReports_;   // reports before their call, by exact time
    SoundSequence sequence_;                                   // decides progress, completion, cooldown
    SoundSequence beforePending_;                              // `sequence_` before the pending group began
    std::vector<Event> pendingEvents_;                         // the group under way, oldest first
    std::vector<double> completedCalls_;                       // calls that completed a double
    std::map<double, std::vector<double>> completedGroups_;    // completed call → its double's events
    std::vector<double> relaxedTimes_;                         // partner frames already consumed
    double watermark_;                                         // advanced through this time
    double epochStart_;                                        // the last reset
};

}  // namespace burlix
