#pragma once
// KorvathClipTagger: rescoring the template recogniser's (Korvath's) pop clips with the chosen
// noise model (Roviro), and saying on each clip what the two thought of it. A clip the model
// agrees with gets the tag "Korvath"; one it does not, "Disagree" and the model's explanation
// ("roviroMiss"); a model pop that the template recogniser missed gets its explanation
// ("korvathMiss"); a template pop that the detection history shows the model heard and let pass
// is explained from the history and filed into its day's "Routine" folder, as are agreed pops
// with no other tag. Template clips named "<time> pop" become "<time> pop korvath", and every
// clip touched has its file comment refreshed.
//
// One pass walks the clip library's day folders once; a second pass finds its own work and
// leaves it alone. It runs on its caller's thread (the mode chain's or the maintenance runner's)
// and holds no lock of its own: the sidecar store, the tag locks and the clip moves keep two
// passes of two processes apart.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Json.h"
#include "Platform/UserDefaults.h"
#include "Burlix/app/ReplayModeArguments.h"

namespace burlix {
class PersistenceJournal;
class RoviroModel;
}

namespace burlix::KorvathClipTagger {

// The tags the pass writes, with their colours.
inline constexpr const char* agreedTag = "Korvath";
inline constexpr std::int64_t agreedColor = 1;  // gray
inline constexpr const char* disagreedTag = "Disagree";
inline constexpr std::int64_t disagreedColor = 3;  // purple
inline constexpr const char* routineFolderName = "Routine";

// What one pass did; every count is of this pass only.
struct Result {
    std::int64_t blue = 0;           // agreed template pops tagged "Korvath"
    std::int64_t purple = 0;         // disputed template pops tagged "Disagree"
    std::int64_t skipped = 0;        // tagged before, or agreed but spoken over
    std::int64_t roviroMisses = 0;   // model explanations written from a rescoring
    std::int64_t korvathMisses = 0;  // template explanations written for model pops
    std::int64_t renamed = 0;        // clips given the " korvath" suffix (siblings not counted)
    std::int64_t heard = 0;          // template pops the history shows the model heard
    std::optional<std::string> commentError;  // the file comments' refusal, when one was refused
    bool operator==(const Result&) const = default;
};

using Progress = std::function<void(std::int64_t index, std::int64_t count)>;
using ShouldStop = std::function<bool()>;

// Where a pass works: the clip library's root and the detection history's day files.
struct Library {
    std::filesystem::path clips;
    std::filesystem::path detections;
    // The program's own: "Roviro Clips" in Documents, "Burlix/Detections" in Application Support.
    static Library standard();
};

// One pass over the clip library with the model chosen in `defaults`. `progress` is told the
// index of each clip about to be visited; `shouldStop` is asked before each clip. Tag changes go
// through `journal` when one is given (the running program's), else straight to the clip. None
// when the chosen model cannot be loaded or has no label "pop".
std::optional<Result> tagAll(const Progress& progress = {}, const ShouldStop& shouldStop = {},
                             PersistenceJournal* journal = nullptr,
                             const UserDefaults& defaults = UserDefaults::standard(),
                             const Library& library = Library::standard());

// The modes "--score-clip FILE…" and "--tag-korvath-clips"; none for any other first argument.
std::optional<std::int32_t> run(const std::vector<std::string>& arguments,
                                const UserDefaults& defaults = UserDefaults::standard(),
                                const ReplayModeStreams& streams = {});

// The largest pop probability of the windows centred 0.25 s to 0.45 s into the clip whose power
// is above 15 (0 when there is none, or the clip is shorter than one window at 16 kHz); none when
// the audio cannot be read.
std::optional<float> popScore(const std::filesystem::path& clip, const RoviroModel& model, std::size_t popIndex);

// The template recogniser's explanation of a sidecar's analysis frames, as the sidecar keeps it;
// none without frames, when the recogniser matched near the trigger, or when a value would not
// be finite.
std::optional<json::Value> korvathMiss(const json::Value& sidecar);

// "<time> pop" → "<time> pop korvath", "<time> pop (3)" → "<time> pop korvath (3)"; none for any
// other stem (one that already has the suffix included).
std::optional<std::string> renamedStem(const std::string& stem);

// Renames a clip with its sidecar to its new stem, and each sibling-microphone clip whose name
// starts with the old stem likewise; the clip's new place, or none when it has no new stem, the
// new name is taken or the move failed. A sibling whose new name is taken keeps its name.
std::optional<std::filesystem::path> renameAsKorvath(const std::filesystem::path& clip);

// Moves a clip lying directly in a day folder of the library, with its sidecar, into that day's
// "Routine" folder; its place afterwards (unchanged when it lies elsewhere or the move failed).
std::filesystem::path fileAsRoutine(const std::filesystem::path& clip,
                                    const std::filesystem::path& clips = Library::standard().clips);

}  // namespace burlix::KorvathClipTagger
