#pragma once
// The control commands that look after the clips themselves rather than the controller. Main
// actor; each hands its reply to `done`, later for the commands whose work runs elsewhere.
#include <functional>
#include <string>

#include "Platform/Json.h"

namespace burlix {
class ClipBackfill;
}

namespace burlix::ClipMaintenanceCommands {

// {"cmd":"trim-extended-horse","dryRun":BOOL,"confirm":BOOL,"reportID":ID}: a dry run (the default)
// or, with "dryRun" false, "confirm" true and the id of the last dry run, a real run of the horse
// clip trim; `done` gets {"ok" (no error in the report), "report"} once the run has finished.
// Failures: "invalid dryRun" (present and not a JSON Boolean), "confirm required", "backfill busy
// or matching dry run required" (a job is running, or the id is not that of a clean dry run).
void trimExtendedHorse(const json::Value& request, ClipBackfill& runner, std::function<void(json::Value)> done);

// {"cmd":"backfill","stop":true,"start":JOB}: stops the running job when "stop" is true, then
// starts JOB (a name of `ClipBackfill::allJobs`); answers at once with {"ok", "running" (a name
// or null), "jobs" (the fifteen names in order), "status" (name → last text)}. Failures: an
// unknown name ("unknown job; jobs: …"), a job already running ("<name> is running"), transcribe
// without a key for an OpenAI model ("no OpenAI key"). Main actor.
json::Value backfill(const json::Value& request, ClipBackfill& runner);
// The transcriber's key and chosen model, for the transcribe check; unset until the transcriber
// is built, and then the check is left out.
inline std::function<bool()> transcriptionHasKey;
inline std::function<std::string()> transcriptionModel;

// {"cmd":"dedupe-doubles","dryRun":BOOL,"confirm":BOOL,"reportID":ID}: a dry run unless "dryRun"
// reads as false, which needs "confirm" true ("confirm required") and the id of the runner's
// last, error-free dry run. `done` gets {"ok": the report has no error, "report": its JSON form}
// when the run has finished, or "backfill busy or matching dry run required" when the runner
// refuses. Main actor.
void dedupeDoubles(const json::Value& request, ClipBackfill& runner, std::function<void(json::Value)> done);

// {"cmd":"restoreTags","snapshot":PATH,"apply":BOOL,"tagsOnly":BOOL}: compares the clips of the
// clip library with an attribute snapshot (a leading "~" is the home folder) and, with "apply",
// writes back the snapshot's attributes that a clip lacks; with "tagsOnly" only the Finder tags
// count. The comparison runs off the main actor; `done` gets {"ok", "applied", "differing",
// "restored", "missing", "failed"} on the main actor, "ok" true when nothing failed. Without a
// snapshot path the failure lists the snapshot folder; a snapshot that cannot be read, or a clip
// whose attributes or lock cannot be had, fails with "couldn't read that snapshot".
void restoreTags(const json::Value& request, std::function<void(json::Value)> done);

}  // namespace burlix::ClipMaintenanceCommands
