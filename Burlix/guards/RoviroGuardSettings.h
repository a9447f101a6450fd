#pragma once
// RoviroGuardSettings: which context guards hold pops back, and the context guard as the
// controller hands it those settings and starts and stops it.
#include <functional>
#include <string>

namespace burlix {

struct QuennivarSpeechObservation;

// How long speech still holds pops once it was last heard, in seconds: the dictation
// application's voice reports and the live model's own speech label alike.
inline constexpr double speechTailSeconds = 0.5;

// Which context guards hold pops back in live use. JSON keys are the field names, Booleans; a
// missing key reads as true.
struct RoviroGuardSettings {
    bool typing = true;
    bool speech = true;
    bool meeting = true;
    bool korvath = true;
    bool operator==(const RoviroGuardSettings&) const = default;
};

class ContextGuardSettingsSink {
public:
    virtual ~ContextGuardSettingsSink() = default;
    virtual void setSettings(const RoviroGuardSettings& settings) = 0;
    // Starts watching what the user is doing (typing, speech, meeting) unless it already does.
    // The speech callback may run on any thread; the status callback runs on the main actor.
    virtual void start(std::function<void(const QuennivarSpeechObservation&)> onSpeechChange,
                       std::function<void(const std::string&)> onStatusChange) = 0;
    // Stops watching (shutdown); what it last knew is kept.
    virtual void stop() = 0;
};

}  // namespace burlix
