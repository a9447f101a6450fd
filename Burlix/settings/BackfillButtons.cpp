#include "Burlix/settings/BackfillButtons.h"

#include <array>

namespace burlix::BackfillButtons {

namespace {

constexpr std::array<Line, 15> lines{{
    {Job::trimExtendedHorse, "Trim extended lone horse clips\u2026",
     "Preview trimming to the original capture extent, with permanent untrimmed backups. Calls marked beyond that "
     "extent are held."},
    {Job::dedupeDoubles, "Mark duplicate doubles\u2026",
     "Preview duplicate horse doubles; confirmation marks them in place and leaves verdict tags unchanged. Audio is "
     "never moved."},
    {Job::transcribe, "Transcribe untranscribed clips",
     "Transcribes every clip without a transcript with the Model above (on this computer, or OpenAI). Mic siblings "
     "are skipped."},
    {Job::tagKorvath, "Tag and explain disagreements",
     "Files untagged Korvath-only pops that Roviro reported but didn't act on (the detection history: a guard, or "
     "Korvath hearing it first) under Routine with Roviro's score and why. Scores each other untagged Korvath-only "
     "pop with the current model: blue Korvath when it agrees (filed under Routine), purple Disagree when not. "
     "Disagreements get the note new clips get, ending their file comment: Korvath-only pops are renamed \"\u2026 "
     "pop korvath\" with the rescore (the live state wasn't kept); Roviro pops Korvath doesn't confirm get "
     "Korvath's full check. Does what burlix --tag-korvath-clips does."},
    {Job::modelUsage, "Count model usage",
     "Reads every clip sidecar and counts, per model and day, its detections and whether it ran: the model "
     "browser's \"Ran on \u2026 days\". Takes a minute or two; progress is in days."},
    {Job::horseSingles, "File lone horse calls",
     "Moves older horse calls whose sequence ended lone, with their sidecars and mic siblings, from each day's "
     "folder into its Horse Singles folder, where new ones go by themselves. Tags move with them. Calls saved "
     "before sequences were recorded stay put."},
    {Job::sequenceTags, "Tag both calls that canceled speech",
     "Gives the first call of each older sequence whose action canceled dictation the gray Canceled speech tag its "
     "final call got, as new sequences get on both calls."},
    {Job::trashBackground, "Move background clips to Trash",
     "Moves every day's Background clips, with their sidecars and mic siblings, to the Trash. Clips tagged Red, "
     "Green or Yellow stay. Takes effect on disk once the Trash is emptied."},
    {Job::recolorTags, "Recolor older clips' automatic tags",
     "Gives older clips' automatic tags their current colors, siblings included: Korvath and Canceled speech gray "
     "(blue means a missed double), Speech orange."},
    {Job::speechSingles, "File speech-overlapped singles",
     "Rescores lone horse calls in Horse Singles with the live model and moves the ones whose call overlaps "
     "sustained speech, with their sidecars and siblings, into Horse Singles/Speech, as new ones go by themselves. "
     "Tags are untouched; Greens left there are counted as misses."},
    {Job::retireOrange, "Remove the Orange label from clips",
     "Takes the tag named Orange (the file manager's own orange label) off every file in the clip folder, siblings "
     "included. It means nothing now; Burlix's orange Speech tag stays. Stray ones are removed every few minutes "
     "too."},
    {Job::removeSoundTags, "Remove sound tags",
     "Takes the colourless tags the sound classifier added (\"Vacuum Cleaner\", \"Slurp\") off every clip, siblings "
     "included. The sounds stay in the sidecar and comment; Burlix's and your own tags stay."},
    {Job::explainMissed, "Explain missed calls",
     "Redoes the file comments of older Super+E folders: why Burlix didn't fire on each candidate, and which ones "
     "it had already saved (Horse Singles, Rejected, \u2026)."},
    {Job::syncFLACMetadata, "Sync older clips' FLAC metadata",
     "Brings every clip's embedded metadata, siblings included, in line with its sidecar and tags, as changes do by "
     "themselves while the setting is on. Audio untouched; each rewrite is recorded in the sidecar's "
     "metadataRewrites. A second run finds nothing to do."},
    {Job::checkSpeechSamples, "Check speech samples",
     "Runs the speech check on Speech Samples that never got it (a failed check or a quit before it finished "
     "leaves them unchecked): deletes those heard as speech."},
}};

constexpr std::array<Job, 12> backfillJobs{
    Job::transcribe,    Job::tagKorvath,    Job::dedupeDoubles,   Job::trimExtendedHorse,
    Job::horseSingles,  Job::sequenceTags,  Job::retireOrange,    Job::recolorTags,
    Job::explainMissed, Job::removeSoundTags, Job::checkSpeechSamples, Job::modelUsage,
};

}  // namespace

const Line& line(Job job) {
    for (const Line& each : lines) {
        if (each.job == job) return each;
    }
    return lines.front();
}

std::span<const Job> backfillRow() { return backfillJobs; }

bool isPreview(Job job) { return job == Job::dedupeDoubles || job == Job::trimExtendedHorse; }

Shown shown(Job job, bool disabled, const std::optional<Job>& running, bool stopping,
            const std::map<Job, std::string>& status, bool built) {
    Shown result;
    const Line& of = line(job);
    const bool mine = running == job;
    if (mine && !isPreview(job)) {
        result.button = "Stop";
        result.help = stopHelp;
        result.enabled = !stopping;
    } else {
        result.button = of.title;
        result.help = of.help;
        result.enabled = built && !disabled && !running;
    }
    result.spinner = mine;
    if (const auto found = status.find(job); found != status.end()) {
        result.note = found->second;
    } else if (!built) {
        result.note = ClipBackfillStatus::notBuilt;
    }
    return result;
}

bool transcribeDisabled(bool hasKey, const std::string& model) {
    return !hasKey && model != "apple-speech" && model != "apple-dictation";
}

std::string_view confirmTitle(Job job) {
    return job == Job::dedupeDoubles ? "Mark duplicate doubles?" : "Trim extended lone horse clips?";
}

std::string_view confirmButton(Job job) { return job == Job::dedupeDoubles ? "Mark duplicates" : "Trim clips"; }

bool confirmEnabled(const std::optional<ClipBackfill::Report>& preview) { return preview && preview->changes > 0; }

}  // namespace burlix::BackfillButtons
