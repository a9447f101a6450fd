#pragma once
// DropoutMarks: the speech-dropout mark keeper made for one capture, as the recogniser intake
// uses it: it notes the fired and blocked detections, hears when each one's clip settled, and is
// told of every speech dropout. SpeechDropoutMarks keeps them; the intake knows only this.
//
// Locks itself; any thread.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "BurlixCore/recognizer/SpeechDropoutDetector.h"
#include "Platform/Uuid.h"

namespace burlix {

class DropoutMarks {
public:
    enum class Kind { fired, blocked };
    virtual ~DropoutMarks() = default;
    virtual std::optional<Uuid> note(const std::string& sound, Kind kind, double at, std::optional<Uuid> detectionID) = 0;
    virtual void saved(const Uuid& mark, std::optional<std::filesystem::path> sidecar) = 0;
    virtual void dropout(const RoviroSpeechDropout& dropout, double gapStart, double gapEnd,
                         std::chrono::system_clock::time_point at, bool clipSaved) = 0;
};

}  // namespace burlix
