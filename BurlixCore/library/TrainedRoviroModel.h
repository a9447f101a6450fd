#pragma once
// TrainedRoviroModel: where the user's trained model lives and what its manifest says, without
// loading its weights. The model itself is the current generation of the trained-model slot
// (ModelSlot) rooted at `directory()`; model choices, menus, the recogniser, capture naming and
// the control server read its labels, blockers, name and title through here.
//
// The summary of the manifest is cached process-wide behind one lock: the file system is looked
// at most once per second of uptime, and the manifest is read again only when its location (a
// new generation) or its modification time changed. Computing a fresh summary registers the
// model's labels with RoviroSoundRegistry while holding the summary lock (lock order: summary,
// then registry). Any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "BurlixCore/sound/RoviroSound.h"
#include "BurlixCore/library/TrainedModelFacts.h"
#include "Platform/Clock.h"

namespace burlix::TrainedRoviroModel {

inline constexpr std::string_view resourcePrefix = "RoviroTrainedModel";

// The clock of the summary's one-second window. Tests replace it before the first summary read;
// read without a lock.
inline const Clock* summaryClock = &Clock::system();

// The slot root: "Burlix/Models/Trained" in TestRun's Application Support folder.
std::filesystem::path directory();

// The current generation's manifest and weights (the files may be absent). When the slot's state
// is unreadable or invalid, they lie in "invalid-generation" inside the root, which does not
// exist, so reading them fails like reading a missing model.
std::filesystem::path manifestURL();
std::filesystem::path weightsURL();

// What the summary reads from the trained manifest ("labels" required, "name" and "trained"
// optional, every other key ignored) and what it derives.
struct Summary {
    std::vector<std::string> labels;          // all labels, in manifest order
    std::optional<std::string> name;          // the raw model name
    std::optional<std::string> trained;       // ISO 8601 internet date-time text
    std::vector<std::string> admittedLabels;  // the labels CaptureNameAdmission::sound admits
    std::vector<RoviroSound> blockers;        // sounds of the admitted labels but silence and background
};

// The cached summary; none without a readable, decodable manifest with a safe name. Never fails.
std::optional<Summary> summary();

// The summary's admitted labels, blockers and name; empty or none without a summary.
std::vector<std::string> labels();
std::vector<RoviroSound> blockers();
std::optional<std::string> name();

// Whether the trained manifest carries a name that RawModelName refuses (then it also logs
// "[Burlix] Ignored 1 invalid raw model references"). Reads the file afresh; false when it is
// missing or does not decode.
bool hasInvalidName();

// The display name of a model name: "trained" stands for the trained model's own name (none
// without one); the result is the name's output form (CaptureNameAdmission::modelOutput).
std::optional<std::string> specificName(const std::optional<std::string>& modelName);

// The menu title: "Trained · nothing exported yet" without a summary; name and training day
// ("my_pops · Mar 3, 2024", without the year in the current year) with a parseable "trained";
// otherwise "Trained · " and the name (or "on disk"). `clock` says what "now" is.
std::string title(const Clock& clock = Clock::system());

// Empties the summary cache so that the next read goes to the file system.
void invalidateCache();

// The facts the sound vocabulary needs (TrainedModelHook's default), from one summary read.
TrainedModelFacts facts();

}  // namespace burlix::TrainedRoviroModel
