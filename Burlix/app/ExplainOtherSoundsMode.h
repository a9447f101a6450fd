#pragma once
// The `--explain-pops --sound S` path for sounds other than pops: for every clip and model, in
// how many of the eight hop phases the native recogniser fires the sound, the sound's peak score
// near the trigger (within 0.3 s) with its time and power, the sustained score (the best score a
// run of start-length frames over the power gate holds throughout), how far that lies from the
// cutoff counted in nines, and the two strongest other labels.
//
// Only sounds the recogniser matches by its generic rules can be explained this way: pop and
// cluck have matchers of their own and blocker-only sounds never fire. Synchronous on the mode
// chain's thread; reads the user defaults and writes none of them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Burlix/app/ClipReplay.h"
#include "Burlix/app/ReplayModeArguments.h"
#include "Platform/UserDefaults.h"

namespace burlix::PopExplainer {

// Frames within this distance of the trigger (inclusive, seconds) take part for other sounds:
// wider than for pops, since a held sound may start well before or after it.
inline constexpr double soundNearSeconds = 0.3;

// Explains `sound` (an admitted sound name) on `files` (in command-line order) with each model
// of `models` in order (an empty name is the live model; at least one entry). Every model is
// loaded and prepared before anything else is printed: a model that cannot be loaded or has no
// label for the sound ends the call with 1 at once. Unreadable clips are reported on
// `streams.err` and skipped. Returns 0 otherwise, and 1 for a sound with a matcher of its own or
// one that only blocks.
std::int32_t explainSound(const std::string& sound, const std::vector<std::optional<std::string>>& models,
                          std::optional<float> cutoff, std::optional<float> power,
                          const std::vector<std::filesystem::path>& files, const GateOffsets& gateOffsets,
                          bool roomRelativeDip, const UserDefaults& defaults = UserDefaults::standard(),
                          const ReplayModeStreams& streams = {});

}  // namespace burlix::PopExplainer
