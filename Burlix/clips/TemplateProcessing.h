#pragma once
// TemplateProcessing: the template (Korvath) processing worker as the controller drives it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "Burlix/audio/KorvathHissDetector.h"
#include "BurlixCore/recognizer/PopDetectorSettings.h"
#include "Platform/Uuid.h"

namespace burlix {

struct SavedPop;

// The template processing worker; every call hands work to its queue and returns.
class TemplateProcessing {
public:
    virtual ~TemplateProcessing() = default;
    virtual void update(const PopDetectorSettings& settings) = 0;
    virtual void updateHiss(const HissDetectorSettings& settings) = 0;
    virtual void setNativeDetectionEnabled(bool enabled) = 0;
    virtual void setHissDetectionEnabled(bool enabled) = 0;

    // The missed-call capture. Prepare cuts the `seconds` of audio before `pressed` and holds
    // them under a new token (60 s); `done` gets it, or nothing when no audio could be cut (none
    // yet, the recorder recording), on the worker's queue. Commit saves a prepared capture as
    // the full clip of a new missed-call folder; `done` gets the clip, the press and its
    // seconds once saved (on the saving queue), or (null, now, 0) for a token that is unknown,
    // expired or ended (on the worker's queue). A save held for a passing cause (a full disk)
    // is said first, at most once, on the saving queue: `held` gets the cause's name
    // ("disk-full", ...) and the full clip the save will write (empty when not chosen yet), and
    // `done` follows once the save ends. Discard answers whether a capture was removed.
    using MissedCallCommitDone =
        std::function<void(const SavedPop* saved, std::chrono::system_clock::time_point pressed, double seconds)>;
    using MissedCallCommitHeld = std::function<void(const std::string& reason, const std::filesystem::path& clip)>;
    virtual void prepareMissedCall(double seconds, std::chrono::system_clock::time_point pressed,
                                   std::function<void(std::optional<Uuid>)> done) = 0;
    virtual void commitMissedCall(const Uuid& token, MissedCallCommitDone done, MissedCallCommitHeld held) = 0;
    virtual void discardMissedCall(const Uuid& token, std::function<void(bool)> done) = 0;
};

}  // namespace burlix
