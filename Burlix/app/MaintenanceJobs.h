#pragma once
// MaintenanceJobs: the clip maintenance jobs built so far, bound into the runner's slots at
// launch, and the runner's part of the quit. Jobs of parts not built yet keep empty slots.
#include <optional>

#include "Burlix/clips/ClipBackfill.h"
#include "Burlix/clips/DuplicateDoubles.h"
#include "Burlix/persistence/PersistenceFlush.h"
#include "Burlix/clips/TranscriptionChoices.h"

namespace burlix::MaintenanceJobs {

// trashBackground, recolorTags, retireOrange, sequenceTags, syncFLACMetadata, modelUsage,
// transcribe, checkSpeechSamples, removeSoundTags, tagKorvath, horseSingles, speechSingles,
// trimExtendedHorse, explainMissed and dedupeDoubles.
ClipBackfill::Work work();
// The Clips page's transcription rows, spoken to the shared clip transcriber.
TranscriptionChoices::Transcriber transcriber();
// The runner's view of a duplicate-doubles report (its JSON form kept in `encoded`), and back:
// the report an apply confirms, none when the held one does not decode.
ClipBackfill::Report dedupeReport(const DuplicateDoubles::Report& report);
std::optional<DuplicateDoubles::Report> approvedDedupeReport(const std::optional<ClipBackfill::Report>& held);
// Fills `ClipBackfill::shared()` with `work()`, the Clips page's transcriber with `transcriber()`
// and the control socket's transcribe check. Main actor, once at launch.
void install();
// "clip-maintenance": stops the running job and joins its thread off the main thread, so no job
// writes after the journal closes.
PersistenceFlush::Job quitJob();

}  // namespace burlix::MaintenanceJobs
