#pragma once
// HorseSingleSpeech: decides whether a filed lone horse call was really a syllable of speech. It
// rescores the clip offline with the live noise model in eight phases a 1.875 ms step apart,
// stages the verdict in the sidecar ("pendingSpeechVeto"), moves a vetoed clip (with its other
// microphones' clips) from "Horse Singles" into its "Speech" folder, and then records the final
// verdict ("speechVeto"). Staging first means a crash between judging and moving repeats the same
// decision instead of judging again; a decided clip is never judged again nor moved back.
//
// Runs on the lone-call extension's apply step (the journal's queue) and on the maintenance
// runner's worker. Its only state is a one-entry model cache behind its own lock; every file
// move holds the moved clip's folder tag lock, every sidecar change goes through the sidecar
// store.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Burlix/app/ClipReplay.h"
#include "BurlixCore/sound/RoviroModelChoice.h"
#include "BurlixCore/sound/RoviroSound.h"
#include "BurlixCore/sound/RoviroSoundSettings.h"
#include "Platform/Json.h"
#include "Platform/UserDefaults.h"

namespace burlix {
class RoviroModel;
}

namespace burlix::HorseSingleSpeech {

inline constexpr const char* speechFolderName = "Speech";

// The verdict of judging one clip: vetoed when more than three of the eight phases found a run
// of speech overlapping the call; the peak is the largest speech probability in the window (0
// when no frame fell in it).
struct Verdict {
    bool vetoed = false;
    std::int64_t phases = 0;
    float peakSpeech = 0;
    bool operator==(const Verdict&) const = default;
};

// The verdict as staged in the sidecar: {"vetoed", "phases", "of", "peakSpeech", "window", "run"},
// all required.
struct PendingVerdict {
    bool vetoed = false;
    std::int64_t phases = 0;
    std::int64_t of = 8;
    double peakSpeech = 0;
    std::vector<double> window{-0.05, 0.1};
    std::int64_t run = 3;

    // phases ≥ 0, of > 0, phases ≤ of, a finite peak, run > 0, a window of two finite values in
    // order.
    bool valid() const;
    // The final sidecar record: the six keys and "rule": "lone horse call overlapping speech".
    json::Value record() const;
    json::Value toJSON() const;
    static std::expected<PendingVerdict, json::DecodeError> fromJSON(const json::Value& value);
};

// "horseSpeechVeto": on unless it holds the Boolean false.
bool isEnabled();

// What judging reads of the user's saved choices in the standard defaults: the live noise model's
// choice and the stored per-sound settings. Set once at launch from the preferences, before the
// lone-call extensions are replayed; while `liveModel` is unset, judging without a model finds
// none, and while `soundSettings` is unset every sound has its default settings.
struct SavedChoices {
    std::function<RoviroModelChoice(const UserDefaults&)> liveModel;
    std::function<RoviroSoundMap<RoviroSoundSettings>(const UserDefaults&)> soundSettings;
};
inline SavedChoices savedChoices;

// The verdict of scored phases, each the frames of one pass over the clip (times from the clip's
// start; the call lies 0.35 s in). A frame counts towards a run inside −0.05 … +0.1 s of the
// call when its speech probability reaches `threshold` and its power `minimumPower`; three in a
// row make the phase's run. Frames whose scores do not reach `speechIndex` are passed over.
Verdict verdictOf(const std::vector<std::vector<PopExplainer::ScoredFrame>>& phases, std::size_t speechIndex,
                  float threshold, float minimumPower);

// Judges a clip with `model`, or the live model when none is given. None without a model, a
// "speech" label or readable audio.
std::optional<Verdict> judge(const std::filesystem::path& clip, std::shared_ptr<const RoviroModel> model = nullptr);

// Stores the verdict as the clip's "pendingSpeechVeto" (replacing an earlier one). False for more
// than eight phases, a peak that is not finite, or a failed sidecar update.
bool stage(const Verdict& verdict, const std::filesystem::path& clip);

// Judges (unless a verdict is staged), stages, moves and records one clip lying in "Horse
// Singles" or its "Speech" folder; the clip's place afterwards. Without `force` an undecided
// clip is left alone while the switch is off; a staged one is always finished.
std::filesystem::path apply(const std::filesystem::path& clip, bool force);

// Moves a clip with its siblings into the "Speech" folder inside its folder; its new place, or
// none when a file of its name is there already or the move failed (logged).
std::optional<std::filesystem::path> move(const std::filesystem::path& clip);

struct BackfillCounts {
    std::int64_t judged = 0, moved = 0, greens = 0;
    bool operator==(const BackfillCounts&) const = default;
};
// Applies the veto (forced) to every undecided clip in every day's "Horse Singles", then counts
// the vetoed clips a reviewer tagged "Green". One summary line.
BackfillCounts backfill(const std::filesystem::path& clips, const std::function<void(int, int)>& progress,
                        const std::function<bool()>& shouldStop);

}  // namespace burlix::HorseSingleSpeech
