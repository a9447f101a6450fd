#pragma once
// MissedCallLocator: what happens to a missed call once its last seconds are saved as the "full
// clip" of a folder under the day's "Missed" folder. The live model rescores the clip; the
// candidate search picks at most four moments that most likely hold the call nobody acted on
// (runs of a label, loud peaks); each becomes a short candidate clip beside the full clip; the
// explanation says for each why the live recogniser did not act and where that call was already
// filed, marks heard clips in their names, renames the folder after what was found ("<time> · 2
// new, 1 heard") and refreshes the clips' file comments.
//
// A namespace of functions. `candidates`, `folderName`, the comments and the `Heard` texts only
// compute; the rest read and write the clip folders on the caller's thread (the missed-call
// queue after a capture, the maintenance job's thread for `explainAll`), never the main actor.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Burlix/app/ClipReplay.h"
#include "Burlix/clips/ClipBackfill.h"
#include "Platform/Text.h"
#include "Platform/UserDefaults.h"

namespace burlix {
struct SavedPop;
}

namespace burlix::MissedCallLocator {

// Where a candidate's call was already saved in the day folder.
struct Heard {
    std::string folder;                   // relative to the day folder, no "/" at either end; "" for the day folder
    std::string file;                     // the saved clip's file name
    std::vector<std::string> tags;        // its tag names, in stored order
    std::optional<std::string> sequence;  // "call 2 of 3" or "lone call, 1 of 1"
    std::optional<std::string> reason;    // the detector's reason, only for a held-back folder
    bool operator==(const Heard&) const = default;

