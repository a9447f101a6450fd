#pragma once
// BackfillButtons: the Clips page's maintenance job lines without Qt: each job's button title and
// help, the order of the "Backfill" row, and what a line shows for the runner's state (its button
// or Stop, whether it responds, the spinner, the status note), plus the two confirmations.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Burlix/clips/ClipBackfill.h"

namespace burlix::BackfillButtons {

using Job = ClipBackfill::Job;

struct Line {
    Job job;
    std::string_view title;
    std::string_view help;
};
// Every job's line.
const Line& line(Job job);
// The twelve lines of the "Backfill" row, in order (the other three stand in their own rows).
std::span<const Job> backfillRow();
// The two jobs previewed before they change anything: their button never turns into Stop.
bool isPreview(Job job);

inline constexpr std::string_view stopHelp = "Stops between clips; clips already done keep their results.";

// What one line shows now. `disabled` is the page's own condition for the job.
struct Shown {
    std::string button;  // the title, or "Stop" while the job runs
    std::string help;
    bool enabled = false;
    bool spinner = false;
    std::optional<std::string> note;  // the job's last status text; "Not built yet" for an empty slot
    friend bool operator==(const Shown&, const Shown&) = default;
};
Shown shown(Job job, bool disabled, const std::optional<Job>& running, bool stopping,
            const std::map<Job, std::string>& status, bool built);

// Transcription without a key works only with the on-device models.
bool transcribeDisabled(bool hasKey, const std::string& model);

// The confirmation of a preview: its title, its confirming button, and whether that button
// responds (something to change).
std::string_view confirmTitle(Job job);
std::string_view confirmButton(Job job);
bool confirmEnabled(const std::optional<ClipBackfill::Report>& preview);

}  // namespace burlix::BackfillButtons
