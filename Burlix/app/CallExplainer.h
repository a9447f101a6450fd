#pragma once
// CallExplainer: the `--explain-calls` mode. A lone call the user marked as a missed double (the
// tag "Missed Double" or "Blue") is replayed through the saved live model and settings; the mode
// says per clip how many calls the replay counts, which clicks stand out above the room, and one
// verdict on why the two calls were merged or not counted, then sums the verdicts up.
//
// Synchronous on the mode chain's thread; reads the user's settings, writes nothing.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Burlix/app/ReplayModeArguments.h"
#include "BurlixCore/sound/RoviroModelChoice.h"
#include "BurlixCore/sound/RoviroSound.h"
#include "BurlixCore/sound/RoviroSoundSettings.h"
#include "Platform/UserDefaults.h"

namespace burlix {
class RoviroModel;
}

namespace burlix::CallExplainer {

// The mode: none unless the first argument is "--explain-calls"; 1 when the live model cannot be
// loaded or a gate offset is malformed; else 0.
std::optional<std::int32_t> run(const std::vector<std::string>& arguments,
                                const UserDefaults& defaults = UserDefaults::standard(),
                                const ReplayModeStreams& streams = {});

// The default clips: FLAC files of the clip library at `clips` (no backups, no "Siblings" folder)
// tagged "Missed Double" or "Blue", by path.
std::vector<std::filesystem::path> missedDoubles(const std::filesystem::path& clips);
// Those of the program's own clip library.
std::vector<std::filesystem::path> missedDoubles();

// The sound a clip was saved for: its sidecar's "sound" without "-rejected"; a horse call when
// the sidecar says nothing usable.
RoviroSound soundOf(const std::filesystem::path& clip);

// The settings the replay recogniser gets: the target switched on with the blockers that hold it
// back, and those blockers of the model kind, switched on.
RoviroSoundMap<RoviroSoundSettings> effectiveSettings(const RoviroSoundMap<RoviroSoundSettings>& saved,
                                                      const RoviroSound& target, RoviroModelChoice choice,
                                                      const UserDefaults& defaults);

struct Explanation {
    std::string verdict;  // "counted", "too far apart", "one click", "model", "merged", "too quiet", "unclear"
    std::string text;     // the calls and clicks, then the verdict's line
    bool operator==(const Explanation&) const = default;
};

// One clip's explanation; none when the model has no label for the sound or the clip is unreadable.
std::optional<Explanation> explain(const std::filesystem::path& clip, const RoviroSound& sound,
                                   const RoviroSoundSettings& settings,
                                   const RoviroSoundMap<RoviroSoundSettings>& replay,
                                   const std::shared_ptr<const RoviroModel>& model, RoviroModelChoice choice,
                                   float powerScale, bool roomRelativeDip,
                                   const UserDefaults& defaults = UserDefaults::standard());

// The scored frames of one clip, as the verdict reads them.
struct Frame {
    double time = 0;
    float power = 0;
    float probability = 0;
};
// The verdict and text for replayed call times and scored frames (steps the replay feeds).
Explanation verdictFor(const std::vector<double>& callTimes, bool completed, const std::vector<Frame>& frames,
                       const RoviroSoundSettings& settings, bool roomRelativeDip);

}  // namespace burlix::CallExplainer
