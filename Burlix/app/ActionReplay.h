#pragma once
// ActionReplay: the `--replay-actions` mode. It replays saved clips through the native recogniser
// and the controller's sequence rules and prints, per clip, one JSON line of the actions those
// rules take (which calls complete a double or triple, which stay lone calls) and how often each
// label fired, per hop phase of the recogniser's 240-sample frames. No live context of a running
// program is consulted; the speech veto of horse-call doubles is.
//
// Synchronous on the caller's thread; builds its own sequences and recognisers for every phase.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Burlix/app/ReplayModeArguments.h"
#include "BurlixCore/recognizer/NativeRoviroRecognizer.h"
#include "BurlixCore/recognizer/PartnerLookback.h"
#include "BurlixCore/recognizer/RoviroDetection.h"
#include "BurlixCore/sound/RoviroModelChoice.h"
#include "BurlixCore/sound/RoviroSound.h"
#include "BurlixCore/sound/RoviroSoundSettings.h"
#include "Platform/UserDefaults.h"

namespace burlix::ActionReplay {

// What the rules did with a call or a sequence: "single", "double" or "triple" of `sound` at
// `time` seconds from the clip's start.
struct Action {
    std::string sound;
    std::string kind;
    double time = 0;
    bool operator==(const Action&) const = default;
};

// A recogniser frame's time in seconds from the clip's start, by frame index.
using FrameTime = std::function<double(std::int64_t frameIndex)>;

// The actions of one phase's detections: each counted sound (every sound but pop whose name is
// admitted) counted towards its calls-to-trigger, horse-call doubles through the partner lookback
// when `partner` is on; a completed sequence is one "double" or "triple" ("single" when one call
// triggers), every call that completed nothing one "single". Sorted by time, then sound name.
std::vector<Action> outcomes(const std::vector<RoviroDetection>& detections,
                             const std::vector<PartnerLookback::Report>& reports,
                             const RoviroSoundMap<RoviroSoundSettings>& settings, bool partner,
                             const PartnerLookbackSettings& lookback, const RoviroSoundMap<bool>& soundKinds,
                             const FrameTime& time);

// The actions without the horse-call doubles and triples the model heard speech over: a run of
// `HorseDoubleSpeechVeto::run` speech frames at or over the live speech cutoff and power floor
// within the veto window around the action.
std::vector<Action> withoutSpokenDoubles(const std::vector<Action>& actions,
                                         const std::vector<NativeRoviroRecognizer::SpeechFrame>& speechFrames,
                                         const RoviroSoundMap<RoviroSoundSettings>& liveSettings,
                                         const UserDefaults& defaults, const FrameTime& time);

// A settings file is a few kilobytes; anything larger is refused unread.
inline constexpr std::int64_t maximumSettingsBytes = 8 * 1024 * 1024;

// Applies a settings file's bytes to `saved`: one strict JSON object (no repeated key, bounded
// depth) of sound name → patch object, each patch merged over the sound's saved settings (or its
// defaults). False, with `saved` possibly half changed, for anything else: not such an object, a
// name that is no sound, "pop", or a patch the settings refuse.
bool applySettings(std::string_view bytes, RoviroSoundMap<RoviroSoundSettings>& saved);

// True for a continuous sound, one entry per label: built-in sounds by their own kind, others by
// the model card's "continuous" (false without a card). `name` is the model option's text.
RoviroSoundMap<bool> soundKinds(const std::optional<std::string>& name, RoviroModelChoice choice,
                                const std::vector<std::string>& labels);

// The mode: none unless the first argument is "--replay-actions"; else 0 after help or after the
// clips, 1 on invalid arguments or settings or when the model cannot be loaded.
std::optional<std::int32_t> run(const std::vector<std::string>& arguments,
                                const UserDefaults& defaults = UserDefaults::standard(),
                                const ReplayModeStreams& streams = {});

}  // namespace burlix::ActionReplay
