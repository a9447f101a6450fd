#pragma once
// RoviroModelChoice: which noise model the native recogniser runs, one of four models shipped
// among the resources or the user's trained model. Answers, without loading the model, its title,
// resource prefix, labels, nothing labels, sounds and training day.
//
// Everything is constant except the trained choice's answers, which follow the trained-model
// summary (TrainedModelHook) on every call. Any thread may call these functions.
#include <chrono>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "BurlixCore/support/RawValue.h"
#include "BurlixCore/sound/RoviroSound.h"

namespace burlix {

enum class RoviroModelChoice { standard, expanded, experimental, guttural, trained };

std::string_view rawValue(RoviroModelChoice choice);
template <>
std::span<const RoviroModelChoice> allCases<RoviroModelChoice>();
template <>
std::optional<RoviroModelChoice> fromRawValue<RoviroModelChoice>(std::string_view text);

namespace ModelChoice {

// The menu title: a fixed text for the shipped models, the trained model's own title for `trained`.
std::string title(RoviroModelChoice choice);
// The resource files are prefix + "Manifest" (".json") and prefix + "Weights" (".bin").
std::string_view resourcePrefix(RoviroModelChoice choice);
// Midnight of the training day in the local time zone; none for `trained`.
std::optional<std::chrono::system_clock::time_point> trainedDate(RoviroModelChoice choice);
// The model's labels in manifest order (a shipped manifest must list exactly these); for
// `trained` the trained model's admitted labels, empty without a trained model.
std::vector<std::string> labels(RoviroModelChoice choice);
// Outputs that mean nothing was heard: {"silence", "background"} for `trained`, else {"silence"}.
std::set<std::string> nothingLabels(RoviroModelChoice choice);
// The sounds the model can recognise, which are also the sounds that may block others; for the
// shipped models in catalogue order, then the model's other labels.
std::vector<RoviroSound> blockers(RoviroModelChoice choice);
std::vector<RoviroSound> sounds(RoviroModelChoice choice);

// Turns label texts into sounds: the built-ins present among them in catalogue order (once each),
// then every other text in the given order, unchecked and not de-duplicated.
std::vector<RoviroSound> soundsNamed(std::span<const std::string> labels);

}  // namespace ModelChoice
}  // namespace burlix