    // One line: "Saved in Rejected: <reason>" or "Already heard: detected (call 2 of 2; Green)".
    std::string summary() const;
    // The object stored under "heard" in sidecars: folder, file, tags, acted, summary, and
    // sequence and reason when present.
    nlohmann::json dictionary() const;
    // Folders whose clips were heard but not acted on.
    static const std::set<std::string, std::less<>>& heldBackFolders();
    static bool isHeldBack(std::string_view folder);
    // How a heard folder is named in texts: "detected" for the day folder, "detected, Routine"
    // for "Routine", else the folder itself.
    static std::string place(std::string_view folder);
};

// One moment of a full clip that may hold the missed call.
struct Candidate {
    std::string sound;                  // a model label, or "loud" for a loud peak
    double offset = 0;                  // seconds of the peak frame from the clip's start
    std::optional<float> score;         // the label's probability at the peak; none for "loud"
    float power = 0;                    // the peak frame's power
    double rank = 0;                    // higher is better; 0 when read back from a sidecar
    std::optional<std::string> runnerUp;
    std::optional<float> runnerUpScore;
    std::optional<std::filesystem::path> file;  // the candidate clip, once written
    std::optional<std::string> why;             // why the live recogniser did not act
    std::optional<Heard> heard;                 // the call already heard at that moment
    bool operator==(const Candidate&) const = default;
};

// What writing or re-explaining a missed call found.
struct Explained {
    std::vector<Candidate> candidates;  // best first
    std::filesystem::path folder;       // the missed-call folder, under its present name
    bool operator==(const Explained&) const = default;
};

inline constexpr const char* fullClipName = "full clip.flac";
inline constexpr const char* missedFolderName = "Missed";
// The explanation version stamped as "explained" in the full clip's "missed" record.
inline constexpr std::int64_t explanationVersion = 5;
// A full clip's first sample lies this long before its "detectedAtSeconds".
inline constexpr double clipLeadSeconds = 0.35;

// --- candidate search ----------------------------------------------------------------------

// At most four candidates, best first: one per run of a label not in `ignoring` scoring at least
// 0.05, and one per loud peak (at least 4 × the power floor and the loudest within 10 frames),
// ranked by score (loud peaks by loudness, never above 0.04) weighted by how near the clip's
// end they lie, and kept apart by 0.25 s (a dropped label candidate may become the runner-up of
// the one kept near it). Non-finite times or powers never take part. Pure.
std::vector<Candidate> candidates(std::span<const PopExplainer::ScoredFrame> frames,
                                  std::span<const std::string> labels, const std::set<std::string, std::less<>>& ignoring,
                                  double duration);

// --- calls already heard --------------------------------------------------------------------

// The clip of `sound` ("loud" matches any sound) saved in `day` or a folder below it (never in
// "Missed" or "Siblings") whose detection lies within 0.3 s of `at`, the nearest one; none when
// there is none or the day folder cannot be walked. Reads names, sidecars (at most 8 MiB) and tags.
std::optional<Heard> alreadyHeard(std::string_view sound, text::Date at, const std::filesystem::path& day);

// "<time> · 2 new, 1 heard", or "<time> · no candidates". A candidate heard in a held-back
// folder counts as new.
std::string folderName(std::string_view time, std::span<const Candidate> candidates);

// --- why a candidate was missed --------------------------------------------------------------

// One short line saying why the live recogniser did not act on `candidate` (sound off, under the
// cutoff, too quiet, too short, needs more calls, or fires on replay), and what else the model
// heard at that moment. Never empty. Reads the live per-sound settings from `defaults`.
std::string whyMissed(const Candidate& candidate, std::span<const PopExplainer::ScoredFrame> frames,
                      std::span<const std::string> labels, std::span<const float> samples,
                      const PopExplainer::LoadedModel& loaded, float powerScale,
                      const UserDefaults& defaults = UserDefaults::standard());

// --- candidate clips, comments, explanation ------------------------------------------------------

// What the writing and the explanation load; tests replace the model.
struct Services {
    // The live model; none when it cannot be loaded.
    std::function<std::optional<PopExplainer::LoadedModel>()> loadModel;
    // The already-heard search (`alreadyHeard` above).
    std::function<std::optional<Heard>(std::string_view, text::Date, const std::filesystem::path&)> alreadyHeard;
    const UserDefaults* defaults = nullptr;
    // Blocks the calling thread for the seconds given: the wait before what the disk refused for a
    // passing cause (a full disk) is tried again.
    std::function<void(double seconds)> sleep;
    static Services standard();
};

// Rescores the full clip of `saved`, writes one candidate clip with its sidecar per candidate
// beside it, records them in the full clip's sidecar and explains the lot (`explain`). None, and
// nothing written, when the clip, the live model or the full clip's sidecar cannot be read.
// What the disk refuses for a cause that passes (a full or failing disk, as CaptureSaveHolds
// names it) is tried again, after 2 s, then every 4 s (`services.sleep`), until the disk takes
// it, with one log line when the wait starts; what fails for good is left out and said lost.
// Blocks meanwhile: the missed-call queue's calls wait behind it.
std::optional<Explained> writeCandidates(const SavedPop& saved, const Services& services = Services::standard());

// Brings a saved missed call up to date: why and heard for each stored candidate, heard marks in
// the candidate file names, both kinds of sidecar, the folder's name (moved crash-safely, every
// clip's address kept) and the file comments. None, and nothing changed, when the clip or the
// live model cannot be read or the sidecar holds no candidate list.
std::optional<Explained> explain(const std::filesystem::path& fullClip, const Services& services = Services::standard());

// A full clip as the live model scored it: its samples at the model's rate, the model, the power
// scale of its input and every frame's scores.
struct ScoredClip {
    std::vector<float> samples;
    PopExplainer::LoadedModel loaded;
    float powerScale = 1;
    std::vector<PopExplainer::ScoredFrame> frames;
};

// `explain` for a full clip already scored (`scored` came from this clip, with the model and the
// settings `services` give): the caller that has just scored it spares a second scoring.
std::optional<Explained> explain(const std::filesystem::path& fullClip, const ScoredClip& scored,
                                 const Services& services = Services::standard());

// Called with each step of a folder move as it is reached ("addresses", "moved", "synced");
// tests stop a helper process there. Set only while no explanation runs.
inline std::function<void(std::string_view step)> folderMoveTestPoint;

// "#2 · 2.5 s before Super+E · <heard summary> · <why>".
std::string candidateComment(const Candidate& candidate, int rank, double duration);
// "Missed · 1 new: cluck 97.0%, 2.5 s before Super+E: <why> · 1 already heard: detected ×1".
std::string fullClipComment(std::span<const Candidate> candidates, double duration);

using ExplainCounts = ClipBackfill::ExplainCounts;
// Explains again every "<day>/Missed/<folder>/full clip.flac" under `clips` whose record is older
// than `explanationVersion`; `progress(index, total)` before each, after `shouldStop` said no.
ExplainCounts explainAll(const std::filesystem::path& clips, const std::function<void(int, int)>& progress,
                         const std::function<bool()>& shouldStop, const Services& services = Services::standard());

}  // namespace burlix::MissedCallLocator
